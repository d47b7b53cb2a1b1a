// The one owner of downloads: decrypted files kept in memory for the run (least recently used
// leave first), whole-file ciphertexts kept across runs, one download per storage key however
// many screens ask, and the streamed paths (plain stream, byte ranges, saves) that never hold a
// large chunked file whole in memory.
import type { SaveSink } from "../../platform/types";
import { blobType, formatOf, keyMaterial, UPDATE_TO_OPEN, type MediaDescriptor } from "./descriptor";
import { chunkedStream, RangeFetcher, type StreamOptions } from "./download";
import { DOWNLOAD_FAILED, MediaError, SAVE_INCOMPLETE, SAVE_STOPPED, TOO_LARGE_TO_OPEN } from "./errors";
import { importFileKey, IntegrityError, openWhole } from "./formats";
import type { MediaTransport, StorageClient } from "./transport";

export const MEMORY_CAPACITY = 104857600;
export const SLICE = 1048576;

/** Whole-file ciphertexts kept across runs; every failure of it is ignored by the caller. */
export interface CipherCache {
  get(key: string): Promise<Uint8Array | null>;
  put(key: string, bytes: Uint8Array): Promise<void>;
  delete(key: string): Promise<void>;
}

export interface MediaCacheDeps {
  transport: MediaTransport;
  storage: StorageClient;
  cipherCache?: CipherCache | null;
}

type Watcher = (fraction: number) => void;

export class MediaCache {
  private readonly memory = new Map<string, Blob>();
  private memoryBytes = 0;
  private readonly inFlight = new Map<string, Promise<Blob>>();
  private readonly watchers = new Map<string, Set<Watcher>>();
  private readonly lastFraction = new Map<string, number>();

  constructor(private readonly deps: MediaCacheDeps) {}

  // ---- Memory cache ----

  cached(key: string): Blob | null {
    const blob = this.memory.get(key);
    if (!blob) return null;
    this.memory.delete(key);
    this.memory.set(key, blob);
    return blob;
  }

  private keep(key: string, blob: Blob): void {
    if (blob.size > MEMORY_CAPACITY) return;
    const old = this.memory.get(key);
    if (old) {
      this.memory.delete(key);
      this.memoryBytes -= old.size;
    }
    this.memory.set(key, blob);
    this.memoryBytes += blob.size;
    for (const [k, b] of this.memory) {
      if (this.memoryBytes <= MEMORY_CAPACITY) break;
      this.memory.delete(k);
      this.memoryBytes -= b.size;
    }
  }

  /** Keeps a sent file's plaintext, so the sender never downloads their own upload. */
  remember(d: MediaDescriptor, plain: Blob): void {
    this.keep(d.key, plain.type === blobType(d.mime) ? plain : new Blob([plain], { type: blobType(d.mime) }));
  }

  // ---- Progress ----

  /** Watches a key's download progress; a late watcher first hears the last fraction. */
  watch(key: string, watcher: Watcher): () => void {
    let set = this.watchers.get(key);
    if (!set) this.watchers.set(key, (set = new Set()));
    set.add(watcher);
    const last = this.lastFraction.get(key);
    if (last !== undefined) watcher(last);
    return () => set!.delete(watcher);
  }

  private report(key: string, fraction: number): void {
    this.lastFraction.set(key, fraction);
    for (const w of [...(this.watchers.get(key) ?? [])]) w(fraction);
  }

  // ---- Addresses ----

  fetcher(d: MediaDescriptor, first?: string): RangeFetcher {
    return new RangeFetcher(this.deps.storage, async () => {
      try {
        return (await this.deps.transport.downloadUrl(d.key)).url;
      } catch {
        throw new MediaError("download", DOWNLOAD_FAILED);
      }
    }, first);
  }

  // ---- Downloads ----

  /** The decrypted file, from memory or downloaded once for all callers. */
  download(d: MediaDescriptor, onProgress?: Watcher): Promise<Blob> {
    const hit = this.cached(d.key);
    if (hit) {
      onProgress?.(1);
      return Promise.resolve(hit);
    }
    const stop = onProgress ? this.watch(d.key, onProgress) : null;
    let flight = this.inFlight.get(d.key);
    if (!flight) {
      flight = this.fetchWhole(d).finally(() => {
        this.inFlight.delete(d.key);
        this.lastFraction.delete(d.key);
      });
      this.inFlight.set(d.key, flight);
    }
    return flight.finally(() => stop?.());
  }

  private async fetchWhole(d: MediaDescriptor): Promise<Blob> {
    const format = formatOf(d);
    if (!format) throw new MediaError("download", UPDATE_TO_OPEN);
    const size = d.size ?? 0;
    // In-memory paths stop at the memory cache's size; larger files are saved, not opened here.
    if (size > MEMORY_CAPACITY) throw new MediaError("download", TOO_LARGE_TO_OPEN);
    this.report(d.key, 0);
    let blob: Blob;
    if (format.kind === "chunked") {
      const parts: Uint8Array[] = [];
      let done = 0;
      for await (const piece of chunkedStream(d, this.fetcher(d))) {
        parts.push(piece.slice());
        done += piece.byteLength;
        this.report(d.key, size ? done / size : 1);
      }
      blob = new Blob(parts as Uint8Array<ArrayBuffer>[], { type: blobType(d.mime) });
    } else {
      blob = new Blob([(await this.wholePlain(d)) as Uint8Array<ArrayBuffer>], { type: blobType(d.mime) });
    }
    this.report(d.key, 1);
    this.keep(d.key, blob);
    return blob;
  }

