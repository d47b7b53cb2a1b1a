// Reading stored ciphertext: byte ranges from a pre-authorised address (renewed once when it
// expired), and the chunked stream that opens a range of a chunked file window by window, with
// the next window already on its way while one is being opened, so a large file is never whole
// in memory.
import { formatOf, keyMaterial, UPDATE_TO_OPEN, type MediaDescriptor } from "./descriptor";
import { DOWNLOAD_FAILED, MediaError } from "./errors";
import { chunkCount, chunkedDigest, chunkLength, importFileKey, IntegrityError, openChunk, sealedRange, sha256, type ChunkLayout } from "./formats";
import type { StorageClient } from "./transport";

export const BAD_RANGE = "Bad range";
export const DEFAULT_WINDOW = 4;

/** Reads byte ranges of one stored object; the address is asked for once and renewed on 401 or 403. */
export class RangeFetcher {
  private address: Promise<string> | null = null;

  constructor(
    private readonly storage: StorageClient,
    private readonly addressOf: () => Promise<string>,
    first?: string,
  ) {
    if (first) this.address = Promise.resolve(first);
  }

  private url(): Promise<string> {
    this.address ??= this.addressOf().catch((error) => {
      this.address = null;
      throw error;
    });
    return this.address;
  }

  /** The bytes [a, b] exactly; any other answer is a failed download or an integrity failure. */
  async range(a: number, b: number, signal?: AbortSignal): Promise<Uint8Array> {
    for (let attempt = 0; ; attempt++) {
      const res = await this.storage.get(await this.url(), { from: a, to: b }, signal);
      if ((res.status === 401 || res.status === 403) && attempt === 0) {
        await res.body?.cancel().catch(() => undefined);
        this.address = null;
        continue;
      }
      if (res.status !== 206 && res.status !== 200) {
        await res.body?.cancel().catch(() => undefined);
        throw new MediaError("download", DOWNLOAD_FAILED);
      }
      const body = new Uint8Array(await res.arrayBuffer());
      if (res.status === 200) {
        // A server that ignored the range is accepted only when it sent exactly what was asked.
        if (a !== 0 || body.byteLength !== b + 1) throw new MediaError("download", DOWNLOAD_FAILED);
        return body;
      }
      if (body.byteLength !== b - a + 1) throw new IntegrityError();
      return body;
    }
  }
}

export interface ChunkedReader {
  layout: ChunkLayout;
  key: CryptoKey;
  iv: Uint8Array;
}

/** The chunk cipher of a chunked descriptor; an unknown or whole-file format cannot be streamed. */
export async function chunkedReader(d: MediaDescriptor): Promise<ChunkedReader> {
  const format = formatOf(d);
  if (!format || format.kind !== "chunked") throw new MediaError("download", UPDATE_TO_OPEN);
  const material = keyMaterial(d);
  if (!material) throw new IntegrityError();
  return { layout: { size: d.size ?? 0, chunkSize: format.chunkSize }, key: await importFileKey(material.key), iv: material.iv };
}

export interface StreamOptions {
  /** First plaintext byte (default 0). */
  start?: number;
  /** Last plaintext byte, inclusive (default the last byte of the file). */
  end?: number;
  /** Sealed chunks per request (default 4, at least 1). */
  window?: number;
  signal?: AbortSignal;
}

/**
 * The plaintext of bytes start to end of a chunked file, in pieces as they are opened. A read of
 * the whole file also checks the file's digest at the end; a partial range is authenticated per
 * chunk only.
 */
export async function* chunkedStream(d: MediaDescriptor, fetcher: RangeFetcher, options: StreamOptions = {}): AsyncGenerator<Uint8Array> {
  const reader = await chunkedReader(d);
  const { layout } = reader;
  const n = chunkCount(layout);
  const size = layout.size;
  const start = options.start ?? 0;
  const end = options.end ?? size - 1;
  if (size > 0 && (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < 0 || end < start || end >= size)) {
    throw new MediaError("download", BAD_RANGE);
  }
  const first = size === 0 ? 0 : Math.floor(start / layout.chunkSize);
  const last = size === 0 ? 0 : Math.floor(end / layout.chunkSize);
  const whole = size === 0 || (start === 0 && end === size - 1);
  const w = Math.max(1, Math.floor(options.window ?? DEFAULT_WINDOW));
  const digests: Uint8Array[] = [];
  // Stopping the stream, or the caller's signal, aborts the request still out.
  const inner = new AbortController();
  const onAbort = () => inner.abort();
  if (options.signal?.aborted) inner.abort();
  options.signal?.addEventListener("abort", onAbort, { once: true });
  type Window = { a: number; b: number; bytes: Uint8Array };
  const fetchWindow = (a: number): Promise<Window> => {
    const b = Math.min(last, a + w - 1);
    const { from, to } = sealedRange(layout, a, b);
    return fetcher.range(from, to, inner.signal).then((bytes) => ({ a, b, bytes }));
  };
  let pending: Promise<Window> | null = fetchWindow(first);
  // A rejected prefetch that is never awaited must not surface as an unhandled rejection.
  pending.catch(() => undefined);
  try {
    while (pending) {
      const { a, b, bytes }: Window = await pending;
      pending = b < last ? fetchWindow(b + 1) : null;
      pending?.catch(() => undefined);
      let at = 0;
      for (let i = a; i <= b; i++) {
        const sealedLength = chunkLength(layout, i) + 16;
        const sealed = bytes.subarray(at, at + sealedLength);
        at += sealedLength;
        if (whole) digests[i] = await sha256(sealed);
        const plain = await openChunk(reader.key, reader.iv, layout, i, sealed);
        const chunkStart = i * layout.chunkSize;
        const from = Math.max(start, chunkStart) - chunkStart;
        const to = Math.min(end, chunkStart + plain.length - 1) - chunkStart;
        if (to >= from) yield plain.subarray(from, to + 1);
      }
      if (at !== bytes.byteLength) throw new IntegrityError();
    }
    if (whole) {
      if (digests.length !== n || (await chunkedDigest(digests)) !== d.sha256) throw new IntegrityError();
    }
  } finally {
    options.signal?.removeEventListener("abort", onAbort);
    if (pending) inner.abort();
  }
}
