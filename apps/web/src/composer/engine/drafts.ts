// Drafts: what was being written in each conversation, kept sealed under "draft:" and the
// conversation key so that it survives restarts. Writes wait 400 ms after the last change of a
// key and are flushed at once when the page hides or the screen closes; a draft with a blank body
// and no reply target is removed instead. Drafts load once, lazily.
import type { KvStore } from "../../store/kv";

export const DRAFT_PREFIX = "draft:";
export const DRAFT_DELAY_MS = 400;

export interface Draft {
  body: string;
  format?: "md";
  mentions?: string[];
  replyTo?: string;
  updatedAt: number;
}

export interface DraftTimers {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

const realTimers: DraftTimers = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

function cleanDraft(v: unknown): Draft | null {
  if (typeof v !== "object" || v === null) return null;
  const d = v as Record<string, unknown>;
  if (typeof d.body !== "string") return null;
  const out: Draft = { body: d.body, updatedAt: typeof d.updatedAt === "number" ? d.updatedAt : 0 };
  if (d.format === "md") out.format = "md";
  if (Array.isArray(d.mentions)) {
    const ids = d.mentions.filter((x): x is string => typeof x === "string");
    if (ids.length) out.mentions = ids;
  }
  if (typeof d.replyTo === "string") out.replyTo = d.replyTo;
  return out;
}

const same = (a: Draft | undefined, b: Omit<Draft, "updatedAt">) =>
  !!a && a.body === b.body && a.format === b.format && a.replyTo === b.replyTo && (a.mentions ?? []).join("\u0000") === (b.mentions ?? []).join("\u0000");

export const isEmptyDraft = (d: { body: string; replyTo?: string }) => d.body.trim() === "" && !d.replyTo;

export class Drafts {
  private drafts = new Map<string, Draft>();
  private loading: Promise<void> | null = null;
  private readonly pending = new Map<string, unknown>();
  private readonly listeners = new Set<() => void>();
  private snapshot: ReadonlyMap<string, Draft> = new Map();

  constructor(
    private readonly store: KvStore,
    private readonly timers: DraftTimers = realTimers,
  ) {}

  /** Reads every stored draft once; later calls wait for the same load. */
  load(): Promise<void> {
    this.loading ??= (async () => {
      const keys = await this.store.keys(DRAFT_PREFIX).catch(() => [] as string[]);
      for (const k of keys) {
        const d = cleanDraft(await this.store.get(k).catch(() => undefined));
        const key = k.slice(DRAFT_PREFIX.length);
        if (d && !this.drafts.has(key)) this.drafts.set(key, d);
      }
      this.publish();
    })();
    return this.loading;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The drafts by conversation key; a new map after every change. */
  getSnapshot = (): ReadonlyMap<string, Draft> => this.snapshot;

  get(key: string): Draft | undefined {
    return this.drafts.get(key);
  }

  /** Drafts newest first. */
  list(): [string, Draft][] {
    return [...this.drafts.entries()].sort((a, b) => b[1].updatedAt - a[1].updatedAt);
  }

  /** Records the composer's state for a conversation; the store is written 400 ms later. */
  set(key: string, value: Omit<Draft, "updatedAt">): void {
    if (isEmptyDraft(value)) {
      if (!this.drafts.has(key)) return;
      this.drafts.delete(key);
    } else {
      if (same(this.drafts.get(key), value)) return;
      const d: Draft = { body: value.body, updatedAt: this.timers.now() };
      if (value.format === "md") d.format = "md";
      if (value.mentions?.length) d.mentions = [...value.mentions];
      if (value.replyTo) d.replyTo = value.replyTo;
      this.drafts.set(key, d);
    }
    this.publish();
    this.schedule(key);
  }

  /** Removes a conversation's draft (after sending), writing at once. */
  clear(key: string): Promise<void> {
    this.cancel(key);
    const had = this.drafts.delete(key);
    if (had) this.publish();
    return this.store.delete(DRAFT_PREFIX + key).catch(() => undefined);
  }

  /** Writes every pending draft now: the page is hiding or the screen is closing. */
  async flush(): Promise<void> {
    const keys = [...this.pending.keys()];
    await Promise.all(keys.map((k) => this.write(k)));
  }

  stop(): Promise<void> {
    return this.flush();
  }

  private schedule(key: string): void {
    this.cancel(key);
    this.pending.set(
      key,
      this.timers.setTimer(() => void this.write(key), DRAFT_DELAY_MS),
    );
  }

  private cancel(key: string): void {
    const handle = this.pending.get(key);
    if (handle !== undefined) this.timers.clearTimer(handle);
    this.pending.delete(key);
  }

  private async write(key: string): Promise<void> {
    this.cancel(key);
    const d = this.drafts.get(key);
    // A failed draft write is ignored: the composer still holds the text.
    if (d) await this.store.set(DRAFT_PREFIX + key, d).catch(() => undefined);
    else await this.store.delete(DRAFT_PREFIX + key).catch(() => undefined);
  }

  private publish(): void {
    this.snapshot = new Map(this.drafts);
    for (const l of [...this.listeners]) l();
  }
}
