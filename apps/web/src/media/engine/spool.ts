// The sealed spool: files waiting to upload are kept on the device encrypted, never in plain.
// Each file is cut into 1 MiB chunks sealed with AES-256-GCM under a key derived from the user's
// local-storage key, each chunk bound to the file's id, its index and whether it is the last;
// eight sealed chunks make one piece stored under "{id}-s{n}", and a manifest under "{id}-s"
// says how to read them back.
import type { SpooledFile, UploadSpool } from "../../platform/types";
import { fromBase64, randomBytes, toBase64 } from "./formats";

export const SPOOL_CHUNK = 1048576;
export const CHUNKS_PER_PIECE = 8;
const TAG = 16;
const utf8 = new TextEncoder();

interface Manifest {
  v: 1;
  size: number;
  nonce: string;
  chunk: number;
  per_piece: number;
  pieces: number;
}

const manifestId = (id: string) => `${id}-s`;
const pieceId = (id: string, n: number) => `${id}-s${n}`;
const SUFFIX = /-s\d*$/;

function iv(nonce: Uint8Array, index: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(12);
  out.set(nonce);
  new DataView(out.buffer).setUint32(8, index);
  return out;
}

// The index is written as decimal text, like the other parts of this label.
const aad = (id: string, index: number, last: boolean) => utf8.encode(`tovel.spool\n${id}\n${index}\n${last ? "1" : "0"}`);

function validManifest(v: unknown): v is Manifest {
  if (!v || typeof v !== "object") return false;
  const m = v as Record<string, unknown>;
  const safe = (x: unknown): x is number => typeof x === "number" && Number.isSafeInteger(x) && x >= 0;
  return m.v === 1 && safe(m.size) && safe(m.chunk) && m.chunk > 0 && safe(m.per_piece) && m.per_piece > 0 && safe(m.pieces) && fromBase64(m.nonce, 8) !== null;
}

export class SealedSpool {
  private constructor(
    private readonly inner: UploadSpool,
    private readonly key: CryptoKey,
  ) {}

