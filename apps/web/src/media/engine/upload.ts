// The three upload paths of one file: a single PUT (small files), the whole-file format sent in
// parts (medium files), and the chunked format sent in parts (videos and large files). Multipart
// uploads save their state before the first byte leaves, so a restart resumes from the parts the
// service already holds, with the same key and IV over the same (spooled, unchanging) bytes.
import { ApiError } from "../../api/errors";
import type { MediaDescriptor } from "./descriptor";
import {
  BAD_SAVED_KEY, CANCELLED, CHANGED, EXPIRED, MediaError, NO_ADDRESS, PARTS_MISSING, SPLIT_DIFFERENTLY, TOO_SLOW,
} from "./errors";
import {
  chunkCount, chunkedDigest, fitsFormat, fromBase64, importFileKey, IV_BYTES, KEY_BYTES, randomBytes, sealChunk, sealWhole,
  sha256, storedSize, TAG_BYTES, toBase64, toHex, TOO_LARGE, WRITE_CHUNK,
} from "./formats";
import { RequestProgress } from "./progress";
import type { MediaTransport, StorageClient } from "./transport";

export const SINGLE_LIMIT = 5242880;
export const WHOLE_LIMIT = 16777216;
export const WHOLE_PART = 5242880;
export const CHUNKS_PER_PART = 8;
export const SLOW_MS = 20000;
const ATTEMPTS = 4;
const URL_BATCH = 20;

export type MediaKind = "photo" | "video" | "file" | "voice";
export type UploadPath = "single" | "whole" | "chunked";

/** The bytes to send: the picked file in memory, or its sealed copy on the device. */
export interface FileSource {
  size: number;
  read(start: number, end: number): Promise<Uint8Array>;
}

/** What an open multipart upload needs to resume. */
export interface MultipartState {
  key: string;
  file_key: string;
  iv: string;
  chunk_size: number;
  chunks_per_part: number;
  size: number;
  plain_sha256: string;
  whole?: { part_size: number };
}

export interface UploadJob {
  chatId: string;
  kind: MediaKind;
  /** Descriptor facts from the preparer (mime, name, sizes, pictures...). */
  meta: Partial<MediaDescriptor>;
  purpose?: string;
  file: FileSource;
  saved: MultipartState | null;
  save(state: MultipartState | null): Promise<void>;
  progress(fraction: number): void;
  retrying(on: boolean): void;
  signal: AbortSignal;
}

export interface UploadDeps {
  transport: MediaTransport;
  storage: StorageClient;
  now(): number;
  sleep(ms: number, signal: AbortSignal): Promise<void>;
  /** The learned upload rate, shared by all single requests of a run. */
  rate: RequestProgress;
}

export function choosePath(kind: MediaKind, size: number, saved: MultipartState | null): UploadPath {
  if (saved) return saved.whole ? "whole" : "chunked";
  if (kind === "video" || size >= WHOLE_LIMIT) return "chunked";
  return size >= SINGLE_LIMIT ? "whole" : "single";
}

function checkCancelled(signal: AbortSignal): void {
  if (signal.aborted) throw new MediaError("cancelled", CANCELLED);
}

/**
 * The plaintext's digest, read 1 MiB at a time: the SHA-256 of the SHA-256 digests of its 1 MiB
 * pieces, in hex. Web Crypto hashes only whole buffers, and this keeps the file out of memory.
 */
export async function plainDigest(file: FileSource, signal: AbortSignal): Promise<string> {
  const digests: Uint8Array[] = [];
  for (let at = 0; at < file.size || digests.length === 0; at += WRITE_CHUNK) {
    checkCancelled(signal);
    digests.push(await sha256(await file.read(at, Math.min(file.size, at + WRITE_CHUNK))));
  }
  const all = new Uint8Array(32 * digests.length);
  digests.forEach((d, i) => all.set(d, 32 * i));
  return toHex(await sha256(all));
}

