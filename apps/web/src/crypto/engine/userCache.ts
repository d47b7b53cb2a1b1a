// Per-user answers of the service (device lists, signing states) kept with their fetch time. An
// entry younger than a minute is used as it is; one younger than six hours is used at once while a
// reload runs behind it; anything older, or a forced read, waits for the service. Loads are shared
// per user, and only the user's latest load may replace the entry, so a slow, older answer never
// overwrites a newer one.

export const FRESH_MS = 60_000;
export const STALE_LIMIT_MS = 6 * 60 * 60 * 1000;

interface Entry<T> {
  value: T;
  at: number;
}

export type Clock = () => number;

export class UserCache<T> {
  private readonly entries = new Map<string, Entry<T>>();
  private readonly loading = new Map<string, Promise<T>>();

  constructor(
    private readonly load: (userId: string) => Promise<T>,
    private readonly now: Clock = Date.now,
  ) {}

  async get(userId: string, force = false): Promise<T> {
    const entry = this.entries.get(userId);
    if (!force && entry) {
      const age = this.now() - entry.at;
      if (age < FRESH_MS) return entry.value;
      if (age < STALE_LIMIT_MS) {
        // A failed background reload leaves the entry as it was; the next read tries again.
        if (!this.loading.has(userId)) this.reload(userId).catch(() => undefined);
        return entry.value;
      }
    }
    const inFlight = this.loading.get(userId);
    if (!force && inFlight) return inFlight;
    return this.reload(userId);
  }

  /** The cached value without any network, or undefined. */
  peek(userId: string): T | undefined {
    return this.entries.get(userId)?.value;
  }

  /** Stores a value that a write call returned, as a fresh entry. */
  put(userId: string, value: T): void {
    this.entries.set(userId, { value, at: this.now() });
  }

  /** Ages every entry to at least the fresh limit, so its next use reloads it in the background. */
  revalidate(): void {
    const limit = this.now() - FRESH_MS;
    for (const entry of this.entries.values()) entry.at = Math.min(entry.at, limit);
  }

  /** Drops one user's entry and load, or everyone's. */
  forget(userId?: string): void {
    if (userId === undefined) {
      this.entries.clear();
      this.loading.clear();
      return;
    }
    this.entries.delete(userId);
    this.loading.delete(userId);
  }

  private reload(userId: string): Promise<T> {
    const pending = this.load(userId);
    this.loading.set(userId, pending);
    const settle = () => {
      if (this.loading.get(userId) === pending) this.loading.delete(userId);
    };
    pending.then(
      (value) => {
        if (this.loading.get(userId) === pending) this.entries.set(userId, { value, at: this.now() });
        settle();
      },
      settle,
    );
    return pending;
  }
}
