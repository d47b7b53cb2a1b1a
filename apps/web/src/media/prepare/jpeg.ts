// Cleaning JPEG files of where they were taken: each APP1 segment's EXIF loses its GPS data and
// camera identity, XMP packets lose their GPS properties, images concatenated after the first are
// cleaned the same way, and bytes after the last image (an embedded motion clip) are cut off.
// All changes are same-length patches on a copy; the orientation is read on the way.
import { blankXmpGps, cleanTiff, findTiff } from "./exif";

const XMP_IDS = ["http://ns.adobe.com/xap/1.0/\0", "http://ns.adobe.com/xmp/extension/\0"];
const MOTION = /(<|\s)([A-Za-z][\w.-]*:[\w.-]*(?:MotionPhoto|MicroVideo)[\w.-]*)(?=[\s=>/])/g;

export interface JpegFacts {
  orientation: number;
}

const startsWith = (b: Uint8Array, at: number, text: string) => {
  for (let i = 0; i < text.length; i++) if (b[at + i] !== text.charCodeAt(i)) return false;
  return true;
};

export const isJpeg = (b: Uint8Array) => b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff;

/** Reads the orientation (EXIF tag 274, 1 to 8) without changing anything; 1 when absent. */
export function jpegOrientation(b: Uint8Array): number {
  let found = 1;
  walk(b, 0, (at, length) => {
    if (!startsWith(b, at, "Exif\0\0")) return;
    const tiff = at + 6;
    const little = b[tiff] === 0x49;
    const u16 = (p: number) => (little ? b[p]! | (b[p + 1]! << 8) : (b[p]! << 8) | b[p + 1]!);
    const u32 = (p: number) => (little ? u16(p) | (u16(p + 2) << 16) : (u16(p) << 16) | u16(p + 2)) >>> 0;
    const ifd = tiff + u32(tiff + 4);
    if (ifd + 2 > at + length) return;
    for (let i = 0, n = u16(ifd); i < n; i++) {
      const e = ifd + 2 + i * 12;
      if (e + 12 > at + length) break;
      if (u16(e) === 274) {
        const v = u16(e + 8);
        if (v >= 1 && v <= 8) found = v;
      }
    }
  });
  return found;
}

/**
 * Calls `visit` with each segment of the image at `start`, from its marker to its end (a scan
 * with its entropy-coded data, a restart marker alone); answers the offset just past the
 * end-of-image marker, or null when the file is not a JPEG this can follow.
 */
function eachSegment(b: Uint8Array, start: number, visit: (marker: number, at: number, end: number) => void): number | null {
  if (b[start] !== 0xff || b[start + 1] !== 0xd8) return null;
  let at = start + 2;
  while (at + 2 <= b.length) {
    if (b[at] !== 0xff) return null;
    const marker = b[at + 1]!;
    if (marker === 0xff) {
      at++;
      continue;
    }
    if (marker === 0xd9) return at + 2;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      visit(marker, at, at + 2);
      at += 2;
      continue;
    }
    if (at + 4 > b.length) return null;
    const length = (b[at + 2]! << 8) | b[at + 3]!;
    if (length < 2 || at + 2 + length > b.length) return null;
    let end = at + 2 + length;
    if (marker === 0xda) {
      // Entropy-coded data runs to the next marker that is not a stuffed byte or a restart.
      while (end + 1 < b.length && !(b[end] === 0xff && b[end + 1] !== 0 && !(b[end + 1]! >= 0xd0 && b[end + 1]! <= 0xd7) && b[end + 1] !== 0xff)) end++;
    }
    visit(marker, at, end);
    at = end;
  }
  return null;
}

/** Calls `onApp1` with each APP1 payload of the image at `start`; answers what `eachSegment` does. */
function walk(b: Uint8Array, start: number, onApp1: (at: number, length: number) => void): number | null {
  return eachSegment(b, start, (marker, at, end) => {
    if (marker === 0xe1) onApp1(at + 4, end - at - 4);
  });
}

/**
 * A copy of the JPEG without location or camera identity; null when its structure cannot be
 * followed (the caller then re-encodes the picture or refuses it).
 */
export function cleanJpeg(input: Uint8Array): Uint8Array | null {
  const b = input.slice();
  let start = 0;
  let end: number | null = null;
  let failed = false;
  const clean = (motion: boolean) => (at: number, length: number) => {
    if (startsWith(b, at, "Exif\0\0")) {
      if (!cleanTiff(b, at + 6, length - 6)) {
        const tiff = findTiff(b, at + 6, at + length);
        if (tiff === null || !cleanTiff(b, tiff, at + length - tiff)) failed = true;
      }
      return;
    }
    if (XMP_IDS.some((id) => startsWith(b, at, id))) blankXmpGps(b, at, at + length, motion ? MOTION : undefined);
  };
  // Clean every image of the file, one after another.
  for (;;) {
    const next = walk(b, start, clean(false));
    if (next === null) return end === null ? null : b.subarray(0, end);
    if (failed) return null;
    end = next;
    if (next + 1 < b.length && b[next] === 0xff && b[next + 1] === 0xd8) {
      start = next;
      continue;
    }
    break;
  }
  if (end! < b.length) {
    // Something follows the last image, such as a motion clip: its pointers in the XMP go too,
    // and the file ends after the last image.
    start = 0;
    while (start < end!) {
      const next = walk(b, start, clean(true));
      if (next === null) break;
      start = next;
    }
    return b.slice(0, end!);
  }
  return b;
}

/** An APP1 segment whose EXIF holds only the orientation (big-endian TIFF, one entry). */
function orientationSegment(orientation: number): Uint8Array {
  const payload = [..."Exif\0\0"].map((c) => c.charCodeAt(0));
  // TIFF header, then IFD0 at offset 8 with one entry: tag 274, type SHORT, count 1, value; no next IFD.
  payload.push(0x4d, 0x4d, 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0);
  const length = payload.length + 2;
  return Uint8Array.from([0xff, 0xe1, length >> 8, length & 0xff, ...payload]);
}

const APP2_ICC = "ICC_PROFILE\0";

/**
 * The first picture of a JPEG rebuilt without its metadata, for a smaller copy that needs no new
 * encoding: the start marker, APP0, APP2 segments holding an ICC profile, APP14, every segment
 * that is not an application segment or a comment, and the scan data through the end marker.
 * When the orientation is not 1, an EXIF segment carrying only it follows APP0, so the picture
 * still stands the right way up. Null when the structure cannot be followed.
 */
export function reassembleJpeg(b: Uint8Array): Uint8Array | null {
  if (!isJpeg(b)) return null;
  const orientation = jpegOrientation(b);
  const out: Uint8Array[] = [b.subarray(0, 2)];
  let placed = orientation === 1;
  const place = () => {
    if (placed) return;
    out.push(orientationSegment(orientation));
    placed = true;
  };
  const end = eachSegment(b, 0, (marker, at, stop) => {
    const app = marker >= 0xe0 && marker <= 0xef;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      out.push(b.subarray(at, stop));
    } else if (marker === 0xe0) {
      out.push(b.subarray(at, stop));
      place();
    } else if ((marker === 0xe2 && startsWith(b, at + 4, APP2_ICC)) || marker === 0xee || (!app && marker !== 0xfe)) {
      place();
      out.push(b.subarray(at, stop));
    }
  });
  if (end === null) return null;
  place();
  out.push(b.subarray(end - 2, end));
  const joined = new Uint8Array(out.reduce((n, p) => n + p.length, 0));
  let put = 0;
  for (const p of out) {
    joined.set(p, put);
    put += p.length;
  }
  return joined;
}
