import type { Ctx } from "../context.ts";
import { tooMany } from "../http/errors.ts";

// Counted attempts, by key: guesses at a sign-in address's password, at an account's PIN or
// authenticator codes, failed sign-ins from one client network, key claims, mail cooldowns. Every
// read and write here is synchronous, so a check and its count happen as one step on the event
// loop: requests that arrive while an earlier one still hashes are counted before they are let in.

export interface Rule {
  /** Attempts within one period; the attempt that reaches the limit is the last one let in. */
  limit: number;
  /** How long attempts are counted, and how long a key stays locked once the limit is reached. */
  periodMs: number;
}

/** What a right answer does to a key's count. */
export enum AfterSuccess {
  /** The count ends: a right password or PIN clears the account's failures. */
  Clear,
  /** Only this attempt is taken back: a right answer from a network does not excuse its other failures. */
  Refund,
}

export interface Counted {
  key: string;
  rule: Rule;
  afterSuccess: AfterSuccess;
  /** The refusal while the key is locked: a sentence and a code. */
  refusal: { detail: string; code: string };
}

interface Row {
  key: string;
  count: number;
  since: string;
  locked_until: string | null;
}

const iso = (ms: number) => new Date(ms).toISOString();

function readRow(ctx: Ctx, key: string): Row | undefined {
  return ctx.db.one<Row>("SELECT key, count, since, locked_until FROM attempts WHERE key = ?", key);
}

function writeRow(ctx: Ctx, key: string, count: number, since: number, lockedUntil: number | null, periodMs: number): void {
  const expires = Math.max(since + periodMs, lockedUntil ?? 0);
  ctx.db.run(
    `INSERT INTO attempts (key, count, since, locked_until, expires_at) VALUES (?, ?, ?, ?, ?)
     ON CONFLICT(key) DO UPDATE SET count = excluded.count, since = excluded.since, locked_until = excluded.locked_until, expires_at = excluded.expires_at`,
    key,
    count,
    iso(since),
    lockedUntil === null ? null : iso(lockedUntil),
    iso(expires),
  );
}

const lockOf = (row: Row | undefined, now: number): number | null => {
  const until = row?.locked_until ? Date.parse(row.locked_until) : 0;
  return until > now ? until : null;
};

/** One counted attempt: settled once as a success, a failure, or taken back when nothing was checked. */
export class Reservation {
  private settled = false;

  constructor(
    private readonly ctx: Ctx,
    private readonly entries: Counted[],
    private readonly lockedHere: Set<string>,
  ) {}

  succeeded(): void {
    if (this.settle()) return;
    for (const e of this.entries) {
      if (e.afterSuccess === AfterSuccess.Clear) this.ctx.db.run("DELETE FROM attempts WHERE key = ?", e.key);
      else this.takeBack(e);
    }
  }

  failed(): void {
    this.settle();
  }

  /** Takes the attempt back everywhere: nothing was checked (the service was too busy to hash). */
  cancel(): void {
    if (this.settle()) return;
    for (const e of this.entries) this.takeBack(e);
  }

  get isSettled(): boolean {
    return this.settled;
  }

  /** The latest lock on any of the keys now, with its refusal, or null. */
  lock(): { until: Date; detail: string; code: string } | null {
    const now = Date.now();
    let found: { until: Date; detail: string; code: string } | null = null;
    for (const e of this.entries) {
      const until = lockOf(readRow(this.ctx, e.key), now);
      if (until !== null && (!found || until > found.until.getTime())) found = { until: new Date(until), ...e.refusal };
    }
    return found;
  }

  private settle(): boolean {
    const was = this.settled;
    this.settled = true;
    return was;
  }

  private takeBack(e: Counted): void {
    this.ctx.db.tx(() => {
      const row = readRow(this.ctx, e.key);
      if (!row) return;
      const since = Date.parse(row.since);
      if (this.lockedHere.has(e.key)) {
        // This attempt set the lock, so taking it back lifts the lock again.
        writeRow(this.ctx, e.key, e.rule.limit - 1, since, null, e.rule.periodMs);
      } else if (!lockOf(row, Date.now()) && row.count > 0) {
        writeRow(this.ctx, e.key, row.count - 1, since, null, e.rule.periodMs);
      }
    });
  }
}

/**
 * Counts one attempt against every key, or refuses with 429 and counts nothing when any key is
 * locked. The attempt that reaches a key's limit is let in and locks the key for one period.
 */
export function reserve(ctx: Ctx, entries: Counted[]): Reservation {
  return ctx.db.tx(() => {
    const now = Date.now();
    const rows = entries.map((e) => readRow(ctx, e.key));
    entries.forEach((e, i) => {
      const until = lockOf(rows[i], now);
      if (until !== null) throw tooMany(e.refusal.detail, new Date(until), e.refusal.code);
    });
    const lockedHere = new Set<string>();
    entries.forEach((e, i) => {
      const row = rows[i];
      const fresh = !row || Date.parse(row.since) + e.rule.periodMs <= now;
      const count = fresh ? 1 : row.count + 1;
      const since = fresh ? now : Date.parse(row.since);
      if (count >= e.rule.limit) {
        lockedHere.add(e.key);
        writeRow(ctx, e.key, 0, now, now + e.rule.periodMs, e.rule.periodMs);
      } else {
        writeRow(ctx, e.key, count, since, null, e.rule.periodMs);
      }
    });
    return new Reservation(ctx, entries, lockedHere);
  });
}

/** Counts one use of an allowance; answers false (and counts nothing) once the period's limit is used. */
export function allow(ctx: Ctx, key: string, rule: Rule): boolean {
  return ctx.db.tx(() => {
    const now = Date.now();
    const row = readRow(ctx, key);
    const fresh = !row || Date.parse(row.since) + rule.periodMs <= now;
    if (!fresh && row.count >= rule.limit) return false;
    writeRow(ctx, key, fresh ? 1 : row.count + 1, fresh ? now : Date.parse(row.since), null, rule.periodMs);
    return true;
  });
}

/** Ends the count (and any lock) of a key, for example after a password reset proved the address. */
export function clearAttempts(ctx: Ctx, key: string): void {
  ctx.db.run("DELETE FROM attempts WHERE key = ?", key);
}

export function pruneAttempts(ctx: Ctx): void {
  ctx.db.run("DELETE FROM attempts WHERE expires_at < ?", new Date().toISOString());
}
