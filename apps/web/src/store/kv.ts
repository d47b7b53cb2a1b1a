// The raw per-user store: one IndexedDB database per user (`tovel-` and the owner's id), with a
// single object store of values under text keys.
import { openDB, type IDBPDatabase } from "idb";

export interface KvStore {
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
  /** Every key from the prefix up to the prefix followed by U+FFFF, in key order. */
  keys(prefix: string): Promise<string[]>;
}

export const userDatabaseName = (ownerId: string) => "tovel-" + ownerId;
const STORE = "kv";

export class IndexedDbKv implements KvStore {
  private constructor(private readonly db: IDBPDatabase) {}

  static async open(name: string): Promise<IndexedDbKv> {
    const db = await openDB(name, 1, {
      upgrade(database) {
        if (!database.objectStoreNames.contains(STORE)) database.createObjectStore(STORE);
      },
    });
    return new IndexedDbKv(db);
  }

  get<T>(key: string): Promise<T | undefined> {
    return this.db.get(STORE, key) as Promise<T | undefined>;
  }
  async set(key: string, value: unknown): Promise<void> {
    await this.db.put(STORE, value, key);
  }
  delete(key: string): Promise<void> {
    return this.db.delete(STORE, key);
  }
  async keys(prefix: string): Promise<string[]> {
    const keys = await this.db.getAllKeys(STORE, IDBKeyRange.bound(prefix, prefix + "\uffff"));
    return keys.map(String);
  }
  close(): void {
    this.db.close();
  }
}

/** Opens a user's database, creating it on first use. */
export function openUserStore(ownerId: string): Promise<IndexedDbKv> {
  return IndexedDbKv.open(userDatabaseName(ownerId));
}

/** Whether the browser lists a database of that name; null when it cannot list databases. */
export async function databaseExists(name: string): Promise<boolean | null> {
  const idb = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
  if (!idb || typeof idb.databases !== "function") return null;
  try {
    return (await idb.databases()).some((d) => d.name === name);
  } catch {
    return null;
  }
}

/** Deletes a database; completes on success, on error and when blocked alike. */
export function destroyDatabase(name: string): Promise<void> {
  return new Promise((resolve) => {
    const idb = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
    if (!idb) return resolve();
    let request: IDBOpenDBRequest;
    try {
      request = idb.deleteDatabase(name);
    } catch {
      return resolve();
    }
    request.onsuccess = request.onerror = request.onblocked = () => resolve();
  });
}

/** A store in memory, for tests and for engines that run without a browser. */
export class MemoryKv implements KvStore {
  readonly data = new Map<string, unknown>();
  async get<T>(key: string): Promise<T | undefined> {
    return this.data.get(key) as T | undefined;
  }
  async set(key: string, value: unknown): Promise<void> {
    this.data.set(key, structuredClone(value));
  }
  async delete(key: string): Promise<void> {
    this.data.delete(key);
  }
  async keys(prefix: string): Promise<string[]> {
    return [...this.data.keys()].filter((k) => k >= prefix && k <= prefix + "\uffff").sort();
  }
}
