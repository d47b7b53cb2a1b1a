// The pickle key: 32 bytes per user on this device that seal the stored encryption state and,
// through a derived key, every sealed local value. This module is its one source: the session
// opens the sealed store with it and the encryption engine unpickles with the very same key.
// Where the platform has a secret store (the desktop's credential store) the key lives there as
// standard Base64 under "pickle-key:" and the user id; in a browser tab the user's own database
// keeps the raw bytes under "pickle-key". It is made from 32 random bytes on first use.
import { fromBase64, randomBytes, toBase64 } from "../platform/bytes";
import type { KvStore } from "./kv";

export const PICKLE_KEY_LENGTH = 32;
const STORE_ENTRY = "pickle-key";

/** The secret's name in the platform's secret store. */
export const pickleSecretName = (userId: string) => "pickle-key:" + userId;

/** The platform's secret store, as far as the pickle key needs it. A failed read raises. */
export interface KeySecrets {
  get(name: string): Promise<string | null>;
  set(name: string, value: string): Promise<void>;
}

/** Local data that cannot be opened; its message is the sentence the user sees. */
export class LocalDataError extends Error {
  override readonly name = "LocalDataError";
}

export const DAMAGED_KEY = "Tovel could not open the messages stored on this device, because the key that protects them is damaged. Nothing was changed.";

/** The stored key as bytes: undefined when there is none; a key of the wrong form raises. */
async function readKey(userId: string, secrets: KeySecrets | null, store: KvStore): Promise<Uint8Array | undefined> {
  if (secrets) {
    const text = await secrets.get(pickleSecretName(userId));
    if (text === null) return undefined;
    const bytes = fromBase64(text);
    if (!bytes || bytes.length !== PICKLE_KEY_LENGTH) throw new LocalDataError(DAMAGED_KEY);
    return bytes;
  }
  const stored = await store.get<unknown>(STORE_ENTRY);
  if (stored === undefined) return undefined;
  if (!(stored instanceof Uint8Array) || stored.length !== PICKLE_KEY_LENGTH) throw new LocalDataError(DAMAGED_KEY);
  return stored;
}

/**
 * A function that answers the user's pickle key, made on first use. It asks once and shares the
 * answer with every caller; a failure is forgotten so that the next call tries again. A failed
 * read and a damaged key are errors, never a reason to make a new key: a new key would make every
 * stored pickle and sealed value unreadable. `store` must be the raw (unsealed) store.
 */
export function pickleKeySource(userId: string, secrets: KeySecrets | null, store: KvStore): () => Promise<Uint8Array> {
  let pending: Promise<Uint8Array> | null = null;
  const load = async (): Promise<Uint8Array> => {
    const stored = await readKey(userId, secrets, store);
    if (stored) return stored;
    const key = randomBytes(PICKLE_KEY_LENGTH);
    if (secrets) await secrets.set(pickleSecretName(userId), toBase64(key));
    else await store.set(STORE_ENTRY, key);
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

/** The key of an older store, without making one: null when there is none or it cannot be read. */
export async function existingPickleKey(userId: string, secrets: KeySecrets | null, store: KvStore): Promise<Uint8Array | null> {
  try {
    return (await readKey(userId, secrets, store)) ?? (secrets ? ((await readKey(userId, null, store)) ?? null) : null);
  } catch {
    return null;
  }
}