export async function runUpload(deps: UploadDeps, job: UploadJob): Promise<MediaDescriptor> {
  const path = choosePath(job.kind, job.file.size, job.saved);
  if (!fitsFormat(job.file.size, path === "chunked")) throw new MediaError("too_large", TOO_LARGE);
  if (path === "single") return single(deps, job);
  return multipart(deps, job, path === "whole");
}

/** A status that the caller of the single PUT sees as standing: an answer, or a cancellation. */
const stands = (e: unknown) => e instanceof MediaError && (e.kind === "status" || e.kind === "cancelled");

async function single(deps: UploadDeps, job: UploadJob): Promise<MediaDescriptor> {
  checkCancelled(job.signal);
  const plain = await job.file.read(0, job.file.size);
  const rawKey = randomBytes(KEY_BYTES);
  const iv = randomBytes(IV_BYTES);
  const sealed = await sealWhole(await importFileKey(rawKey), iv, plain);
  const digest = toBase64(await sha256(sealed));
  checkCancelled(job.signal);
  const slot = await deps.transport.uploadSlot({ chat_id: job.chatId, size: sealed.byteLength, ...(job.purpose ? { purpose: job.purpose } : {}) });
  for (let attempt = 0; ; attempt++) {
    const started = deps.now();
    const estimate = deps.rate.start(sealed.byteLength, job.progress);
    try {
      await deps.storage.put(slot.url, sealed, { contentType: "application/octet-stream", onProgress: (sent) => estimate.seen(sent), signal: job.signal });
      estimate.finish();
      break;
    } catch (error) {
      estimate.fail();
      if (stands(error) || deps.now() - started < SLOW_MS) throw error;
      if (attempt === 1) throw new MediaError("slow", TOO_SLOW);
      job.progress(0);
    }
  }
  return { ...job.meta, key: slot.key, file_key: toBase64(rawKey), iv: toBase64(iv), sha256: digest, mime: job.meta.mime ?? "application/octet-stream", size: job.file.size };
}

interface Plan {
  total: number;
  partSize: number;
  parts: number;
  body(part: number): Promise<Uint8Array>;
}

