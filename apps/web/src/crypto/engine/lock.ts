// The crypto manager's one lock. Every job that reads and then writes stored key state runs
// under it, one at a time. Jobs that a person is waiting for (encrypting, decrypting, reading
// to-device messages) take the urgent lane, so background key work queued earlier cannot delay
// them. The lock is not re-entrant: a job must never wait for another job of the same lock.

export enum Lane {
  Normal = "normal",
  Urgent = "urgent",
}

type Job = () => void;

export class KeyLock {
  private busy = false;
  private readonly urgent: Job[] = [];
  private readonly normal: Job[] = [];

  /** Runs `job` when the lock is free, first in its lane, and settles with the job's result. */
  run<T>(job: () => Promise<T> | T, lane: Lane = Lane.Normal): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const start = () => {
        let result: Promise<T>;
        try {
          result = Promise.resolve(job());
        } catch (error) {
          result = Promise.reject(error);
        }
        result.then(resolve, reject).finally(() => this.next());
      };
      if (!this.busy) {
        this.busy = true;
        start();
        return;
      }
      (lane === Lane.Urgent ? this.urgent : this.normal).push(start);
    });
  }

  /** Whether a job holds the lock now. */
  get held(): boolean {
    return this.busy;
  }

  /** Jobs waiting in each lane, for tests. */
  get waiting(): { urgent: number; normal: number } {
    return { urgent: this.urgent.length, normal: this.normal.length };
  }

  private next(): void {
    const job = this.urgent.shift() ?? this.normal.shift();
    if (job) job();
    else this.busy = false;
  }
}
