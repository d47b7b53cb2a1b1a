// The media descriptor: what a media message carries about its attachment (where the ciphertext
// is stored, its key, IV and digest, and the plaintext facts). Required members decide whether the
// message is a media message at all; an optional member that fails its rule is dropped. A chunk
// length or size the format cannot hold is dropped too, so such a file reads as one this version
// cannot open instead of dividing by zero or asking for millions of tiny chunks.
import { fromBase64, IV_BYTES, KEY_BYTES, MAX_CHUNK, MAX_STORED, MIN_CHUNK, storedSize, TAG_BYTES } from "./formats";

export interface DocFacts {
  kind: "pdf" | "docx" | "pptx";
  pages?: number;
  title?: string;
}

export interface MediaDescriptor {
  key: string;
  file_key: string;
  iv: string;
  sha256: string;
  mime?: string;
  size?: number;
  name?: string;
  width?: number;
  height?: number;
  duration?: number;
  waveform?: number[];
  thumbnail?: string;
  placeholder?: string;
  note?: true;
  version?: number;
  chunk_size?: number;
  doc?: DocFacts;
}

export const UPDATE_TO_OPEN = "Update Tovel to open this file.";
export const PICTURE_LIMIT = 524288;
const PICTURE_RE = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/]*={0,2}$/;
const KEY_LIMIT = 512;
const NAME_LIMIT = 1024;
const WAVEFORM_LIMIT = 256;

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isStr = (v: unknown): v is string => typeof v === "string";
const nonNegative = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;
const isInt = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

/** A small picture as a data URL of an allowed type, within the size limit. */
export function validPicture(v: unknown): v is string {
  return isStr(v) && v.length <= PICTURE_LIMIT && PICTURE_RE.test(v);
}

function docFacts(v: unknown): DocFacts | undefined {
  if (!isObj(v) || (v.kind !== "pdf" && v.kind !== "docx" && v.kind !== "pptx")) return undefined;
  const out: DocFacts = { kind: v.kind };
  if (isInt(v.pages) && v.pages >= 0 && v.pages <= 100000) out.pages = v.pages;
  if (isStr(v.title)) out.title = v.title.slice(0, 300);
  return out;
}

/** Validates a descriptor; null when a required member is missing. */
export function validateDescriptor(v: unknown): MediaDescriptor | null {
  if (!isObj(v)) return null;
  const { key, file_key, iv, sha256 } = v;
  if (!isStr(key) || !key || key.length > KEY_LIMIT || !isStr(file_key) || !isStr(iv) || !isStr(sha256)) return null;
  const out: MediaDescriptor = { key, file_key, iv, sha256 };
  if (isStr(v.mime) && v.mime.length <= 255) out.mime = v.mime;
  if (isInt(v.size) && v.size >= 0 && v.size <= MAX_STORED) out.size = v.size;
  if (isStr(v.name)) out.name = v.name.slice(0, NAME_LIMIT);
  if (nonNegative(v.width)) out.width = v.width;
  if (nonNegative(v.height)) out.height = v.height;
  if (nonNegative(v.duration)) out.duration = Math.round(v.duration * 10) / 10;
  if (Array.isArray(v.waveform) && v.waveform.length > 0 && v.waveform.length <= WAVEFORM_LIMIT && v.waveform.every(nonNegative)) out.waveform = [...v.waveform];
  if (validPicture(v.thumbnail)) out.thumbnail = v.thumbnail;
  if (validPicture(v.placeholder)) out.placeholder = v.placeholder;
  if (v.note === true) out.note = true;
  if (isInt(v.version) && v.version >= 1) out.version = v.version;
  if (isInt(v.chunk_size) && v.chunk_size >= MIN_CHUNK && v.chunk_size <= MAX_CHUNK) {
    // A chunk length whose layout cannot hold the stated size is as good as none.
    if (storedSize({ size: out.size ?? 0, chunkSize: v.chunk_size }) <= MAX_STORED) out.chunk_size = v.chunk_size;
  }
  const doc = docFacts(v.doc);
  if (doc) out.doc = doc;
  return out;
}

export type Format = { kind: "whole" } | { kind: "chunked"; chunkSize: number };

/**
 * The format a reader uses for a descriptor, or null when this version cannot open it: an unknown
 * version, or a chunked version without a usable chunk length.
 */
export function formatOf(d: MediaDescriptor): Format | null {
  const version = d.version ?? 1;
  if (version === 1) return { kind: "whole" };
  if (version === 2) return d.chunk_size ? { kind: "chunked", chunkSize: d.chunk_size } : null;
  if (version === 3) return d.chunk_size ? { kind: "chunked", chunkSize: d.chunk_size } : { kind: "whole" };
  return null;
}

/** The decoded key and IV, or null when either has the wrong length (the file cannot match). */
export function keyMaterial(d: MediaDescriptor): { key: Uint8Array<ArrayBuffer>; iv: Uint8Array<ArrayBuffer> } | null {
  const key = fromBase64(d.file_key, KEY_BYTES);
  const iv = fromBase64(d.iv, IV_BYTES);
  return key && iv ? { key, iv } : null;
}

/** The ciphertext length a descriptor promises. */
export function expectedStoredSize(d: MediaDescriptor): number | null {
  const format = formatOf(d);
  if (!format) return null;
  const size = d.size ?? 0;
  return format.kind === "whole" ? size + TAG_BYTES : storedSize({ size, chunkSize: format.chunkSize });
}

/** The media type to give a decrypted blob: a known picture type, a well-formed audio or video type, else bytes. */
export function blobType(mime: string | undefined): string {
  const full = (mime ?? "").trim().toLowerCase();
  const base = full.split(";")[0]!.trim();
  const pictures = ["image/jpeg", "image/png", "image/gif", "image/webp", "image/avif", "image/heic", "image/heif", "image/bmp", "application/pdf"];
  if (pictures.includes(base)) return base;
  const m = /^(audio|video)\/([a-z0-9][a-z0-9.+-]{0,63})$/.exec(base);
  if (!m) return "application/octet-stream";
  const codecs = /;\s*codecs=("?)([A-Za-z0-9., -]{1,64})\1\s*$/.exec(full);
  return codecs ? full : base;
}
