// The persistent upload queue. Each attachment is an item saved in the sealed store with a copy
// of its file in the sealed spool, so an upload survives a closed window or a restart and resumes
// from the parts the service holds. At most two items upload at once; a finished item goes to the
// outbox as a media message, and within one conversation only the first unfailed item may do so,
// so messages keep the order in which they were queued whatever order their uploads end in.
import { ApiError } from "../../api/errors";
import type { KvStore } from "../../store/kv";
import type { MediaDescriptor } from "./descriptor";
import { CANCELLED, MediaError, MISSING_FILE, NOT_SENT, UNFINISHED } from "./errors";
import { fitsFormat, MAX_FILE, TOO_LARGE } from "./formats";
import type { SealedSpool } from "./spool";
import { runUpload, type FileSource, type MediaKind, type MultipartState, type UploadDeps } from "./upload";

export type ItemStatus = "queued" | "uploading" | "sending" | "failed";
export type ErrorCode = "missing_file" | "slow_connection" | "too_large";

export interface Album {
  id: string;
  index: number;
  count: number;
}

export interface UploadItem {
  id: string;
  chatId: string;
  threadRoot?: string;
  kind: MediaKind;
  meta: Partial<MediaDescriptor>;
  size: number;
  order: number;
  createdAt: string;
  status: ItemStatus;
  attempts: number;
  persisted: boolean;
  caption?: string;
  reply_to?: string;
  album?: Album;
  mentions?: string[];
  transcript?: string;
  purpose?: string;
  chunked?: MultipartState;
  ref?: MediaDescriptor;
  error?: string;
  errorCode?: ErrorCode;
}

/** The item's place in the screens: progress while it uploads, whether a part is being retried. */
export interface UploadView {
  item: UploadItem;
  progress: number;
  retrying: boolean;
}

export interface QueueDeps extends UploadDeps {
  store: KvStore;
  spool: Promise<SealedSpool | null>;
  /** Whether the realtime socket is connected. */
  online(): boolean;
  /** Whether the platform reports a network at all. */
  networkUp(): boolean;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  uuid(): string;
  /** Hands a finished upload to the outbox as a media message. */
  deliver(item: UploadItem, content: Record<string, unknown>): Promise<void>;
  /** Keeps the sent plaintext for the sender, who then never downloads their own file. */
  remember(descriptor: MediaDescriptor, file: Blob): void;
}

export interface AddOptions {
  chatId: string;
  threadRoot?: string;
  kind: MediaKind;
  meta?: Partial<MediaDescriptor>;
  caption?: string;
  reply_to?: string;
  album?: Album;
  mentions?: string[];
  transcript?: string;
  purpose?: string;
}

const PREFIX = "upload:";
const RUNNING_LIMIT = 2;
const conversation = (i: Pick<UploadItem, "chatId" | "threadRoot">) => (i.threadRoot ? `${i.chatId}#${i.threadRoot}` : i.chatId);

export function blobSource(blob: Blob): FileSource {
  return { size: blob.size, read: async (start, end) => new Uint8Array(await blob.slice(start, end).arrayBuffer()) };
}

/** An error that only means the device is offline: no answer from anyone, and no network. */
function isOffline(error: unknown, deps: QueueDeps): boolean {
  if (error instanceof ApiError) return false;
  if (error instanceof MediaError && error.kind === "status") return false;
  return !deps.online() || !deps.networkUp();
}

export class UploadQueue {
  private items = new Map<string, UploadItem>();
  private readonly files = new Map<string, Blob>();
  private readonly running = new Map<string, AbortController>();
  private readonly progress = new Map<string, { value: number; retrying: boolean }>();
  private readonly retryAt = new Map<string, number>();
  private readonly waiters = new Map<string, ((item: UploadItem | null) => void)[]>();
  private readonly delivering = new Set<string>();
  private readonly listeners = new Set<() => void>();
  private view: readonly UploadView[] = [];
  private wakeTimer: unknown = null;
  private started: Promise<void> | null = null;
  private stopped = false;
  private nextOrder = 0;
  private idle: (() => void)[] = [];

  constructor(private readonly deps: QueueDeps) {}

  // ---- Observable state ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): readonly UploadView[] => this.view;

  list(): readonly UploadView[] {
    return this.view;
  }

  private publish(): void {
    this.view = [...this.items.values()]
      .sort((a, b) => a.order - b.order)
      .map((item) => ({ item, progress: this.progress.get(item.id)?.value ?? 0, retrying: this.progress.get(item.id)?.retrying ?? false }));
    for (const l of [...this.listeners]) l();
    if (this.running.size === 0 && ![...this.items.values()].some((i) => i.status === "queued" || i.status === "sending")) {
      for (const resolve of this.idle.splice(0)) resolve();
    }
  }

