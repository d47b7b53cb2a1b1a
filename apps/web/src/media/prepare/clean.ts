// Picture formats by their first bytes, and the metadata cleaning of each: JPEG in place (see
// jpeg.ts), PNG without its text and time chunks, WebP without its EXIF and XMP chunks, GIF
// without comments and metadata extensions (an animation's loop count stays).
import { cleanJpeg, isJpeg } from "./jpeg";

export type PictureFormat = "jpeg" | "png" | "webp" | "gif" | "avif" | "heic" | "other";

const AVIF_BRANDS = new Set(["avif", "avis"]);
const HEIC_BRANDS = new Set(["heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"]);
const ascii = (b: Uint8Array, at: number, n: number) => String.fromCharCode(...b.subarray(at, at + n));

/** The picture format from the first 64 bytes. */
export function sniff(head: Uint8Array): PictureFormat {
  if (isJpeg(head)) return "jpeg";
  if (head[0] === 137 && ascii(head, 1, 3) === "PNG") return "png";
  if (ascii(head, 0, 4) === "RIFF" && ascii(head, 8, 4) === "WEBP") return "webp";
  if (ascii(head, 0, 4) === "GIF8") return "gif";
  if (head.length >= 16 && ascii(head, 4, 4) === "ftyp") {
    const size = Math.min(64, (head[0]! << 24) | (head[1]! << 16) | (head[2]! << 8) | head[3]!);
    const brands = [ascii(head, 8, 4)];
    for (let at = 16; at + 4 <= Math.min(size, head.length); at += 4) brands.push(ascii(head, at, 4));
    if (brands.some((x) => AVIF_BRANDS.has(x))) return "avif";
    if (brands.some((x) => HEIC_BRANDS.has(x))) return "heic";
  }
  return "other";
}

const PNG_DROP = new Set(["tEXt", "zTXt", "iTXt", "eXIf", "tIME"]);

export function cleanPng(b: Uint8Array): Uint8Array | null {
  const kept: Uint8Array[] = [b.subarray(0, 8)];
  let at = 8;
  while (at + 12 <= b.length) {
    const length = ((b[at]! << 24) | (b[at + 1]! << 16) | (b[at + 2]! << 8) | b[at + 3]!) >>> 0;
    const type = ascii(b, at + 4, 4);
    const end = at + 12 + length;
    if (end > b.length) return null;
    if (!PNG_DROP.has(type)) kept.push(b.subarray(at, end));
    at = end;
    if (type === "IEND") return join(kept);
  }
  return null;
}

export function cleanWebp(b: Uint8Array): Uint8Array | null {
  if (b.length < 12) return null;
  const chunks: Uint8Array[] = [];
  let dropped = false;
  let at = 12;
  while (at + 8 <= b.length) {
    const type = ascii(b, at, 4);
    const length = (b[at + 4]! | (b[at + 5]! << 8) | (b[at + 6]! << 16) | (b[at + 7]! << 24)) >>> 0;
    const end = at + 8 + length + (length & 1);
    if (at + 8 + length > b.length) return null;
    if (type === "EXIF" || type === "XMP ") dropped = true;
    else chunks.push(b.slice(at, Math.min(end, b.length)));
    at = end;
  }
  if (!dropped) return b;
  for (const c of chunks) if (ascii(c, 0, 4) === "VP8X") c[8]! &= ~0x0c; // the EXIF and XMP flags
  const body = join(chunks);
  const out = new Uint8Array(12 + body.length);
  out.set(b.subarray(0, 12));
  new DataView(out.buffer).setUint32(4, 4 + body.length, true);
  out.set(body, 12);
  return out;
}

/** Drops comment extensions and application extensions other than the animation loop. */
export function cleanGif(b: Uint8Array): Uint8Array | null {
  if (b.length < 13) return null;
  const kept: Uint8Array[] = [];
  let at = 13;
  if (b[10]! & 0x80) at += 3 * (1 << ((b[10]! & 7) + 1));
  kept.push(b.subarray(0, at));
  const subBlocks = (from: number) => {
    let p = from;
    while (p < b.length && b[p] !== 0) p += b[p]! + 1;
    return p + 1;
  };
  while (at < b.length) {
    const introducer = b[at];
    if (introducer === 0x3b) {
      kept.push(b.subarray(at, at + 1));
      return join(kept);
    }
    if (introducer === 0x21) {
      const label = b[at + 1];
      const end = subBlocks(at + 2);
      const loop = label === 0xff && ascii(b, at + 3, 11) === "NETSCAPE2.0";
      if (label !== 0xfe && (label !== 0xff || loop)) kept.push(b.subarray(at, end));
      at = end;
      continue;
    }
    if (introducer === 0x2c) {
      let p = at + 10;
      if (b[at + 9]! & 0x80) p += 3 * (1 << ((b[at + 9]! & 7) + 1));
      const end = subBlocks(p + 1);
      kept.push(b.subarray(at, end));
      at = end;
      continue;
    }
    return null;
  }
  return null;
}

/** The picture without its metadata, or null when it cannot be cleaned in its own format. */
export function cleanPicture(b: Uint8Array, format: PictureFormat = sniff(b.subarray(0, 64))): Uint8Array | null {
  switch (format) {
    case "jpeg":
      return cleanJpeg(b);
    case "png":
      return cleanPng(b);
    case "webp":
      return cleanWebp(b);
    case "gif":
      return cleanGif(b);
    default:
      return null;
  }
}

function join(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/**
 * Whether a picture has transparency and whether it moves, from its headers: PNG by its colour
 * type or a `tRNS` chunk, and an `acTL` chunk for animation; WebP by the VP8X flags, or the
 * lossless header's alpha bit; GIF always counts as both. A smaller copy keeps transparency and
 * never flattens an animation.
 */
export function pictureTraits(b: Uint8Array, format: PictureFormat): { alpha: boolean; animated: boolean } {
  if (format === "gif") return { alpha: true, animated: true };
  if (format === "png") {
    let alpha = b[25] === 4 || b[25] === 6;
    let animated = false;
    let at = 8;
    while (at + 12 <= b.length) {
      const length = ((b[at]! << 24) | (b[at + 1]! << 16) | (b[at + 2]! << 8) | b[at + 3]!) >>> 0;
      const type = ascii(b, at + 4, 4);
      if (type === "tRNS") alpha = true;
      if (type === "acTL") animated = true;
      if (type === "IDAT" || type === "IEND") break;
      at += 12 + length;
    }
    return { alpha, animated };
  }
  if (format === "webp") {
    const first = ascii(b, 12, 4);
    if (first === "VP8X") return { alpha: (b[20]! & 0x10) !== 0, animated: (b[20]! & 0x02) !== 0 };
    // The lossless header: signature byte 0x2f, then 28 bits of size; the next bit is alpha.
    if (first === "VP8L") return { alpha: (b[24]! & 0x10) !== 0, animated: false };
    return { alpha: false, animated: false };
  }
  return { alpha: false, animated: false };
}