  /** The spool key: HKDF-SHA-256 of the local-storage key with the purpose "spool". */
  static async create(inner: UploadSpool, pickleKey: Uint8Array): Promise<SealedSpool> {
    const base = await crypto.subtle.importKey("raw", pickleKey as Uint8Array<ArrayBuffer>, "HKDF", false, ["deriveKey"]);
    const key = await crypto.subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: utf8.encode("tovel.local.spool.v1") },
      base,
      { name: "AES-GCM", length: 256 },
      false,
      ["encrypt", "decrypt"],
    );
    return new SealedSpool(inner, key);
  }

  /** Seals and stores a file; false (with nothing left behind) when any write failed. */
  async put(id: string, file: Blob, signal?: AbortSignal): Promise<boolean> {
    await this.delete(id).catch(() => undefined);
    const nonce = randomBytes(8);
    const count = Math.max(1, Math.ceil(file.size / SPOOL_CHUNK));
    const pieces = Math.ceil(count / CHUNKS_PER_PIECE);
    try {
      for (let p = 0; p < pieces; p++) {
        if (signal?.aborted) throw new Error("cancelled");
        const sealed: Uint8Array[] = [];
        for (let i = p * CHUNKS_PER_PIECE; i < Math.min(count, (p + 1) * CHUNKS_PER_PIECE); i++) {
          const plain = new Uint8Array(await file.slice(i * SPOOL_CHUNK, Math.min(file.size, (i + 1) * SPOOL_CHUNK)).arrayBuffer());
          const data = await crypto.subtle.encrypt({ name: "AES-GCM", iv: iv(nonce, i), additionalData: aad(id, i, i === count - 1) }, this.key, plain);
          sealed.push(new Uint8Array(data));
        }
        if (!(await this.inner.put(pieceId(id, p), new Blob(sealed as Uint8Array<ArrayBuffer>[])))) throw new Error("write failed");
      }
      const manifest: Manifest = { v: 1, size: file.size, nonce: toBase64(nonce), chunk: SPOOL_CHUNK, per_piece: CHUNKS_PER_PIECE, pieces };
      if (!(await this.inner.put(manifestId(id), new Blob([JSON.stringify(manifest)], { type: "application/json" })))) throw new Error("write failed");
      return true;
    } catch {
      await this.delete(id).catch(() => undefined);
      return false;
    }
  }

  /** A reader of a stored file, or null when it is not here. */
  async open(id: string): Promise<SpooledFile | null> {
    const stored = await this.inner.open(manifestId(id));
    if (!stored) return this.openOlder(id);
    let manifest: unknown;
    try {
      manifest = JSON.parse(new TextDecoder().decode(await stored.read(0, stored.size)));
    } catch {
      return null;
    }
    if (!validManifest(manifest)) return null;
    return this.reader(id, manifest);
  }

  /** A plain copy from an older layout is sealed on the spot; when sealing fails it is used as it is. */
  private async openOlder(id: string): Promise<SpooledFile | null> {
    const plain = await this.inner.open(id);
    if (!plain) return null;
    const bytes = await plain.read(0, plain.size);
    if (await this.put(id, new Blob([bytes as Uint8Array<ArrayBuffer>]))) {
      await this.inner.delete(id).catch(() => undefined);
      return this.open(id);
    }
    return plain;
  }

  private reader(id: string, m: Manifest): SpooledFile {
    const nonce = fromBase64(m.nonce, 8)!;
    const count = Math.max(1, Math.ceil(m.size / m.chunk));
    let last: { index: number; plain: Uint8Array } | null = null;
    // Reads go forward, so the piece opened last is usually the one needed next.
    let opened: { piece: number; file: SpooledFile } | null = null;
    const chunk = async (i: number): Promise<Uint8Array> => {
      if (last?.index === i) return last.plain;
      const piece = Math.floor(i / m.per_piece);
      if (opened?.piece !== piece) {
        const file = await this.inner.open(pieceId(id, piece));
        if (!file) throw new Error("This file is no longer on this device.");
        opened = { piece, file };
      }
      const stored = opened.file;
      const first = piece * m.per_piece;
      let at = 0;
      for (let j = first; j < i; j++) at += Math.min(m.chunk, m.size - j * m.chunk) + TAG;
      const length = (i < count - 1 ? m.chunk : m.size - (count - 1) * m.chunk) + TAG;
      if (stored.size < at + length) throw new Error("This file is shorter than expected.");
      const sealed = await stored.read(at, at + length);
      const plain = new Uint8Array(
        await crypto.subtle.decrypt({ name: "AES-GCM", iv: iv(nonce, i), additionalData: aad(id, i, i === count - 1) }, this.key, sealed as Uint8Array<ArrayBuffer>),
      );
      last = { index: i, plain };
      return plain;
    };
    return {
      size: m.size,
      async read(start, end) {
        if (start < 0 || end > m.size || end < start) throw new Error("This file is shorter than expected.");
        const out = new Uint8Array(end - start);
        for (let at = start; at < end; ) {
          const i = Math.floor(at / m.chunk);
          const plain = await chunk(i);
          const from = at - i * m.chunk;
          const n = Math.min(plain.length - from, end - at);
          out.set(plain.subarray(from, from + n), at - start);
          at += n;
        }
        return out;
      },
    };
  }

  async delete(id: string): Promise<void> {
    const ids = await this.inner.ids();
    const mine = ids.filter((x) => x === id || (x.startsWith(id + "-s") && SUFFIX.test(x) && x.slice(0, x.lastIndexOf("-s")) === id));
    for (const x of mine) await this.inner.delete(x);
  }

  /** The ids of stored files, each once, without the piece suffix. */
  async ids(): Promise<string[]> {
    return [...new Set((await this.inner.ids()).map((x) => x.replace(SUFFIX, "")))];
  }
}
