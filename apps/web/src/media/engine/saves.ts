// Saving attachments: the list of saves the user sees (each with its progress and a cancel), the
// file name to suggest, and the choice of where the bytes go: the platform's own save sink (the
// desktop host writes a hidden file and names it only when complete), the browser's save-file
// picker where there is one, a worker download for a very large chunked file in a browser, else a
// copy in memory offered as a browser download.
import type { MediaWorkerHost, SaveSink } from "../../platform/types";
import { blobSlices, copyInto, type MediaCache } from "./cache";
import { formatOf, type MediaDescriptor } from "./descriptor";
import { MediaError, NOT_ON_DEVICE, SAVE_FAILED } from "./errors";
import { streamId } from "./playback";

export const WORKER_DOWNLOAD_FROM = 268435456;
const FORGET_AFTER_MS = 4000;

export type SaveState = "saving" | "saved" | "failed" | "browser";

export interface SaveEntry {
  id: number;
  name: string;
  done: number;
  total: number;
  state: SaveState;
  error?: string;
  cancel(): void;
}

// Bidirectional controls would let a name read differently from what it is ("photo‮gpj.exe").
const BIDI = /[\u202a-\u202e\u2066-\u2069\u200e\u200f]/g;

/** The name a saved file is given. */
export function saveName(d: MediaDescriptor | null): string {
  if (!d) return "Tovel file";
  const given = d.name?.replace(BIDI, "").trim();
  if (given) return given;
  const mime = (d.mime ?? "").toLowerCase().split(";")[0]!.trim();
  const [type, sub] = mime.split("/");
  const word = type === "video" ? "video" : type === "image" ? "photo" : "file";
  const ext = sub ? (sub === "jpeg" ? "jpg" : sub === "quicktime" ? "mov" : /^[a-z0-9]{1,10}$/.test(sub) ? sub : "bin") : "bin";
  return `Tovel ${word}.${ext}`;
}

export interface SaveDeps {
  cache: MediaCache;
  openSaveSink?(file: { name: string }): Promise<SaveSink | null>;
  pickSaveFile?(file: { name: string }): Promise<SaveSink | null>;
  worker?: MediaWorkerHost;
  offerDownload?(file: Blob, name: string): void;
  freshUrl(key: string): Promise<string>;
  setTimer(fn: () => void, ms: number): unknown;
  log?(text: string): void;
}

/** A sink that gathers the file in memory and offers it as a download when closed. */
function memorySink(name: string, mime: string, offer: (file: Blob, name: string) => void): SaveSink {
  let parts: Uint8Array[] = [];
  return {
    async write(bytes) {
      parts.push(bytes.slice());
    },
    async close() {
      offer(new Blob(parts as Uint8Array<ArrayBuffer>[], { type: mime || "application/octet-stream" }), name);
      parts = [];
      return true;
    },
    async abort() {
      parts = [];
    },
  };
}

export class Saves {
  private entries: readonly SaveEntry[] = [];
  private counter = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: SaveDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): readonly SaveEntry[] => this.entries;

  private set(id: number, change: Partial<SaveEntry> | null): void {
    this.entries = change === null ? this.entries.filter((e) => e.id !== id) : this.entries.map((e) => (e.id === id ? { ...e, ...change } : e));
    for (const l of [...this.listeners]) l();
  }

  private finish(id: number): void {
    this.deps.setTimer(() => this.set(id, null), FORGET_AFTER_MS);
  }

  /**
   * Saves an attachment: a file still on this device from its blob, else the remote file. Answers
   * when the save ended, however it ended; its entry tells how.
   */
  async save(d: MediaDescriptor | null, local: Blob | null): Promise<void> {
    const name = saveName(d);
    const controller = new AbortController();
    const id = ++this.counter;
    const total = local?.size ?? d?.size ?? 0;
    this.entries = [...this.entries, { id, name, done: 0, total, state: "saving", cancel: () => controller.abort() }];
    for (const l of [...this.listeners]) l();
    try {
      if (!local && !d) throw new MediaError("download", NOT_ON_DEVICE);
      const format = d ? formatOf(d) : null;
      let sink: SaveSink | null | undefined;
      if (this.deps.openSaveSink) {
        sink = await this.deps.openSaveSink({ name });
      } else if (this.deps.pickSaveFile) {
        // A picker that fails (rather than being closed by the user) leaves the download link.
        sink = await this.deps.pickSaveFile({ name }).catch(() => undefined);
        if (sink === undefined) sink = memorySink(name, d?.mime ?? local?.type ?? "", this.deps.offerDownload ?? (() => undefined));
      } else if (!local && d && format?.kind === "chunked" && (d.size ?? 0) >= WORKER_DOWNLOAD_FROM && this.deps.worker?.controlled()) {
        await this.workerDownload(d, name, format.chunkSize);
        this.set(id, { state: "browser", done: total });
        this.finish(id);
        return;
      } else {
        sink = memorySink(name, d?.mime ?? local?.type ?? "", this.deps.offerDownload ?? (() => undefined));
      }
      if (!sink) {
        this.set(id, null);
        return;
      }
      const onProgress = (done: number, all: number) => this.set(id, { done, total: all });
      const saved = local
        ? await copyInto(blobSlices(local, controller.signal), local.size, sink, { onProgress, signal: controller.signal })
        : await this.deps.cache.save(d!, sink, { onProgress, signal: controller.signal });
      if (!saved) {
        this.set(id, null);
        return;
      }
      this.set(id, { state: "saved" });
      this.finish(id);
    } catch (error) {
      if (controller.signal.aborted) {
        this.set(id, null);
        return;
      }
      this.deps.log?.("Tovel could not save the file");
      this.set(id, { state: "failed", error: error instanceof Error && error.message ? error.message : SAVE_FAILED });
      this.finish(id);
    }
  }

  private async workerDownload(d: MediaDescriptor, name: string, chunkSize: number): Promise<void> {
    const worker = this.deps.worker!;
    const id = streamId();
    const ok = await worker.register(id, { key: d.key, url: await this.deps.freshUrl(d.key), file_key: d.file_key, iv: d.iv, size: d.size ?? 0, chunk_size: chunkSize, mime: d.mime ?? "", sha256: d.sha256, version: d.version ?? 1, download: name });
    if (!ok) throw new MediaError("download", SAVE_FAILED);
    worker.download(id);
  }
}
