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

/** Runs at most `running` jobs at once, with at most `waiting` more in line. */
export class Semaphore {
  private active = 0;
  private readonly queue: (() => void)[] = [];

  constructor(
    private readonly running: number,
    private readonly waiting: number,
  ) {}

  /** Runs `job` when a place is free; raises `BusyError` at once when the line is full. */
  async run<T>(job: () => Promise<T>): Promise<T> {
    if (this.active >= this.running) {
      if (this.queue.length >= this.waiting) throw new BusyError();
      await new Promise<void>((resolve) => this.queue.push(resolve));
    } else {
      this.active++;
    }
    try {
      return await job();
    } finally {
      const next = this.queue.shift();
      // The place passes straight to the next job in line, so `active` stays as it is.
      if (next) next();
      else this.active--;
    }
  }

  /** Jobs running now and jobs waiting, for diagnostics and tests. */
  get load(): { running: number; waiting: number } {
    return { running: this.active, waiting: this.queue.length };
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