  /** The local file of an item still on this device (for the echo, and saving before it is sent). */
  localFile(id: string): Blob | null {
    return this.files.get(id) ?? null;
  }

  /** The item's file from memory, else read back from the spool; null when neither holds it. */
  async fileOf(id: string): Promise<Blob | null> {
    const memory = this.files.get(id);
    if (memory) return memory;
    const source = await this.source(id);
    if (!source) return null;
    const parts: Uint8Array<ArrayBuffer>[] = [];
    for (let at = 0; at < source.size; at += 1048576) parts.push((await source.read(at, Math.min(source.size, at + 1048576))) as Uint8Array<ArrayBuffer>);
    return new Blob(parts, { type: this.items.get(id)?.meta.mime ?? "" });
  }

  // ---- Persistence ----

  private async persist(item: UploadItem): Promise<void> {
    this.items.set(item.id, item);
    this.publish();
    await this.deps.store.set(PREFIX + item.id, item);
  }

  private async forget(id: string): Promise<void> {
    this.items.delete(id);
    this.files.delete(id);
    this.progress.delete(id);
    this.retryAt.delete(id);
    this.publish();
    await this.deps.store.delete(PREFIX + id).catch(() => undefined);
    const spool = await this.deps.spool;
    await spool?.delete(id).catch(() => undefined);
  }

  private settle(id: string, item: UploadItem | null): void {
    for (const resolve of this.waiters.get(id) ?? []) resolve(item);
    this.waiters.delete(id);
  }

  // ---- Operations ----

  /** Loads the saved items once per run; interrupted ones go back in line. */
  start(): Promise<void> {
    this.started ??= (async () => {
      const keys = await this.deps.store.keys(PREFIX);
      const loaded: UploadItem[] = [];
      for (const key of keys) {
        const item = await this.deps.store.get<UploadItem>(key).catch(() => undefined);
        if (item && typeof item.id === "string") loaded.push(item);
      }
      loaded.sort((a, b) => a.order - b.order);
      const spool = await this.deps.spool;
      const spooled = new Set(spool ? await spool.ids().catch(() => []) : []);
      for (const item of loaded) {
        this.nextOrder = Math.max(this.nextOrder, item.order + 1);
        if (item.status === "uploading" || item.status === "sending") item.status = item.ref ? "sending" : "queued";
        if (!item.ref && !spooled.has(item.id) && !this.files.has(item.id)) {
          Object.assign(item, { status: "failed", error: MISSING_FILE, errorCode: "missing_file" });
        }
        this.items.set(item.id, item);
        await this.deps.store.set(PREFIX + item.id, item).catch(() => undefined);
      }
      // Spool copies that belong to no item are left over from a cancel or a crash.
      for (const id of spooled) if (!this.items.has(id)) await spool?.delete(id).catch(() => undefined);
      this.publish();
      this.pump();
    })();
    return this.started;
  }

  /** Queues a file; resolves with the new item (its id is the message's client id). */
  async add(file: Blob, options: AddOptions): Promise<UploadItem> {
    if (!fitsFormat(file.size, true) || file.size > MAX_FILE) throw new MediaError("too_large", TOO_LARGE);
    const name = options.meta?.name ?? (file as File).name;
    const meta: Partial<MediaDescriptor> = { ...options.meta, mime: options.meta?.mime || file.type || "application/octet-stream" };
    if (name) meta.name = name;
    const item: UploadItem = {
      id: this.deps.uuid(),
      chatId: options.chatId,
      kind: options.kind,
      meta,
      size: file.size,
      order: this.nextOrder++,
      createdAt: new Date(this.deps.now()).toISOString(),
      status: "queued",
      attempts: 0,
      persisted: false,
    };
    for (const k of ["threadRoot", "caption", "reply_to", "album", "mentions", "transcript", "purpose"] as const) {
      if (options[k] !== undefined) (item as unknown as Record<string, unknown>)[k] = options[k];
    }
    this.files.set(item.id, file);
    await this.persist(item);
    this.pump();
    void this.keepCopy(item.id, file);
    return item;
  }

  /** Copies the file into the sealed spool in the background. */
  private async keepCopy(id: string, file: Blob): Promise<void> {
    const spool = await this.deps.spool;
    if (!spool) return;
    const ok = await spool.put(id, file);
    const item = this.items.get(id);
    if (!item) {
      await spool.delete(id).catch(() => undefined);
      return;
    }
    if (ok && !this.stopped) await this.persist({ ...item, persisted: true }).catch(() => undefined);
  }

