// The attachment formats against the known answers computed independently for them, and the
// ways a stored file can be damaged.
import { describe, expect, it } from "vitest";
import { blobType, formatOf, validateDescriptor } from "./descriptor";
import {
  chunkCount,
  chunkedDigest,
  fitsFormat,
  importFileKey,
  IntegrityError,
  MAX_FILE,
  openChunk,
  openWhole,
  sealChunk,
  sealedRange,
  sealWhole,
  sha256,
  toBase64,
  toHex,
} from "./formats";

const key = new Uint8Array(32).fill(0x77);
const iv = new Uint8Array(12).fill(0x88);
const plain = Uint8Array.from({ length: 2500 }, (_, i) => i % 251);

async function sealAll(bytes: Uint8Array, chunkSize: number) {
  const k = await importFileKey(key);
  const layout = { size: bytes.length, chunkSize };
  const sealed: Uint8Array[] = [];
  for (let i = 0; i < chunkCount(layout); i++) sealed.push(await sealChunk(k, iv, layout, i, bytes.subarray(i * chunkSize, Math.min(bytes.length, (i + 1) * chunkSize))));
  return { k, layout, sealed };
}

describe("whole-file format", () => {
  it("matches the known digest and opens only with its digest", async () => {
    const k = await importFileKey(key);
    const sealed = await sealWhole(k, iv, plain.subarray(0, 100));
    expect(toBase64(await sha256(sealed))).toBe("RP1DGMtJsGtQL5KpA5z9S4Ct4mFN4lQmtJwzePD9uQ4=");
    expect(await openWhole(k, iv, sealed, "RP1DGMtJsGtQL5KpA5z9S4Ct4mFN4lQmtJwzePD9uQ4=")).toEqual(plain.subarray(0, 100));
    await expect(openWhole(k, iv, sealed, toBase64(new Uint8Array(32)))).rejects.toBeInstanceOf(IntegrityError);
  });
});

describe("chunked format", () => {
  it("matches the known length, tag and digest", async () => {
    const { sealed } = await sealAll(plain, 1024);
    expect(sealed.reduce((n, c) => n + c.length, 0)).toBe(2548);
    expect(toHex(sealed[2]!.subarray(sealed[2]!.length - 16))).toBe("32da7f6a70bbaeba608b810e57a63f7d");
    expect(await chunkedDigest(await Promise.all(sealed.map((c) => sha256(c))))).toBe("9HTflheu/8bwOntYupMr65XW5E8qDk+bcghnDNN84kk=");
  });

  it("seals an empty file as one 16-byte chunk with the known digest", async () => {
    const { sealed } = await sealAll(new Uint8Array(0), 1024);
    expect(sealed.map((c) => c.length)).toEqual([16]);
    expect(await chunkedDigest([await sha256(sealed[0]!)])).toBe("v532l8w+7fBiyTvpas4HZi6O1C/44GaakIqOeLDxIe8=");
  });

  it("refuses a chunk moved, cut, tampered with or named past the end", async () => {
    const { k, layout, sealed } = await sealAll(plain, 1024);
    expect(await openChunk(k, iv, layout, 1, sealed[1]!)).toEqual(plain.subarray(1024, 2048));
    const tampered = sealed[1]!.slice();
    tampered[10]! ^= 1;
    const cases: [number, Uint8Array][] = [
      [0, sealed[1]!], // out of order
      [1, sealed[1]!.subarray(0, 1030)], // wrong length
      [1, tampered],
      [3, sealed[2]!], // past the end
      [1, sealed[2]!], // the last chunk's flag on another index
    ];
    for (const [index, chunk] of cases) await expect(openChunk(k, iv, layout, index, chunk)).rejects.toThrow(IntegrityError);
  });

  it("finds the stored range of chunks, ending at the object's end", () => {
    const layout = { size: 2500, chunkSize: 1024 };
    expect(sealedRange(layout, 0, 0)).toEqual({ from: 0, to: 1039 });
    expect(sealedRange(layout, 1, 2)).toEqual({ from: 1040, to: 2547 });
  });
});

describe("limits and descriptors", () => {
  it("keeps one size limit for both formats", () => {
    expect(fitsFormat(2147483632, false)).toBe(true);
    expect(fitsFormat(2147483633, false)).toBe(false);
    expect(fitsFormat(MAX_FILE, true)).toBe(true);
    expect(fitsFormat(MAX_FILE + 1, true)).toBe(false);
    expect(MAX_FILE).toBe(2147450880);
  });

  it("drops what the format cannot hold, so such a file reads as one to update for", () => {
    const base = { key: "k", file_key: toBase64(key), iv: toBase64(iv), sha256: "x" };
    expect(validateDescriptor({ ...base, key: "" })).toBeNull();
    expect(formatOf(validateDescriptor({ ...base, version: 2, chunk_size: 1, size: 10 })!)).toBeNull();
    expect(formatOf(validateDescriptor({ ...base, version: 2 })!)).toBeNull();
    expect(formatOf(validateDescriptor({ ...base, version: 4, chunk_size: 1024 })!)).toBeNull();
    expect(formatOf(validateDescriptor({ ...base, version: 3 })!)).toEqual({ kind: "whole" });
    expect(formatOf(validateDescriptor({ ...base, version: 2, chunk_size: 1048576, size: 5 })!)).toEqual({ kind: "chunked", chunkSize: 1048576 });
    const d = validateDescriptor({ ...base, size: -1, thumbnail: "data:text/html;base64,AA==", waveform: [], duration: 1.26 })!;
    expect(d).toEqual({ ...base, duration: 1.3 });
  });

  it("gives decrypted blobs only safe media types", () => {
    expect(blobType("IMAGE/PNG")).toBe("image/png");
    expect(blobType("image/svg+xml")).toBe("application/octet-stream");
    expect(blobType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"')).toBe('video/mp4; codecs="avc1.42e01e, mp4a.40.2"');
    expect(blobType("video/mp4; codecs=<script>")).toBe("video/mp4");
    expect(blobType("text/html")).toBe("application/octet-stream");
  });
});
