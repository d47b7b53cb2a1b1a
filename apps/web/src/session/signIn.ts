// The sign-in rules that are not screens: the one routine every sign-in answer goes through, the
// phone number check, and the resend countdown.
import { getCountries, getCountryCallingCode, parsePhoneNumberFromString, type CountryCode } from "libphonenumber-js";
import { ApiError, errorText } from "../api/errors";
import type { Me, SignInAnswer } from "../api/types";
import { SignInReplaced } from "../platform/nativeSignIn";
import type { Platform } from "../platform/types";

export const SIGN_IN_DID_NOT_WORK = "That sign-in did not work. Try again, or use another way to sign in.";
export const PHONE_NOT_POSSIBLE = "Check the number. It does not look like a phone number for the country you picked.";
export const WRONG_PASSWORD = "The email or password is not right.";

export type AnswerOutcome =
  | { kind: "pin"; pinToken: string }
  | { kind: "mfa"; mfaToken: string }
  | { kind: "name"; user: Me }
  | { kind: "signed-in"; user: Me }
  | { kind: "failed"; text: string };

/** One routine for every sign-in method's answer. */
export async function handleSignInAnswer(answer: SignInAnswer | undefined, platform: Platform): Promise<AnswerOutcome> {
  const a = answer && typeof answer === "object" ? answer : {};
  if (a.pin_required && typeof a.pin_token === "string") return { kind: "pin", pinToken: a.pin_token };
  if (a.mfa_required && typeof a.mfa_token === "string") return { kind: "mfa", mfaToken: a.mfa_token };
  try {
    if (typeof a.token === "string" && a.token) await platform.saveToken(a.token);
    let user = a.user && typeof a.user.id === "string" && a.user.id ? a.user : null;
    if (!user && a.token) user = await platform.api.me();
    if (!user) return { kind: "failed", text: SIGN_IN_DID_NOT_WORK };
    return a.new_account === true ? { kind: "name", user } : { kind: "signed-in", user };
  } catch (error) {
    return { kind: "failed", text: errorText(error) };
  }
}

/** What an email sign-in failure means for the screen. */
export function emailSignInFailure(error: unknown): { kind: "verify" } | { kind: "failed"; text: string } {
  if (error instanceof ApiError && error.status === 403 && (error.detail === "verify_email" || error.code === "verify_email")) {
    return { kind: "verify" };
  }
  if (error instanceof ApiError && error.status === 401) return { kind: "failed", text: WRONG_PASSWORD };
  return { kind: "failed", text: errorText(error) };
}

export interface CountryOption {
  code: CountryCode;
  name: string;
  callingCode: string;
}

let countryList: CountryOption[] | null = null;

/** Every country the numbering rules know, by name, with its calling code. */
export function countries(): CountryOption[] {
  if (!countryList) {
    let names: Intl.DisplayNames | null = null;
    try {
      names = new Intl.DisplayNames(["en"], { type: "region" });
    } catch {
      names = null;
    }
    countryList = getCountries()
      .map((code) => ({ code, name: names?.of(code) ?? code, callingCode: getCountryCallingCode(code) }))
      .sort((a, b) => a.name.localeCompare(b.name));
  }
  return countryList;
}

/** The country picked at first: the region of the browser's language, else the United States. */
export function defaultCountry(language: string | undefined): CountryCode {
  const known = new Set<string>(getCountries());
  const parts = (language ?? "").split(/[-_]/);
  const region = parts.slice(1).find((p) => /^[A-Za-z]{2}$/.test(p))?.toUpperCase();
  if (region && known.has(region)) return region as CountryCode;
  const fromLanguage = parts[0]?.toUpperCase();
  if (fromLanguage && known.has(fromLanguage)) return fromLanguage as CountryCode;
  return "US";
}

/**
 * Checks a typed number for the chosen country. Returns its E.164 form and international
 * spelling, or null when it is not a possible number.
 */
export function parsePhone(text: string, country: CountryCode): { e164: string; international: string } | null {
  let value = text.trim();
  if (value.startsWith("00")) value = "+" + value.slice(2);
  if (!/\d/.test(value)) return null;
  const parsed = parsePhoneNumberFromString(value, country);
  if (!parsed || !parsed.isPossible()) return null;
  return { e164: parsed.number, international: parsed.formatInternational() };
}

/** The international spelling of an E.164 number, for the code stage's line. */
export function formatInternational(e164: string): string {
  return parsePhoneNumberFromString(e164)?.formatInternational() ?? e164;
}

/** Seconds left before a new code may be asked for. */
export function resendSecondsLeft(sentAt: number, resendAfter: number, now: number): number {
  return Math.max(0, Math.ceil((sentAt + resendAfter * 1000 - now) / 1000));
}

/** Keeps the digits of a typed code, at most six. */
export function codeDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 6);
}

/** Whether a sign-in failed only because a newer one replaced it (screens stay quiet then). */
export function isSignInReplaced(error: unknown): boolean {
  return error instanceof SignInReplaced;
}
