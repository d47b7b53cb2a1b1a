// What counts as a backup PIN or passphrase, and how a typed recovery code is read. Pure rules,
// used by the engine and by the screens.

export enum PinKind {
  Pin = "pin",
  Passphrase = "passphrase",
}

export const PIN_MIN = 6;
export const PIN_MAX = 32;
export const PASSPHRASE_MIN = 10;
export const PASSPHRASE_MAX = 128;

/** The normalised form of a valid PIN (as typed) or passphrase (NFKC, trimmed), or null. */
export function normalisePin(typed: string, kind?: PinKind): string | null {
  if ((kind === undefined || kind === PinKind.Pin) && /^[0-9]+$/.test(typed)) {
    return typed.length >= PIN_MIN && typed.length <= PIN_MAX ? typed : null;
  }
  if (kind === PinKind.Pin) return null;
  const form = typed.normalize("NFKC").trim();
  const length = [...form].length;
  if (length < PASSPHRASE_MIN || length > PASSPHRASE_MAX || /^[0-9]+$/.test(form)) return null;
  return form;
}

/** A PIN of digits only uses the lighter scrypt setting; anything else the heavier one. */
export const scryptCostOf = (form: string): number => (/^[0-9]+$/.test(form) ? 32768 : 65536);

const BASE32 = /^[A-Z2-7]{20}$/;

/** A typed recovery code in upper case with 0, 1 and 8 read as O, I and B; null unless 20 characters remain. */
export function normaliseCode(typed: string): string | null {
  const code = typed
    .toUpperCase()
    .replace(/0/g, "O")
    .replace(/1/g, "I")
    .replace(/8/g, "B")
    .replace(/[^A-Z2-7]/g, "");
  return BASE32.test(code) ? code : null;
}
