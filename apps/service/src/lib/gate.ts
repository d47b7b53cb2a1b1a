// Bounds on work that runs at once. Password hashing is slow on purpose, so the service runs only a
// few hashes at a time and lets only a short queue wait for them; beyond that a request is refused
// at once instead of making every sign-in wait behind it.

/** Raised when the queue in front of a bounded piece of work is full. */
export class BusyError extends Error {
  override name = "BusyError";
  constructor() {
    super("Tovel is busy. Try again in a moment.");
  }
}

/**
 * Runs at most `running` jobs at once, and at most `perKey` of one key's (one client network's),
 * with at most `waiting` more in line. The line is fair between keys: a free place goes to the key
 * that was served longest ago, so a network with many jobs neither takes every place nor makes a
 * job of another network wait behind all of its own.
 */
export class Semaphore {
  private active = 0;
  private queued = 0;
  private readonly busy = new Map<string, number>();
  /** Waiting jobs per key; the map's order is the order in which keys are served next. */
  private readonly lines = new Map<string, (() => void)[]>();

  constructor(
    private readonly running: number,
    private readonly waiting: number,
    private readonly perKey = running,
  ) {}

  /** Runs `job` when a place is free; raises `BusyError` at once when the line is full. */
  async run<T>(job: () => Promise<T>, key = ""): Promise<T> {
    if (this.active < this.running && (this.busy.get(key) ?? 0) < this.perKey && this.queued === 0) {
      this.take(key);
    } else {
      if (this.queued >= this.waiting) throw new BusyError();
      this.queued++;
      await new Promise<void>((resolve) => {
        const line = this.lines.get(key);
        if (line) line.push(resolve);
        else this.lines.set(key, [resolve]);
        this.passOn();
      });
    }
    try {
      return await job();
    } finally {
      this.active--;
      const left = (this.busy.get(key) ?? 1) - 1;
      if (left > 0) this.busy.set(key, left);
      else this.busy.delete(key);
      this.passOn();
    }
  }

  /** Jobs running now and jobs waiting, for diagnostics and tests. */
  get load(): { running: number; waiting: number } {
    return { running: this.active, waiting: this.queued };
  }

  private take(key: string): void {
    this.active++;
    this.busy.set(key, (this.busy.get(key) ?? 0) + 1);
  }

  /** Starts waiting jobs while places are free, taking keys in turn; a served key goes to the back. */
  private passOn(): void {
    let started = true;
    while (started && this.active < this.running) {
      started = false;
      for (const [key, line] of this.lines) {
        if ((this.busy.get(key) ?? 0) >= this.perKey) continue;
        const start = line.shift()!;
        this.lines.delete(key);
        if (line.length > 0) this.lines.set(key, line);
        this.queued--;
        this.take(key);
        start();
        started = true;
        break;
      }
    }
  }
}

/** Counts work in flight per key (a client's network address) and refuses more than `limit`. */
export class KeyedGate {
  private readonly inFlight = new Map<string, number>();

  constructor(private readonly limit: number) {}

  /** Takes a place for `key`; answers its release, or null when the key already has `limit`. */
  enter(key: string): (() => void) | null {
    const count = this.inFlight.get(key) ?? 0;
    if (count >= this.limit) return null;
    this.inFlight.set(key, count + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const left = (this.inFlight.get(key) ?? 1) - 1;
      if (left <= 0) this.inFlight.delete(key);
      else this.inFlight.set(key, left);
    };
  }
}