  /** Resolves when the item was delivered to the outbox (null) or failed (the item). */
  settled(id: string): Promise<UploadItem | null> {
    const item = this.items.get(id);
    if (!item) return Promise.resolve(null);
    if (item.status === "failed") return Promise.resolve(item);
    return new Promise((resolve) => this.waiters.set(id, [...(this.waiters.get(id) ?? []), resolve]));
  }

  async cancel(id: string): Promise<void> {
    if (this.delivering.has(id)) return;
    const item = this.items.get(id);
    this.running.get(id)?.abort();
    this.running.delete(id);
    if (!item) return;
    await this.forget(id);
    if (!item.ref && item.chunked) await this.deps.transport.abort(item.chunked.key).catch(() => undefined);
    this.settle(id, null);
    this.pump();
  }

  async retry(id: string): Promise<void> {
    const item = this.items.get(id);
    if (!item || item.status !== "failed") return;
    const spool = await this.deps.spool;
    const hasFile = this.files.has(id) || (spool ? !!(await spool.open(id).catch(() => null)) : false);
    if (!item.ref && !hasFile) {
      await this.persist({ ...item, error: MISSING_FILE, errorCode: "missing_file" });
      return;
    }
    const next: UploadItem = { ...item, status: item.ref ? "sending" : "queued", attempts: 0 };
    delete next.error;
    delete next.errorCode;
    this.retryAt.delete(id);
    await this.persist(next);
    this.pump();
  }

  /** Retries every failed item whose failure was not one of the coded ones (the network came back). */
  async retryUncoded(): Promise<void> {
    for (const item of [...this.items.values()]) if (item.status === "failed" && !item.errorCode) await this.retry(item.id);
  }

  /** Sends a smaller copy of a failed item that never finished uploading. */
  async replaceFile(id: string, file: Blob, meta: Partial<MediaDescriptor>): Promise<void> {
    const item = this.items.get(id);
    if (!item || item.status !== "failed" || item.ref) return;
    if (!fitsFormat(file.size, true)) throw new MediaError("too_large", TOO_LARGE);
    if (item.chunked) await this.deps.transport.abort(item.chunked.key).catch(() => undefined);
    const next: UploadItem = { ...item, meta: { ...item.meta, ...meta }, size: file.size, status: "queued", attempts: 0, persisted: false };
    delete next.chunked;
    delete next.error;
    delete next.errorCode;
    this.files.set(id, file);
    await this.persist(next);
    this.pump();
    void this.keepCopy(id, file);
  }

  wake(): void {
    this.pump();
  }

  whenIdle(): Promise<void> {
    if (this.running.size === 0 && ![...this.items.values()].some((i) => i.status === "queued" || i.status === "sending")) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  }

  hasUnsent(): boolean {
    return this.items.size > 0;
  }

  stop(): void {
    this.stopped = true;
    for (const c of this.running.values()) c.abort();
    this.running.clear();
    if (this.wakeTimer !== null) this.deps.clearTimer(this.wakeTimer);
  }

  // ---- Running ----

  private pump(): void {
    if (this.stopped || !this.started) return;
    const now = this.deps.now();
    let earliest = Infinity;
    for (const item of [...this.items.values()].sort((a, b) => a.order - b.order)) {
      if (this.running.size >= RUNNING_LIMIT) break;
      if (item.status !== "queued" || this.running.has(item.id)) continue;
      const at = this.retryAt.get(item.id) ?? 0;
      if (at > now) {
        earliest = Math.min(earliest, at);
        continue;
      }
      void this.run(item);
    }
    if (earliest < Infinity) {
      if (this.wakeTimer !== null) this.deps.clearTimer(this.wakeTimer);
      this.wakeTimer = this.deps.setTimer(() => {
        this.wakeTimer = null;
        this.pump();
      }, earliest - now);
    }
    void this.deliverReady();
  }

  private setProgress(id: string, value: number, retrying?: boolean): void {
    const old = this.progress.get(id) ?? { value: 0, retrying: false };
    const next = { value: Math.max(0, Math.min(1, value)), retrying: retrying ?? old.retrying };
    this.progress.set(id, next);
    // The echo is redrawn only for a visible step, the end, or a change of the retrying flag.
    if (next.value - old.value >= 0.01 || next.value < old.value || (next.value === 1 && old.value !== 1) || next.retrying !== old.retrying) this.publish();
  }

  private async source(id: string): Promise<FileSource | null> {
    const file = this.files.get(id);
    if (file) return blobSource(file);
    const spool = await this.deps.spool;
    return spool ? spool.open(id).catch(() => null) : null;
  }

