// Time, timers and ids for the engines. Tests replace any of them; what is not given comes from
// the system, so the engines never read Date.now or setTimeout directly.

export interface Clocks {
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  uuid?: () => string;
}

export class Clock {
  constructor(private readonly clocks: Clocks) {}

  now(): number {
    return this.clocks.now?.() ?? Date.now();
  }

  setTimer(fn: () => void, ms: number): unknown {
    return (this.clocks.setTimer ?? ((f, t) => setTimeout(f, t)))(fn, ms);
  }

  clearTimer(handle: unknown): void {
    (this.clocks.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>)))(handle);
  }

  uuid(): string {
    return this.clocks.uuid?.() ?? crypto.randomUUID();
  }
}
