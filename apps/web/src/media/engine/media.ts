// The attachment engine's facade: one per signed-in user. Screens send files through it, watch
// uploads and saves, and ask it for downloads and playback sources; each call goes to the part
// that owns the work (the upload queue, the media cache, the saves).
import type { JsonCaller } from "../../crypto/engine/transport";
import type { ClientOptions } from "../../platform/types";
import type { KvStore } from "../../store/kv";
import { MediaCache } from "./cache";
import type { MediaDescriptor } from "./descriptor";
import { playbackSource, type PlaybackSource } from "./playback";
import { RequestProgress } from "./progress";
import { MediaError, MISSING_FILE, NO_SMALLER_COPY } from "./errors";
import { UploadQueue, type AddOptions, type UploadItem, type UploadView } from "./queue";
import { Saves } from "./saves";
import { SealedSpool } from "./spool";
import { apiMediaTransport, pageStorage, type MediaTransport, type StorageClient } from "./transport";
import type { MediaKind } from "./upload";

export const ALBUM_MAX = 10;

export interface MediaDeps {
  api: JsonCaller;
  store: KvStore;
  options: ClientOptions;
  pickleKey(): Promise<Uint8Array>;
  online(): boolean;
  networkUp?(): boolean;
  /** Hands a finished upload to the messaging outbox. */
  deliver(item: UploadItem, content: Record<string, unknown>): Promise<void>;
  transport?: MediaTransport;
  storage?: StorageClient;
  now?(): number;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
  uuid?(): string;
  objectUrl?(blob: Blob): { url: string; revoke(): void };
}

/** One file to send, with what the preparer found out about it. */
export interface Outgoing {
  file: Blob;
  kind: MediaKind;
  meta?: Partial<MediaDescriptor>;
  caption?: string;
  mentions?: string[];
}

/** An album id: 18 lower-case hex characters from 9 random bytes. */
export function albumId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(9)), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Cuts photos and videos into runs of ten; a run of one gets no album. */
export function albumsFor<T>(items: readonly T[], makeId = albumId): { item: T; album?: { id: string; index: number; count: number } }[] {
  const out: { item: T; album?: { id: string; index: number; count: number } }[] = [];
  for (let at = 0; at < items.length; at += ALBUM_MAX) {
    const run = items.slice(at, at + ALBUM_MAX);
    const id = run.length > 1 ? makeId() : null;
    run.forEach((item, index) => out.push(id ? { item, album: { id, index, count: run.length } } : { item }));
  }
  return out;
}

export class MediaEngine {
  readonly queue: UploadQueue;
  readonly cache: MediaCache;
  readonly saves: Saves;
  private readonly transport: MediaTransport;

  constructor(private readonly deps: MediaDeps) {
    const now = deps.now ?? (() => Date.now());
    const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    this.transport = deps.transport ?? apiMediaTransport(deps.api);
    const storage = deps.storage ?? pageStorage();
    this.cache = new MediaCache({ transport: this.transport, storage, cipherCache: deps.options.cipherStore ?? null });
    const spool = deps.pickleKey().then((key) => SealedSpool.create(deps.options.uploadSpool, key)).catch(() => null);
    const rate = new RequestProgress({
      now,
      every(ms, fn) {
        const h = setInterval(fn, ms);
        return () => clearInterval(h);
      },
    });
    this.queue = new UploadQueue({
      transport: this.transport,
      storage,
      now,
      rate,
      sleep: (ms, signal) =>
        new Promise<void>((resolve) => {
          const h = setTimer(resolve, ms);
          signal.addEventListener("abort", () => {
            clearTimer(h);
            resolve();
          }, { once: true });
        }),
      store: deps.store,
      spool,
      online: deps.online,
      networkUp: deps.networkUp ?? (() => true),
      setTimer,
      clearTimer,
      uuid: deps.uuid ?? (() => crypto.randomUUID()),
      deliver: deps.deliver,
      remember: (d, file) => this.cache.remember(d, file),
    });
    this.saves = new Saves({
      cache: this.cache,
      openSaveSink: deps.options.openSaveSink,
      pickSaveFile: deps.options.pickSaveFile,
      worker: deps.options.mediaWorker,
      offerDownload: deps.options.offerDownload,
      freshUrl: (key) => this.freshUrl(key),
      setTimer,
      log: (text) => console.warn(text),
    });
  }