  private async wholePlain(d: MediaDescriptor): Promise<Uint8Array> {
    const material = keyMaterial(d);
    if (!material) throw new IntegrityError();
    const cache = this.deps.cipherCache;
    let sealed = cache ? await cache.get(d.key).catch(() => null) : null;
    const fromCache = !!sealed;
    if (!sealed) sealed = await this.fetchCipher(d);
    try {
      const plain = await openWhole(await importFileKey(material.key), material.iv, sealed, d.sha256);
      if (!fromCache) await cache?.put(d.key, sealed).catch(() => undefined);
      return plain;
    } catch (error) {
      // A damaged copy is dropped so the next try downloads it again.
      if (fromCache) await cache?.delete(d.key).catch(() => undefined);
      throw error;
    }
  }

  private async fetchCipher(d: MediaDescriptor): Promise<Uint8Array> {
    let url: string;
    try {
      url = (await this.deps.transport.downloadUrl(d.key)).url;
    } catch {
      throw new MediaError("download", DOWNLOAD_FAILED);
    }
    const res = await this.deps.storage.get(url, null);
    if (!res.ok || !res.body) throw new MediaError("download", DOWNLOAD_FAILED);
    const total = Number(res.headers.get("Content-Length")) || 0;
    if (total > MEMORY_CAPACITY + 16) throw new MediaError("download", TOO_LARGE_TO_OPEN);
    const reader = res.body.getReader();
    const parts: Uint8Array[] = [];
    let read = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      read += value.byteLength;
      if (read > MEMORY_CAPACITY + 16) {
        await reader.cancel().catch(() => undefined);
        throw new MediaError("download", TOO_LARGE_TO_OPEN);
      }
      if (total > 0) this.report(d.key, Math.min(1, read / total));
    }
    const out = new Uint8Array(read);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.byteLength;
    }
    return out;
  }

  /** The plaintext of a byte range of a chunked file (see `chunkedStream`). */
  stream(d: MediaDescriptor, options: StreamOptions = {}, first?: string): AsyncGenerator<Uint8Array> {
    return chunkedStream(d, this.fetcher(d, first), options);
  }

  /** The whole plaintext as a stream of blocks, never whole in memory for a chunked file. */
  async *plainStream(d: MediaDescriptor, signal?: AbortSignal): AsyncGenerator<Uint8Array> {
    const format = formatOf(d);
    if (!format) throw new MediaError("download", UPDATE_TO_OPEN);
    const hit = this.cached(d.key);
    if (hit) {
      yield* blobSlices(hit, signal);
      return;
    }
    if (format.kind === "chunked") {
      yield* chunkedStream(d, this.fetcher(d), { signal });
      return;
    }
    yield* blobSlices(await this.download(d), signal);
  }

  /**
   * Copies the plaintext into a sink, checking the total against the descriptor's size; any
   * failure aborts the sink so no partial file is kept. Answers the sink's verdict.
   */
  async save(d: MediaDescriptor, sink: SaveSink, options: { onProgress?: (done: number, total: number) => void; signal?: AbortSignal } = {}): Promise<boolean> {
    const size = d.size ?? 0;
    return copyInto(this.plainStream(d, options.signal), size, sink, options);
  }
}

export async function* blobSlices(blob: Blob, signal?: AbortSignal): AsyncGenerator<Uint8Array> {
  for (let at = 0; at < blob.size; at += SLICE) {
    if (signal?.aborted) throw new MediaError("cancelled", SAVE_STOPPED);
    yield new Uint8Array(await blob.slice(at, Math.min(blob.size, at + SLICE)).arrayBuffer());
  }
}

/** Streams blocks into a sink; the count must come out at exactly `size`. */
export async function copyInto(
  blocks: AsyncGenerator<Uint8Array>,
  size: number,
  sink: SaveSink,
  options: { onProgress?: (done: number, total: number) => void; signal?: AbortSignal } = {},
): Promise<boolean> {
  let done = 0;
  options.onProgress?.(0, size);
  try {
    for await (const block of blocks) {
      if (options.signal?.aborted) throw new MediaError("cancelled", SAVE_STOPPED);
      if (block.byteLength === 0) continue;
      done += block.byteLength;
      if (done > size) throw new MediaError("download", SAVE_INCOMPLETE);
      await sink.write(block);
      options.onProgress?.(done, size);
    }
    if (options.signal?.aborted) throw new MediaError("cancelled", SAVE_STOPPED);
    if (done !== size) throw new MediaError("download", SAVE_INCOMPLETE);
    return await sink.close();
  } catch (error) {
    await sink.abort().catch(() => undefined);
    await blocks.return(undefined).catch(() => undefined);
    if (options.signal?.aborted) throw new MediaError("cancelled", SAVE_STOPPED);
    throw error;
  }
}
