// Location removal from ISO media files (MP4, MOV, M4V): the `moov` box is read alone, its
// location boxes and location metadata items are blanked with patches of the same length, and it
// is put back in place, so every offset in the file (the sample tables point into `mdat`) stays
// true. Pure logic over a byte reader: no DOM, nothing else of the file is read.

/** Reads bytes [start, end) of the file. */
export type ReadRange = (start: number, end: number) => Promise<Uint8Array>;

const FIRST_BOXES = new Set(["ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"]);
/** The largest `moov` read into memory. */
export const MOOV_LIMIT = 67108864;
const MAX_DEPTH = 12;
/** Boxes walked into; anything else is left as it is. */
const CONTAINERS = new Set(["moov", "trak", "mdia", "minf", "udta", "meta", "ilst"]);
const LOCATION_BOXES = new Set(["\u00a9xyz", "loci"]);
const LOCATION_KEY = /location|direction\.facing/i;

export type VideoCleaning =
  | { kind: "not-iso" }
  | { kind: "unchanged" }
  | { kind: "cleaned"; moovAt: number; moov: Uint8Array }
  | { kind: "unreadable" };

const text4 = (b: Uint8Array, at: number) => String.fromCharCode(b[at]!, b[at + 1]!, b[at + 2]!, b[at + 3]!);
const u32 = (b: Uint8Array, at: number) => ((b[at]! << 24) | (b[at + 1]! << 16) | (b[at + 2]! << 8) | b[at + 3]!) >>> 0;

interface BoxHead {
  type: string;
  at: number;
  header: number;
  size: number;
}

/** The box at `at` of a buffer ending at `end`, or null when its size does not fit. */
function boxIn(b: Uint8Array, at: number, end: number): BoxHead | null {
  if (at + 8 > end) return null;
  let size = u32(b, at);
  let header = 8;
  if (size === 1) {
    if (at + 16 > end) return null;
    size = u32(b, at + 8) * 2 ** 32 + u32(b, at + 12);
    header = 16;
  } else if (size === 0) {
    size = end - at;
  }
  if (size < header || at + size > end) return null;
  return { type: text4(b, at + 4), at, header, size };
}

/** Turns a box into a `free` box of the same length with zeroed contents. */
function blank(b: Uint8Array, box: BoxHead): void {
  b.set([0x66, 0x72, 0x65, 0x65], box.at + 4); // "free"
  b.fill(0, box.at + box.header, box.at + box.size);
}

/** The indexes (1-based) of location keys in a `keys` box, whose names are overwritten with "x". */
function blankKeys(b: Uint8Array, box: BoxHead, found: Set<number>): boolean {
  let at = box.at + box.header + 8; // version and flags, then the entry count
  const end = box.at + box.size;
  if (at > end) return false;
  const count = u32(b, at - 4);
  for (let index = 1; index <= count; index++) {
    if (at + 8 > end) return false;
    const size = u32(b, at);
    if (size < 8 || at + size > end) return false;
    const name = String.fromCharCode(...b.subarray(at + 8, at + size));
    if (LOCATION_KEY.test(name)) {
      b.fill(0x78, at + 8, at + size); // "x"
      found.add(index);
    }
    at += size;
  }
  return true;
}

/** Where a container's children start: `meta` is a full box in ISO files and a plain one in QuickTime. */
function childrenStart(b: Uint8Array, box: BoxHead): number {
  const start = box.at + box.header;
  if (box.type === "meta" && start + 8 <= box.at + box.size && text4(b, start + 4) !== "hdlr" && u32(b, start) === 0) return start + 4;
  return start;
}

/**
 * Cleans a `moov` box in place; false when it does not parse. Location keys are found first in
 * every `keys` box, since `ilst` items name them by index.
 */
export function cleanMoov(moov: Uint8Array): { ok: boolean; changed: boolean } {
  const keys = new Set<number>();
  let changed = false;
  const walk = (from: number, end: number, depth: number, pass: "keys" | "items", inIlst: boolean): boolean => {
    if (depth > MAX_DEPTH) return true;
    let at = from;
    while (at + 8 <= end) {
      const box = boxIn(moov, at, end);
      if (!box) return false;
      if (pass === "keys" && box.type === "keys") {
        if (!blankKeys(moov, box, keys)) return false;
        changed ||= keys.size > 0;
      } else if (pass === "items" && LOCATION_BOXES.has(box.type)) {
        blank(moov, box);
        changed = true;
      } else if (pass === "items" && inIlst && keys.has(u32(moov, box.at + 4))) {
        // The item keeps its header; its contents become one zeroed free box of the same length.
        const inner = { type: "free", at: box.at + box.header, header: 8, size: box.size - box.header };
        if (inner.size >= 8) {
          moov.set([(inner.size >>> 24) & 255, (inner.size >>> 16) & 255, (inner.size >>> 8) & 255, inner.size & 255], inner.at);
          blank(moov, inner);
        } else {
          moov.fill(0, inner.at, inner.at + inner.size);
        }
        changed = true;
      } else if (CONTAINERS.has(box.type)) {
        if (!walk(childrenStart(moov, box), box.at + box.size, depth + 1, pass, box.type === "ilst")) return false;
      }
      at += box.size;
    }
    return true;
  };
  const top = boxIn(moov, 0, moov.length);
  if (!top || top.type !== "moov") return { ok: false, changed: false };
  if (!walk(top.header, moov.length, 1, "keys", false)) return { ok: false, changed: false };
  if (!walk(top.header, moov.length, 1, "items", false)) return { ok: false, changed: false };
  return { ok: true, changed };
}

/**
 * Finds the `moov` box among the top-level boxes by reading only their headers, and cleans it.
 * "not-iso": the first box is not one an ISO media file starts with; "unreadable": an ISO file
 * whose boxes or `moov` do not parse, or whose `moov` is too large to read.
 */
export async function cleanIsoVideo(size: number, read: ReadRange): Promise<VideoCleaning> {
  const first = await read(0, Math.min(size, 16));
  if (first.length < 8 || !FIRST_BOXES.has(text4(first, 4))) return { kind: "not-iso" };
  let at = 0;
  while (at < size) {
    // Only the header is read; the box's size is checked against the file.
    const head = await read(at, Math.min(size, at + 16));
    if (head.length < 8) return { kind: "unreadable" };
    let boxSize = u32(head, 0);
    let header = 8;
    if (boxSize === 1) {
      if (head.length < 16) return { kind: "unreadable" };
      boxSize = u32(head, 8) * 2 ** 32 + u32(head, 12);
      header = 16;
    } else if (boxSize === 0) {
      boxSize = size - at;
    }
    if (boxSize < header || at + boxSize > size) return { kind: "unreadable" };
    if (text4(head, 4) === "moov") {
      if (boxSize > MOOV_LIMIT) return { kind: "unreadable" };
      const moov = (await read(at, at + boxSize)).slice();
      const result = cleanMoov(moov);
      if (!result.ok) return { kind: "unreadable" };
      return result.changed ? { kind: "cleaned", moovAt: at, moov } : { kind: "unchanged" };
    }
    at += boxSize;
  }
  // An ISO file without a `moov` box holds no metadata to clean.
  return { kind: "unchanged" };
}
