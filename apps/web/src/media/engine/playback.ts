// Where a media element plays an attachment from: the desktop host's media stream server or the
// browser's media service worker for a chunked file (decrypted range by range as the player asks,
// so seeking works before the whole file arrived), else a decrypted copy in memory.
import type { MediaStreamHost, MediaWorkerHost } from "../../platform/types";
import type { MediaCache } from "./cache";
import { formatOf, type MediaDescriptor } from "./descriptor";
import { toHex } from "./formats";

export const REFRESH_MS = 2400000;

export interface PlaybackSource {
  url: string;
  mode: "stream" | "blob";
  release(): void;
}

export interface PlaybackDeps {
  cache: MediaCache;
  freshUrl(key: string): Promise<string>;
  streams?: MediaStreamHost;
  worker?: MediaWorkerHost;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  objectUrl(blob: Blob): { url: string; revoke(): void };
}

export const streamId = () => toHex(crypto.getRandomValues(new Uint8Array(16)));

async function viaHost(d: MediaDescriptor, chunkSize: number, deps: PlaybackDeps, streams: MediaStreamHost): Promise<PlaybackSource> {
  const id = await streams.open({ url: await deps.freshUrl(d.key), fileKey: d.file_key, iv: d.iv, size: d.size ?? 0, chunkSize, mime: d.mime ?? "" });
  const url = await streams.address(id);
  // Storage addresses expire; the host gets a fresh one well before that while the player is open.
  let timer: unknown = null;
  const refresh = () => {
    timer = deps.setTimer(async () => {
      try {
        await streams.update(id, await deps.freshUrl(d.key));
      } catch {
        // The next refresh tries again.
      }
      refresh();
    }, REFRESH_MS);
  };
  refresh();
  return {
    url,
    mode: "stream",
    release() {
      if (timer !== null) deps.clearTimer(timer);
      void streams.close(id).catch(() => undefined);
    },
  };
}

async function viaWorker(d: MediaDescriptor, chunkSize: number, deps: PlaybackDeps, worker: MediaWorkerHost): Promise<PlaybackSource | null> {
  if (!worker.controlled()) return null;
  const id = streamId();
  const entry = { key: d.key, url: await deps.freshUrl(d.key), file_key: d.file_key, iv: d.iv, size: d.size ?? 0, chunk_size: chunkSize, mime: d.mime ?? "", sha256: d.sha256, version: d.version ?? 1 };
  if (!(await worker.register(id, entry))) {
    worker.unregister(id);
    return null;
  }
  return { url: `/__media/${id}`, mode: "stream", release: () => worker.unregister(id) };
}

/** The playback source; any failure of a streamed path falls back to a decrypted copy in memory. */
export async function playbackSource(d: MediaDescriptor, deps: PlaybackDeps, onProgress?: (f: number) => void): Promise<PlaybackSource> {
  const format = formatOf(d);
  if (format?.kind === "chunked") {
    try {
      if (deps.streams) return await viaHost(d, format.chunkSize, deps, deps.streams);
      if (deps.worker) {
        const source = await viaWorker(d, format.chunkSize, deps, deps.worker);
        if (source) return source;
      }
    } catch {
      // Fall through to the copy in memory.
    }
  }
  const blob = await deps.cache.download(d, onProgress);
  const { url, revoke } = deps.objectUrl(blob);
  return { url, mode: "blob", release: revoke };
}
