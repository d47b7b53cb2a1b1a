// The only door to Web Storage. Browsers may refuse it outright (disabled storage, private
// modes, a full quota): every read then yields null and every write is dropped, so the client
// still starts with its defaults.

export interface TextStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

let override: TextStorage | null | undefined;

/** Replaces the storage used by this module; tests use it to simulate refusal. */
export function useTextStorage(storage: TextStorage | null | undefined): void {
  override = storage;
}

function storage(): TextStorage | null {
  if (override !== undefined) return override;
  try {
    return (globalThis as { localStorage?: TextStorage }).localStorage ?? null;
  } catch {
    // Reading the property itself throws where storage is disabled.
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores a text, or removes the key for null. Returns false when the browser refused. */
export function writeText(key: string, value: string | null): boolean {
  try {
    const s = storage();
    if (!s) return false;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
