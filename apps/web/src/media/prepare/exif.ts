// Removing where a photo was taken, and what took it, from an EXIF block in place. Every change
// is a patch of the same length, so the rest of the file stays byte for byte as it was: the GPS
// pointer leaves the first directory (its entries move up, the count drops by one) and the GPS
// directory with every value it points to is zeroed; the camera's make, model, owner and serial
// numbers are blanked where they stand.

const GPS_POINTER = 34853;
const EXIF_POINTER = 34665;
/** Make, Model, and in the Exif directory the owner's name, the body and lens serials and the lens model. */
const CAMERA_TAGS = new Set([271, 272, 42032, 42033, 42034, 42035, 42036, 42037]);
const TYPE_SIZES: Record<number, number> = { 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8 };

class Tiff {
  readonly little: boolean;
  constructor(
    readonly b: Uint8Array,
    readonly base: number,
  ) {
    this.little = b[base] === 0x49;
  }
  u16(at: number): number {
    const p = this.base + at;
    return this.little ? this.b[p]! | (this.b[p + 1]! << 8) : (this.b[p]! << 8) | this.b[p + 1]!;
  }
  u32(at: number): number {
    const p = this.base + at;
    const v = this.little
      ? this.b[p]! | (this.b[p + 1]! << 8) | (this.b[p + 2]! << 16) | (this.b[p + 3]! << 24)
      : (this.b[p]! << 24) | (this.b[p + 1]! << 16) | (this.b[p + 2]! << 8) | this.b[p + 3]!;
    return v >>> 0;
  }
  setU16(at: number, v: number): void {
    const p = this.base + at;
    if (this.little) [this.b[p], this.b[p + 1]] = [v & 0xff, v >> 8];
    else [this.b[p], this.b[p + 1]] = [v >> 8, v & 0xff];
  }
  zero(at: number, n: number): void {
    this.b.fill(0, this.base + at, this.base + at + n);
  }
}

/** Whether a TIFF header starts at `base` within the first `length` bytes. */
function isTiff(b: Uint8Array, base: number, length: number): boolean {
  if (length < 8) return false;
  const order = (b[base]! << 8) | b[base + 1]!;
  if (order !== 0x4949 && order !== 0x4d4d) return false;
  const t = new Tiff(b, base);
  return t.u16(2) === 42;
}

interface Entry {
  at: number;
  tag: number;
  type: number;
  count: number;
}

function entries(t: Tiff, ifd: number, length: number): Entry[] | null {
  if (ifd + 2 > length) return null;
  const n = t.u16(ifd);
  if (ifd + 2 + n * 12 + 4 > length) return null;
  return Array.from({ length: n }, (_, i) => {
    const at = ifd + 2 + i * 12;
    return { at, tag: t.u16(at), type: t.u16(at + 2), count: t.u32(at + 4) };
  });
}

/** Zeroes an entry's value, where it stands in the entry or where it points. */
function blankValue(t: Tiff, e: Entry, length: number): void {
  const size = (TYPE_SIZES[e.type] ?? 1) * e.count;
  if (size <= 4) return t.zero(e.at + 8, 4);
  const offset = t.u32(e.at + 8);
  if (offset + size <= length) t.zero(offset, size);
}

/**
 * Cleans the TIFF structure at `base` (within `length` bytes) in place. Answers false when it is
 * not a TIFF structure this can read, so the caller can refuse to send what it cannot clean.
 */
export function cleanTiff(b: Uint8Array, base: number, length: number): boolean {
  if (!isTiff(b, base, length)) return false;
  const t = new Tiff(b, base);
  const first = t.u32(4);
  const list = entries(t, first, length);
  if (!list) return false;
  for (const e of list) if (CAMERA_TAGS.has(e.tag)) blankValue(t, e, length);
  const exif = list.find((e) => e.tag === EXIF_POINTER);
  if (exif) {
    const sub = entries(t, t.u32(exif.at + 8), length);
    for (const e of sub ?? []) if (CAMERA_TAGS.has(e.tag)) blankValue(t, e, length);
  }
  const gpsIndex = list.findIndex((e) => e.tag === GPS_POINTER);
  if (gpsIndex < 0) return true;
  const gps = t.u32(list[gpsIndex]!.at + 8);
  const gpsEntries = entries(t, gps, length);
  if (gpsEntries) {
    for (const e of gpsEntries) blankValue(t, e, length);
    t.zero(gps, 2 + gpsEntries.length * 12 + 4);
  }
  // The entries after the pointer move up one place; the freed 12 bytes at the end become zero.
  const start = base + list[gpsIndex]!.at;
  const end = base + first + 2 + list.length * 12;
  b.copyWithin(start, start + 12, end);
  b.fill(0, end - 12, end);
  t.setU16(first, list.length - 1);
  return true;
}

/** Finds the TIFF header of an EXIF payload: after a leading offset field, or within its first 64 bytes. */
export function findTiff(b: Uint8Array, start: number, end: number): number | null {
  if (end - start >= 8) {
    const skip = ((b[start]! << 24) | (b[start + 1]! << 16) | (b[start + 2]! << 8) | b[start + 3]!) >>> 0;
    const at = start + 4 + skip;
    if (skip < end - start && at + 8 <= end && isTiff(b, at, end - at)) return at;
  }
  for (let at = start; at < Math.min(end - 8, start + 64); at++) if (isTiff(b, at, end - at)) return at;
  return null;
}

const GPS_NAME = /(<|\s)([A-Za-z][\w.-]*:GPS[\w.-]*)(?=[\s=>/])/g;

/**
 * Overwrites with spaces every XMP element or attribute whose local name starts with GPS: the
 * whole element from its opening tag to its closing tag, or the whole attribute with its value.
 */
export function blankXmpGps(b: Uint8Array, start: number, end: number, extra?: RegExp): void {
  const text = new TextDecoder("latin1").decode(b.subarray(start, end));
  const spans: [number, number][] = [];
  const names = new RegExp(GPS_NAME.source, "g");
  for (let m = names.exec(text); m; m = names.exec(text)) collect(text, m.index + m[1]!.length, m[2]!, m[1] === "<", spans);
  if (extra) {
    const more = new RegExp(extra.source, "g");
    for (let m = more.exec(text); m; m = more.exec(text)) collect(text, m.index + m[1]!.length, m[2]!, m[1] === "<", spans);
  }
  for (const [a, z] of spans) b.fill(0x20, start + a, start + z);
}

function collect(text: string, at: number, name: string, element: boolean, spans: [number, number][]): void {
  if (element) {
    const open = at - 1;
    const selfClosing = text.indexOf("/>", at);
    const closeTag = text.indexOf(">", at);
    if (closeTag < 0) return;
    if (selfClosing >= 0 && selfClosing < closeTag) return void spans.push([open, selfClosing + 2]);
    const closing = text.indexOf(`</${name}>`, closeTag);
    if (closing >= 0) spans.push([open, closing + name.length + 3]);
    return;
  }
  // An attribute: the name, "=", and the quoted value.
  const m = /^[\w.:-]+\s*=\s*(["'])/.exec(text.slice(at));
  if (!m) return;
  const valueEnd = text.indexOf(m[1]!, at + m[0].length);
  if (valueEnd >= 0) spans.push([at, valueEnd + 1]);
}
