// The clock of everything that happens at a chosen time: scheduled messages, reminders and the
// end of pins. It is the system clock; a test build of the service may move it forward (see
// `testClock` in config.ts), so a test can reach a time an hour or a week ahead without waiting.
export class Clock {
  private offsetMs = 0;
  private readonly listeners = new Set<() => void>();

  now(): number {
    return Date.now() + this.offsetMs;
  }

  nowIso(): string {
    return new Date(this.now()).toISOString();
  }

  isoIn(ms: number): string {
    return new Date(this.now() + ms).toISOString();
  }

  /** Moves the clock forward (test builds only) and tells whoever waits on it to look again. */
  advance(ms: number): void {
    if (!Number.isFinite(ms) || ms < 0) throw new RangeError("The clock only moves forward.");
    this.offsetMs += ms;
    for (const l of [...this.listeners]) l();
  }

  onMoved(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
