// The per-user key-value store as the encryption engine sees it. In the app this is the user's
// IndexedDB store (its plain entries: module pickles are already encrypted under the pickle key);
// tests and benchmarks use the in-memory store below.

export interface KeyStore {
  /** The value under `key`, or undefined when there is none. */
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
  /** Every key that starts with `prefix`, in key order. */
  keys(prefix: string): Promise<string[]>;
}

/**
 * A store in memory with the copy semantics of IndexedDB: values are cloned on the way in and out,
 * so a caller that changes an object after writing it cannot change what is stored.
 */
export class MemoryStore implements KeyStore {
  private readonly map = new Map<string, unknown>();

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const value = this.map.get(key);
    return value === undefined ? undefined : (structuredClone(value) as T);
  }

  async set(key: string, value: unknown): Promise<void> {
    this.map.set(key, structuredClone(value));
  }

  async delete(key: string): Promise<void> {
    this.map.delete(key);
  }

  async keys(prefix: string): Promise<string[]> {
    return [...this.map.keys()].filter((k) => k.startsWith(prefix)).sort();
  }

  /** Number of entries, for tests. */
  get size(): number {
    return this.map.size;
  }
}