  private async run(queued: UploadItem): Promise<void> {
    const controller = new AbortController();
    this.running.set(queued.id, controller);
    let item: UploadItem = { ...queued, status: "uploading" };
    this.progress.set(item.id, { value: 0, retrying: false });
    try {
      await this.persist(item);
      const file = await this.source(item.id);
      if (!file) throw new MediaError("missing_file", MISSING_FILE);
      const descriptor = await runUpload(this.deps, {
        chatId: item.chatId,
        kind: item.kind,
        meta: item.meta,
        purpose: item.purpose,
        file,
        saved: item.chunked ?? null,
        save: async (state) => {
          item = { ...item };
          if (state) item.chunked = state;
          else delete item.chunked;
          await this.persist(item);
        },
        progress: (f) => this.setProgress(item.id, f),
        retrying: (on) => this.setProgress(item.id, this.progress.get(item.id)?.value ?? 0, on),
        signal: controller.signal,
      });
      if (controller.signal.aborted || !this.items.has(item.id)) return;
      const done: UploadItem = { ...item, ref: descriptor, status: "sending", attempts: 0 };
      delete done.chunked;
      this.setProgress(item.id, 1);
      await this.persist(done);
      const memory = this.files.get(item.id);
      if (memory) this.deps.remember(descriptor, memory);
    } catch (error) {
      if (controller.signal.aborted || !this.items.has(item.id)) return;
      await this.failed(item, error);
    } finally {
      if (this.running.get(queued.id) === controller) this.running.delete(queued.id);
      this.pump();
    }
  }

  private async failed(item: UploadItem, error: unknown): Promise<void> {
    const kind = error instanceof MediaError ? error.kind : null;
    if (kind === "cancelled") return;
    if (kind === "expired" || kind === "changed") {
      // The upload starts again from nothing with a new key; that is not a failed attempt.
      const next = { ...item, status: "queued" as const };
      delete next.chunked;
      await this.persist(next);
      return;
    }
    const fail = async (text: string, code?: ErrorCode) => {
      const next: UploadItem = { ...item, status: "failed", error: text };
      if (code) next.errorCode = code;
      else delete next.errorCode;
      await this.persist(next);
      this.settle(item.id, next);
    };
    if (kind === "missing_file") return fail(MISSING_FILE, "missing_file");
    if (kind === "too_large") return fail(TOO_LARGE, "too_large");
    if (kind === "slow" && this.deps.online()) return fail((error as Error).message, "slow_connection");
    const status = error instanceof ApiError ? error.status : null;
    if (status !== null && status >= 400 && status <= 499 && status !== 408 && status !== 429) return fail((error as ApiError).detail);
    if (isOffline(error, this.deps)) {
      // Offline waits use no attempt: 2 s doubling to 60 s.
      const wait = Math.min(60000, 2000 * 2 ** Math.max(0, item.attempts - 1));
      this.retryAt.set(item.id, this.deps.now() + wait);
      await this.persist({ ...item, status: "queued" });
      return;
    }
    // One automatic attempt: anything else fails the item, to be retried by hand or on reconnect.
    const text = error instanceof Error && error.message ? error.message : UNFINISHED;
    await fail(text === CANCELLED ? UNFINISHED : text);
  }

  // ---- Delivery ----

  private async deliverReady(): Promise<void> {
    const heads = new Map<string, UploadItem>();
    for (const item of [...this.items.values()].sort((a, b) => a.order - b.order)) {
      const key = conversation(item);
      if (!heads.has(key) && item.status !== "failed") heads.set(key, item);
    }
    for (const item of heads.values()) {
      if (item.status !== "sending" || !item.ref || this.delivering.has(item.id)) continue;
      this.delivering.add(item.id);
      void this.deliverOne(item).finally(() => {
        this.delivering.delete(item.id);
        this.pump();
      });
    }
  }

  private async deliverOne(item: UploadItem): Promise<void> {
    const content: Record<string, unknown> = { type: "media", kind: item.kind, media: item.ref };
    if (item.caption) content.caption = item.caption;
    if (item.reply_to) content.reply_to = item.reply_to;
    if (item.album) content.album = item.album;
    if (item.mentions?.length) content.mentions = item.mentions;
    if (item.kind === "voice" && item.transcript) content.transcript = item.transcript;
    try {
      await this.deps.deliver(item, content);
    } catch (error) {
      const next: UploadItem = { ...item, status: "failed", error: error instanceof Error && error.message ? error.message : NOT_SENT };
      await this.persist(next);
      this.settle(item.id, next);
      return;
    }
    await this.forget(item.id);
    this.settle(item.id, null);
  }
}
