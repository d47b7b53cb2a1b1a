// Location leaves MP4 and MOV files before they are sent; every other byte stays where it was, so
// the sample tables still point at the right places in `mdat`.
import { describe, expect, it } from "vitest";
import { cleanIsoVideo, MOOV_LIMIT, type ReadRange } from "./isoVideo";

const ascii = (s: string) => new Uint8Array([...s].map((c) => c.charCodeAt(0)));

function box(type: string, ...children: Uint8Array[]): Uint8Array {
  const size = 8 + children.reduce((n, c) => n + c.length, 0);
  const out = new Uint8Array(size);
  new DataView(out.buffer).setUint32(0, size);
  out.set(ascii(type), 4);
  let at = 8;
  for (const c of children) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

const u32 = (n: number) => {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n);
  return b;
};
const LOCATION = "+48.8577+002.2950/";
const join = (...parts: Uint8Array[]) => new Uint8Array(parts.flatMap((p) => [...p]));

/** A file: ftyp, a moov with the given children, then an mdat the moov's tables point into. */
function video(...moovChildren: Uint8Array[]): Uint8Array {
  return join(box("ftyp", ascii("isom"), u32(0)), box("moov", box("mvhd", ascii("header-kept")), ...moovChildren), box("mdat", ascii("samples")));
}

const reader = (file: Uint8Array): ReadRange => async (start, end) => file.slice(start, end);
const text = (b: Uint8Array) => new TextDecoder("latin1").decode(b);

async function cleaned(file: Uint8Array): Promise<Uint8Array> {
  const result = await cleanIsoVideo(file.length, reader(file));
  if (result.kind !== "cleaned") throw new Error(result.kind);
  const out = file.slice();
  out.set(result.moov, result.moovAt);
  return out;
}

describe("video location removal", () => {
  it("blanks a phone's ©xyz box and keeps the length and every other byte", async () => {
    const file = video(box("udta", box("\u00a9xyz", ascii(LOCATION)), box("name", ascii("Holiday"))));
    const out = await cleaned(file);
    expect(out.length).toBe(file.length);
    expect(text(out)).not.toContain(LOCATION);
    expect(text(out)).toContain("header-kept");
    expect(text(out)).toContain("Holiday");
    expect(text(out).endsWith("mdatsamples")).toBe(true);
  });

  it("blanks QuickTime location keys and the items that name them by index", async () => {
    const key = (name: string) => join(u32(8 + name.length), ascii("mdta"), ascii(name));
    const keys = box("keys", u32(0), u32(2), key("com.apple.quicktime.make"), key("com.apple.quicktime.location.ISO6709"));
    const item = (index: number, value: string) => join(u32(8 + 8 + 8 + value.length), u32(index), box("data", u32(1), u32(0), ascii(value)));
    const ilst = box("ilst", item(1, "Phone"), item(2, LOCATION));
    const hdlr = box("hdlr", u32(0), u32(0), ascii("mdta"), u32(0), u32(0), u32(0), ascii("\0"));
    const file = video(box("meta", hdlr, keys, ilst));
    const out = await cleaned(file);
    expect(out.length).toBe(file.length);
    expect(text(out)).not.toContain(LOCATION);
    expect(text(out)).not.toContain("location.ISO6709");
    expect(text(out)).toContain("Phone");
  });

  it.each([
    ["a file without location", video(box("udta", box("name", ascii("Holiday")))), "unchanged"],
    ["WebM", join(new Uint8Array([0x1a, 0x45, 0xdf, 0xa3]), ascii("webm....matroska")), "not-iso"],
    ["a box longer than the file", join(box("ftyp", ascii("isom")), u32(4096), ascii("moov")), "unreadable"],
    ["a moov whose child overruns it", join(box("ftyp", ascii("isom")), u32(16), ascii("moov"), u32(64), ascii("udta")), "unreadable"],
  ])("%s: %s", async (_, file, kind) => {
    expect((await cleanIsoVideo(file.length, reader(file))).kind).toBe(kind);
  });

  it("does not read a moov larger than the limit into memory", async () => {
    const head = join(box("ftyp", ascii("isom")), u32(MOOV_LIMIT + 8), ascii("moov"));
    const size = head.length + MOOV_LIMIT;
    const reads: number[] = [];
    const result = await cleanIsoVideo(size, async (start, end) => {
      reads.push(end - start);
      return start < head.length ? head.slice(start, Math.min(end, head.length)) : new Uint8Array(0);
    });
    expect(result.kind).toBe("unreadable");
    expect(Math.max(...reads)).toBeLessThanOrEqual(16);
  });
});