  freshUrl = async (key: string): Promise<string> => (await this.transport.downloadUrl(key)).url;

  start(): Promise<void> {
    return this.queue.start();
  }

  stop(): void {
    this.queue.stop();
  }

  /** Queues one file; resolves once it reached the outbox (null) or failed (the failed item). */
  async sendMedia(file: Blob, options: AddOptions): Promise<UploadItem | null> {
    const item = await this.queue.add(file, options);
    return this.queue.settled(item.id);
  }

  /**
   * Sends what the attach sheet holds: photos and videos first, in order, cut into albums, then
   * the other files; each with its own caption, and only the first with the reply. Resolves once
   * every item is queued (their uploads go on).
   */
  async sendAll(chatId: string, outgoing: readonly Outgoing[], options: { threadRoot?: string; reply_to?: string } = {}): Promise<UploadItem[]> {
    const visual = outgoing.filter((o) => o.kind === "photo" || o.kind === "video");
    const other = outgoing.filter((o) => o.kind !== "photo" && o.kind !== "video");
    const ordered = [...albumsFor(visual), ...other.map((item) => ({ item, album: undefined }))];
    const added: UploadItem[] = [];
    for (const [i, { item, album }] of ordered.entries()) {
      const add: AddOptions = { chatId, kind: item.kind, meta: item.meta };
      if (options.threadRoot) add.threadRoot = options.threadRoot;
      if (item.caption?.trim()) add.caption = item.caption.trim();
      if (item.mentions?.length) add.mentions = item.mentions;
      if (album) add.album = album;
      if (i === 0 && options.reply_to) add.reply_to = options.reply_to;
      added.push(await this.queue.add(item.file, add));
    }
    return added;
  }

  uploads(): readonly UploadView[] {
    return this.queue.getSnapshot();
  }

  cancelUpload(id: string): Promise<void> {
    return this.queue.cancel(id);
  }

  retryUpload(id: string): Promise<void> {
    return this.queue.retry(id);
  }

  /**
   * Sends a smaller copy of a photo whose upload failed: `shrink` makes the copy from the file,
   * which then replaces the old one in the queue. Resolves once the upload settled again (null
   * when delivered, else the failed item); a copy that is no photo, or no smaller, fails with
   * "A smaller copy of this photo could not be made."
   */
  async sendSmaller(id: string, shrink: (file: Blob) => Promise<{ file: Blob; kind: MediaKind; meta: Partial<MediaDescriptor> }>): Promise<UploadItem | null> {
    const original = await this.queue.fileOf(id);
    if (!original) throw new MediaError("missing_file", MISSING_FILE);
    const copy = await shrink(original).catch(() => null);
    if (!copy || copy.kind !== "photo" || copy.file.size >= original.size) throw new Error(NO_SMALLER_COPY);
    await this.queue.replaceFile(id, copy.file, copy.meta);
    return this.queue.settled(id);
  }

  download(d: MediaDescriptor, onProgress?: (f: number) => void): Promise<Blob> {
    return this.cache.download(d, onProgress);
  }

  save(d: MediaDescriptor | null, local: Blob | null = null): Promise<void> {
    return this.saves.save(d, local);
  }

  playback(d: MediaDescriptor, onProgress?: (f: number) => void): Promise<PlaybackSource> {
    const setTimer = this.deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    const clearTimer = this.deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    const objectUrl =
      this.deps.objectUrl ??
      ((blob: Blob) => {
        const url = URL.createObjectURL(blob);
        return { url, revoke: () => URL.revokeObjectURL(url) };
      });
    return playbackSource(
      d,
      { cache: this.cache, freshUrl: this.freshUrl, streams: this.deps.options.mediaStreams, worker: this.deps.options.mediaWorker, setTimer, clearTimer, objectUrl },
      onProgress,
    );
  }
}
