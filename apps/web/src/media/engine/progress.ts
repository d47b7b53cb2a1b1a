// Progress of a single upload request. The platform's upload events count bytes handed to the
// network stack, not bytes delivered, so a fast local buffer would show 100% long before the file
// arrives. The shown value is the smaller of the bytes seen and what the learned rate allows for
// the time elapsed, looked at every 500 ms, and it never goes back.
export const START_RATE = 64; // bytes per millisecond
const LEARN_FROM = 65536;
const TICK_MS = 500;

export interface Timers {
  now(): number;
  every(ms: number, fn: () => void): () => void;
}

export interface RequestEstimate {
  seen(bytes: number): void;
  finish(): void;
  fail(): void;
}

export class RequestProgress {
  private rate = START_RATE;

  constructor(private readonly timers: Timers) {}

  get learnedRate(): number {
    return this.rate;
  }

  start(total: number, report: (fraction: number) => void): RequestEstimate {
    const started = this.timers.now();
    let seen = 0;
    let shown = 0;
    const evaluate = () => {
      const allowed = this.rate * (this.timers.now() - started);
      const value = Math.min(seen, allowed, total);
      if (value > shown) {
        shown = value;
        report(total ? shown / total : 0);
      }
    };
    const stop = this.timers.every(TICK_MS, evaluate);
    return {
      seen: (bytes) => {
        seen = Math.max(seen, bytes);
        evaluate();
      },
      finish: () => {
        stop();
        const elapsed = Math.max(1, this.timers.now() - started);
        if (total >= LEARN_FROM) this.rate = (this.rate + total / elapsed) / 2;
        report(1);
      },
      fail: () => {
        stop();
        this.rate = START_RATE;
      },
    };
  }
}
