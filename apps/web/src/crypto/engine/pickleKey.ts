// The 32-byte key that seals every pickle of one user on this device. Where the platform has a
// secret store (the desktop's credential store) the key lives there as standard Base64 under
// "pickle-key:" + user id; otherwise the user's local store keeps the raw bytes under "pickle-key".
// It is made from 32 random bytes on first use.
import type { KeyStore } from "./store";

export const PICKLE_KEY_LENGTH = 32;

/** The platform's secret store, as far as the pickle key needs it. */
export interface SecretStore {
  /** The secret's text, or null when there is none. */
  read(name: string): Promise<string | null>;
  write(name: string, value: string): Promise<void>;
}

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

/** Decodes standard Base64 (padding optional); null when the text is not Base64. */
export function fromBase64(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  const bare = text.replace(/=+$/, "");
  if (bare.length % 4 === 1) return null;
  try {
    const raw = atob(bare + "=".repeat((4 - (bare.length % 4)) % 4));
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

function freshKey(): Uint8Array {
  return globalThis.crypto.getRandomValues(new Uint8Array(PICKLE_KEY_LENGTH));
}

/**
 * A function that answers the user's pickle key. It asks once and shares the answer; a failure is
 * forgotten so that the next call tries again. A stored key of the wrong length is an error, never
 * silently replaced: replacing it would make every stored pickle unreadable.
 */
export function pickleKeySource(userId: string, secrets: SecretStore | null, store: KeyStore): () => Promise<Uint8Array> {
  let pending: Promise<Uint8Array> | null = null;
  const load = async (): Promise<Uint8Array> => {
    if (secrets) {
      const name = "pickle-key:" + userId;
      const text = await secrets.read(name);
      if (text !== null) {
        const bytes = fromBase64(text);
        if (!bytes || bytes.length !== PICKLE_KEY_LENGTH) throw new Error("The stored key that protects this device's encryption keys is damaged.");
        return bytes;
      }
      const key = freshKey();
      await secrets.write(name, toBase64(key));
      return key;
    }
    const stored = await store.get<unknown>("pickle-key");
    if (stored !== undefined) {
      if (!(stored instanceof Uint8Array) || stored.length !== PICKLE_KEY_LENGTH) {
        throw new Error("The stored key that protects this device's encryption keys is damaged.");
      }
      return stored;
    }
    const key = freshKey();
    await store.set("pickle-key", key);
    return key;
  };
  return () => {
    pending ??= load().catch((error: unknown) => {
      pending = null;
      throw error;
    });
    return pending;
  };
}
