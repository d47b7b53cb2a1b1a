// The two attachment formats. Whole-file: one AES-256-GCM seal of the whole plaintext, its digest
// over the ciphertext. Chunked: independent AES-256-GCM chunks, each bound to its index and to
// whether it is the last, so chunks can be neither reordered nor cut off unnoticed; the digest is
// the SHA-256 of the chunks' own SHA-256 digests, so it can be computed one chunk at a time.
// Pure logic over Web Crypto: no I/O.

export const TAG_BYTES = 16;
export const KEY_BYTES = 32;
export const IV_BYTES = 12;
export const WRITE_CHUNK = 1048576;
export const MIN_CHUNK = 1024;
export const MAX_CHUNK = 16777216;
/** The largest stored object of either format. */
export const MAX_STORED = 2147483648;
/** The largest whole-file plaintext: its ciphertext (plaintext and tag) must fit in 2^31 - 16 + 16. */
export const MAX_WHOLE_PLAIN = MAX_STORED - TAG_BYTES;
const LABEL = new TextEncoder().encode("tovel.media.v2");

export const TOO_LARGE = "Files can be up to 2 GB.";
export const INTEGRITY = "This file did not match what the sender sent, so it was not opened.";

/** A failure of the integrity check: the file is not what the sender sent. */
export class IntegrityError extends Error {
  constructor() {
    super(INTEGRITY);
    this.name = "IntegrityError";
  }
}

/** The plaintext layout of a chunked file. */
export interface ChunkLayout {
  size: number;
  chunkSize: number;
}

export function chunkCount(l: ChunkLayout): number {
  return l.size === 0 ? 1 : Math.ceil(l.size / l.chunkSize);
}

/** Plaintext length of chunk i. */
export function chunkLength(l: ChunkLayout, i: number): number {
  const n = chunkCount(l);
  if (i < 0 || i >= n) throw new IntegrityError();
  return i < n - 1 ? l.chunkSize : l.size - (n - 1) * l.chunkSize;
}

export function storedSize(l: ChunkLayout): number {
  return l.size + TAG_BYTES * chunkCount(l);
}

/** The stored byte range [from, to] (inclusive) of sealed chunks a to b. */
export function sealedRange(l: ChunkLayout, a: number, b: number): { from: number; to: number } {
  const step = l.chunkSize + TAG_BYTES;
  return { from: a * step, to: Math.min(storedSize(l), (b + 1) * step) - 1 };
}

/**
 * Whether a plaintext of `size` bytes fits its format; the one limit every path checks, so a file
 * is refused before it is spooled rather than after. Chunked files may carry 16 bytes a chunk.
 */
export function fitsFormat(size: number, chunked: boolean, chunkSize = WRITE_CHUNK): boolean {
  if (!Number.isSafeInteger(size) || size < 0) return false;
  return chunked ? storedSize({ size, chunkSize }) <= MAX_STORED : size <= MAX_WHOLE_PLAIN;
}

/** The largest file any path accepts: a chunked one at the written chunk length. */
export const MAX_FILE = MAX_STORED - TAG_BYTES * Math.ceil(MAX_STORED / (WRITE_CHUNK + TAG_BYTES));

export function chunkIv(iv: Uint8Array, index: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(IV_BYTES);
  out.set(iv);
  const view = new DataView(out.buffer);
  view.setUint32(8, (view.getUint32(8) ^ index) >>> 0);
  return out;
}

export function chunkAad(index: number, last: boolean): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(LABEL.length + 5);
  out.set(LABEL);
  new DataView(out.buffer).setUint32(LABEL.length, index);
  out[LABEL.length + 4] = last ? 1 : 0;
  return out;
}

export function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(n));
}

export function importFileKey(raw: Uint8Array): Promise<CryptoKey> {
  if (raw.byteLength !== KEY_BYTES) throw new Error("The saved upload key is not valid.");
  return crypto.subtle.importKey("raw", raw as Uint8Array<ArrayBuffer>, "AES-GCM", false, ["encrypt", "decrypt"]);
}

export async function sha256(bytes: Uint8Array | ArrayBuffer): Promise<Uint8Array<ArrayBuffer>> {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as ArrayBuffer));
}

// ---- Whole-file format ----

export async function sealWhole(key: CryptoKey, iv: Uint8Array, plain: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  if (plain.byteLength > MAX_WHOLE_PLAIN) throw new Error(TOO_LARGE);
  return new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: iv as Uint8Array<ArrayBuffer> }, key, plain as Uint8Array<ArrayBuffer>));
}

/** Checks the digest over the ciphertext, then opens it; either failure is an integrity error. */
export async function openWhole(key: CryptoKey, iv: Uint8Array, sealed: Uint8Array, digest: string): Promise<Uint8Array<ArrayBuffer>> {
  if (toBase64(await sha256(sealed)) !== digest) throw new IntegrityError();
  try {
    return new Uint8Array(await crypto.subtle.decrypt({ name: "AES-GCM", iv: iv as Uint8Array<ArrayBuffer> }, key, sealed as Uint8Array<ArrayBuffer>));
  } catch {
    throw new IntegrityError();
  }
}

// ---- Chunked format ----

/** Seals chunk `index` of a file laid out as `layout`. */
export async function sealChunk(key: CryptoKey, iv: Uint8Array, layout: ChunkLayout, index: number, plain: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  if (plain.byteLength !== chunkLength(layout, index)) throw new Error("A piece of this file has the wrong length.");
  const last = index === chunkCount(layout) - 1;
  const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv: chunkIv(iv, index), additionalData: chunkAad(index, last) }, key, plain as Uint8Array<ArrayBuffer>);
  return new Uint8Array(sealed);
}

/** Opens sealed chunk `index`; a wrong length, an index out of range or a failed tag is an integrity error. */
export async function openChunk(key: CryptoKey, iv: Uint8Array, layout: ChunkLayout, index: number, sealed: Uint8Array): Promise<Uint8Array<ArrayBuffer>> {
  const n = chunkCount(layout);
  if (!Number.isInteger(index) || index < 0 || index >= n) throw new IntegrityError();
  if (sealed.byteLength !== chunkLength(layout, index) + TAG_BYTES) throw new IntegrityError();
  try {
    const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: chunkIv(iv, index), additionalData: chunkAad(index, index === n - 1) }, key, sealed as Uint8Array<ArrayBuffer>);
    return new Uint8Array(plain);
  } catch {
    throw new IntegrityError();
  }
}

/** The chunked digest: SHA-256 over the concatenated SHA-256 digests of the sealed chunks. */
export async function chunkedDigest(chunkDigests: readonly Uint8Array[]): Promise<string> {
  const all = new Uint8Array(32 * chunkDigests.length);
  chunkDigests.forEach((d, i) => all.set(d, 32 * i));
  return toBase64(await sha256(all));
}

// ---- Encodings ----

export function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** Decodes standard Base64; null when it is not Base64 or not `length` bytes long. */
export function fromBase64(text: unknown, length?: number): Uint8Array<ArrayBuffer> | null {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 === 1) return null;
  let raw: string;
  try {
    raw = atob(text);
  } catch {
    return null;
  }
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  if (length !== undefined && out.length !== length) return null;
  return out;
}

export function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
