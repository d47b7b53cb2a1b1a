// The sealing store: entries that hold message text are encrypted at rest under a key derived
// from the user's local-storage key. The entry's own key is bound into the associated data, so a
// sealed record copied under another key does not open there.
import type { KvStore } from "./kv";

const SEALED_PREFIXES = ["msgs:", "transcript:", "scheduled:", "upload:", "draft:"];
const SEALED_KEYS = new Set(["previews", "outbox"]);
const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

export function isSealedKey(key: string): boolean {
  return SEALED_KEYS.has(key) || SEALED_PREFIXES.some((p) => key.startsWith(p));
}

export interface SealedRecord {
  tovel_sealed: 1;
  iv: Uint8Array;
  data: Uint8Array;
}

function asBytes(v: unknown): Uint8Array | null {
  if (v instanceof Uint8Array) return v;
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return null;
}

export function isSealedRecord(v: unknown): v is SealedRecord {
  if (!v || typeof v !== "object") return false;
  const r = v as Record<string, unknown>;
  return r.tovel_sealed === 1 && asBytes(r.iv)?.byteLength === 12 && asBytes(r.data) !== null;
}

/** Derives the non-exportable AES-GCM key from the 32-byte local-storage key. */
export async function deriveSealKey(pickleKey: Uint8Array, purpose = "cache"): Promise<CryptoKey> {
  const base = await crypto.subtle.importKey("raw", pickleKey as BufferSource, "HKDF", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: utf8.encode(`tovel.local.${purpose}.v1`) },
    base,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

const additionalData = (key: string) => utf8.encode("tovel.cache\n" + key);

export async function sealValue(
  sealKey: CryptoKey,
  key: string,
  value: unknown,
  iv: Uint8Array = crypto.getRandomValues(new Uint8Array(12)),
): Promise<SealedRecord> {
  const plain = utf8.encode(JSON.stringify(value));
  const data = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv: iv as BufferSource, additionalData: additionalData(key) },
    sealKey,
    plain,
  );
  return { tovel_sealed: 1, iv, data: new Uint8Array(data) };
}

/** Opens a sealed record; undefined when it does not open (another key, another entry, damage). */
export async function openValue(sealKey: CryptoKey, key: string, record: SealedRecord): Promise<unknown> {
  try {
    const plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: asBytes(record.iv)! as BufferSource, additionalData: additionalData(key) },
      sealKey,
      asBytes(record.data)! as BufferSource,
    );
    return JSON.parse(fromUtf8.decode(plain));
  } catch {
    return undefined;
  }
}

export class SealedStore implements KvStore {
  private sealKey: Promise<CryptoKey> | null = null;
  private readonly queues = new Map<string, Promise<void>>();

  constructor(
    readonly raw: KvStore,
    private readonly pickleKey: () => Promise<Uint8Array>,
  ) {}

  /** The seal key, derived once and derived again after a failure. */
  private key(): Promise<CryptoKey> {
    if (!this.sealKey) {
      const pending = this.pickleKey().then((k) => deriveSealKey(k));
      pending.catch(() => {
        if (this.sealKey === pending) this.sealKey = null;
      });
      this.sealKey = pending;
    }
    return this.sealKey;
  }

  /** Runs an operation behind earlier ones on the same key; a failure does not block later ones. */
  private enqueue<T>(key: string, op: () => Promise<T>): Promise<T> {
    const before = this.queues.get(key) ?? Promise.resolve();
    const result = before.then(op);
    const tail = result.then(
      () => undefined,
      () => undefined,
    );
    this.queues.set(key, tail);
    void tail.then(() => {
      if (this.queues.get(key) === tail) this.queues.delete(key);
    });
    return result;
  }

  async get<T = unknown>(key: string): Promise<T | undefined> {
    if (!isSealedKey(key)) return this.raw.get<T>(key);
    await this.queues.get(key);
    const stored = await this.raw.get(key);
    if (stored === undefined) return undefined;
    if (isSealedRecord(stored)) {
      try {
        return (await openValue(await this.key(), key, stored)) as T | undefined;
      } catch {
        return undefined;
      }
    }
    // A plain value from before sealing existed: use it, and seal it in the background.
    void this.enqueue(key, async () => {
      const current = await this.raw.get(key);
      if (current === undefined || isSealedRecord(current)) return;
      await this.raw.set(key, await sealValue(await this.key(), key, current));
    }).catch(() => undefined);
    return stored as T;
  }

  set(key: string, value: unknown): Promise<void> {
    if (!isSealedKey(key)) return this.raw.set(key, value);
    return this.enqueue(key, async () => {
      await this.raw.set(key, await sealValue(await this.key(), key, value));
    });
  }

  delete(key: string): Promise<void> {
    if (!isSealedKey(key)) return this.raw.delete(key);
    return this.enqueue(key, () => this.raw.delete(key));
  }

  /** Lists keys without opening any value. */
  keys(prefix: string): Promise<string[]> {
    return this.raw.keys(prefix);
  }

  /** Settles when every queued write has (tests and sign-out use it). */
  async idle(): Promise<void> {
    while (this.queues.size) await Promise.all([...this.queues.values()]);
  }
}