async function multipart(deps: UploadDeps, job: UploadJob, whole: boolean): Promise<MediaDescriptor> {
  const { transport } = deps;
  const size = job.file.size;
  const plainSha = await plainDigest(job.file, job.signal);
  if (job.saved && (job.saved.size !== size || job.saved.plain_sha256 !== plainSha)) {
    await transport.abort(job.saved.key).catch(() => undefined);
    throw new MediaError("changed", CHANGED);
  }
  let rawKey: Uint8Array<ArrayBuffer>;
  let iv: Uint8Array<ArrayBuffer>;
  if (job.saved) {
    const k = fromBase64(job.saved.file_key, KEY_BYTES);
    const v = fromBase64(job.saved.iv, IV_BYTES);
    if (!k || !v) throw new MediaError("bad_key", BAD_SAVED_KEY);
    [rawKey, iv] = [k, v];
  } else {
    [rawKey, iv] = [randomBytes(KEY_BYTES), randomBytes(IV_BYTES)];
  }
  const key = await importFileKey(rawKey);
  const chunkDigests: Uint8Array[] = [];
  let plan: Plan;
  let sealedWhole: Uint8Array | null = null;
  if (whole) {
    checkCancelled(job.signal);
    sealedWhole = await sealWhole(key, iv, await job.file.read(0, size));
    const all = sealedWhole;
    plan = { total: all.byteLength, partSize: WHOLE_PART, parts: Math.max(1, Math.ceil(all.byteLength / WHOLE_PART)), body: async (p) => all.subarray((p - 1) * WHOLE_PART, p * WHOLE_PART) };
  } else {
    const layout = { size, chunkSize: WRITE_CHUNK };
    const n = chunkCount(layout);
    plan = {
      total: storedSize(layout),
      partSize: CHUNKS_PER_PART * (WRITE_CHUNK + TAG_BYTES),
      parts: Math.ceil(n / CHUNKS_PER_PART),
      async body(p) {
        const sealed: Uint8Array[] = [];
        for (let i = (p - 1) * CHUNKS_PER_PART; i < Math.min(n, p * CHUNKS_PER_PART); i++) {
          checkCancelled(job.signal);
          const chunk = await sealChunk(key, iv, layout, i, await job.file.read(i * WRITE_CHUNK, Math.min(size, (i + 1) * WRITE_CHUNK)));
          chunkDigests[i] = await sha256(chunk);
          sealed.push(chunk);
        }
        const out = new Uint8Array(sealed.reduce((s, c) => s + c.byteLength, 0));
        let at = 0;
        for (const c of sealed) {
          out.set(c, at);
          at += c.byteLength;
        }
        return out;
      },
    };
  }

  // Open the upload: resume the saved one, or start one and save its state before sending.
  let storageKey: string;
  let stored: Set<number>;
  if (job.saved) {
    storageKey = job.saved.key;
    stored = await listStored(transport, storageKey);
  } else {
    checkCancelled(job.signal);
    const started = await transport.startMultipart({ chat_id: job.chatId, size: plan.total, part_size: plan.partSize, ...(job.purpose ? { purpose: job.purpose } : {}) });
    if (started.parts !== plan.parts || started.part_size !== plan.partSize) throw new MediaError("split", SPLIT_DIFFERENTLY);
    storageKey = started.key;
    stored = new Set();
    await job.save({
      key: storageKey,
      file_key: toBase64(rawKey),
      iv: toBase64(iv),
      chunk_size: whole ? 0 : WRITE_CHUNK,
      chunks_per_part: whole ? 0 : CHUNKS_PER_PART,
      size,
      plain_sha256: plainSha,
      ...(whole ? { whole: { part_size: WHOLE_PART } } : {}),
    });
  }

  const transfer = new PartTransfer(deps, job, storageKey, plan, stored, whole ? 1 : 2);
  await transfer.run();
  for (let completions = 0; ; completions++) {
    checkCancelled(job.signal);
    try {
      await transport.complete(storageKey, whole);
      break;
    } catch (error) {
      const status = error instanceof ApiError ? error.status : null;
      if (status === 404) throw new MediaError("expired", EXPIRED);
      if (status !== 409) throw error;
      if (completions > 0) throw new MediaError("parts_missing", PARTS_MISSING);
      let nowStored: Set<number>;
      try {
        nowStored = await listStored(transport, storageKey);
      } catch (listError) {
        if (listError instanceof MediaError && listError.kind === "expired") break;
        throw listError;
      }
      transfer.resume(nowStored);
      await transfer.run();
    }
  }
  job.progress(1);
  const base = { ...job.meta, key: storageKey, file_key: toBase64(rawKey), iv: toBase64(iv), mime: job.meta.mime ?? "application/octet-stream", size };
  if (whole) return { ...base, sha256: toBase64(await sha256(sealedWhole!)) };
  // Parts skipped as stored were still sealed for their digests; any missing one is sealed now.
  const layout = { size, chunkSize: WRITE_CHUNK };
  for (let i = 0; i < chunkCount(layout); i++) {
    if (!chunkDigests[i]) {
      checkCancelled(job.signal);
      chunkDigests[i] = await sha256(await sealChunk(key, iv, layout, i, await job.file.read(i * WRITE_CHUNK, Math.min(size, (i + 1) * WRITE_CHUNK))));
    }
  }
  const version = job.meta.version === 3 ? 3 : 2;
  return { ...base, sha256: await chunkedDigest(chunkDigests), version, chunk_size: WRITE_CHUNK };
}

async function listStored(transport: MediaTransport, key: string): Promise<Set<number>> {
  try {
    return new Set((await transport.storedParts(key)).parts.map((p) => p.part));
  } catch (error) {
    const status = error instanceof ApiError ? error.status : null;
    if (status === 404 || status === 409) throw new MediaError("expired", EXPIRED);
    throw error;
  }
}

/** Sends the parts with a fixed number of workers, each taking the next part in order. */
class PartTransfer {
  private next = 1;
  private readonly sent = new Map<number, number>();
  private addresses = new Map<number, string>();
  private lastReported = -1;

  constructor(
    private readonly deps: UploadDeps,
    private readonly job: UploadJob,
    private readonly key: string,
    private readonly plan: Plan,
    private stored: Set<number>,
    private readonly workers: number,
  ) {}

  resume(stored: Set<number>): void {
    this.stored = stored;
    this.next = 1;
    this.sent.clear();
    this.addresses = new Map();
    this.report();
  }

  async run(): Promise<void> {
    this.next = 1;
    this.report();
    const count = Math.min(this.workers, this.plan.parts);
    await Promise.all(Array.from({ length: count }, () => this.worker()));
  }

  private partBytes(part: number): number {
    return Math.min(this.plan.partSize, this.plan.total - (part - 1) * this.plan.partSize);
  }

  private report(): void {
    let done = 0;
    for (let p = 1; p <= this.plan.parts; p++) done += this.stored.has(p) ? this.partBytes(p) : (this.sent.get(p) ?? 0);
    const fraction = this.plan.total ? done / this.plan.total : 1;
    if (fraction !== this.lastReported) {
      this.lastReported = fraction;
      this.job.progress(fraction);
    }
  }

  private async worker(): Promise<void> {
    while (this.next <= this.plan.parts) {
      const part = this.next++;
      await this.sendPart(part);
    }
  }

  private async address(part: number, fresh: boolean): Promise<string> {
    if (!fresh) {
      const cached = this.addresses.get(part);
      if (cached) return cached;
    }
    const wanted: number[] = [];
    for (let p = part; p <= this.plan.parts && wanted.length < URL_BATCH; p++) if (!this.stored.has(p)) wanted.push(p);
    const { urls } = await this.deps.transport.partUrls(this.key, wanted);
    for (const p of wanted) if (typeof urls?.[String(p)] === "string") this.addresses.set(p, urls[String(p)]!);
    const url = this.addresses.get(part);
    if (!url) throw new MediaError("no_address", NO_ADDRESS);
    return url;
  }

  private async sendPart(part: number): Promise<void> {
    const { deps, job } = this;
    checkCancelled(job.signal);
    const body = await this.plan.body(part);
    if (this.stored.has(part)) return;
    let slow = 0;
    for (let attempt = 0; attempt < ATTEMPTS; attempt++) {
      checkCancelled(job.signal);
      const started = deps.now();
      try {
        const url = await this.address(part, attempt > 0);
        await deps.storage.put(url, body, {
          signal: job.signal,
          onProgress: (n) => {
            this.sent.set(part, Math.min(n, body.byteLength));
            this.report();
          },
        });
        this.stored.add(part);
        this.report();
        return;
      } catch (error) {
        if (error instanceof MediaError && (error.kind === "cancelled" || error.kind === "no_address")) throw error;
        if (error instanceof ApiError && error.status < 500) throw error.status === 404 ? new MediaError("expired", EXPIRED) : error;
        this.sent.set(part, 0);
        this.report();
        const expiredAddress = error instanceof MediaError && error.kind === "status" && (error.status === 403 || error.status === 401);
        if (!expiredAddress && deps.now() - started >= SLOW_MS && ++slow >= 2) throw new MediaError("slow", TOO_SLOW);
        if (attempt === ATTEMPTS - 1) throw error;
        job.retrying(true);
        try {
          await deps.sleep(Math.min(8000, 500 * 2 ** attempt), job.signal);
        } finally {
          job.retrying(false);
        }
      }
    }
  }
}
