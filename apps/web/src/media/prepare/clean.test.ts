// Location and camera identity leave photos before they are sent, and nothing else changes.
import { describe, expect, it } from "vitest";
import { cleanGif, cleanPng, sniff } from "./clean";
import { cleanJpeg, jpegOrientation, reassembleJpeg } from "./jpeg";
import { CAMERA_MAKE, tinyJpeg, withExif } from "./testing/exifFixture";

const has = (b: Uint8Array, text: string) => new TextDecoder("latin1").decode(b).includes(text);

describe("JPEG cleaning", () => {
  it("removes the GPS directory and the camera's make, keeps the orientation and the length", () => {
    const dirty = withExif(tinyJpeg(), 6);
    expect(has(dirty, CAMERA_MAKE)).toBe(true);
    const clean = cleanJpeg(dirty)!;
    expect(clean.length).toBe(dirty.length);
    expect(has(clean, CAMERA_MAKE)).toBe(false);
    expect(jpegOrientation(clean)).toBe(6);
    // The first directory now holds two entries and no GPS pointer (tag 34853 = 0x8825).
    const tiff = 2 + 4 + 6;
    const view = new DataView(clean.buffer, clean.byteOffset);
    expect(view.getUint16(tiff + 8, true)).toBe(2);
    const tags = [0, 1].map((i) => view.getUint16(tiff + 10 + i * 12, true));
    expect(tags).toEqual([271, 274]);
    // The latitude's rationals (48, 51, 29) are gone from the file.
    expect(view.getUint32(tiff + 120, true)).toBe(0);
    expect(clean.subarray(-5)).toEqual(dirty.subarray(-5));
  });

  it("blanks XMP GPS properties and cuts a motion clip after the last image", () => {
    const xmp = new TextEncoder().encode('http://ns.adobe.com/xap/1.0/\0<x:xmpmeta><rdf:Description exif:GPSLatitude="48,51N" GCamera:MotionPhoto="1"><exif:GPSLongitude>2,21E</exif:GPSLongitude></rdf:Description></x:xmpmeta>');
    const app1 = new Uint8Array(4 + xmp.length);
    app1.set([0xff, 0xe1, (xmp.length + 2) >> 8, (xmp.length + 2) & 0xff]);
    app1.set(xmp, 4);
    const jpeg = tinyJpeg();
    const clip = new TextEncoder().encode("....ftypmp42 moov");
    const file = new Uint8Array([...jpeg.subarray(0, 2), ...app1, ...jpeg.subarray(2), ...clip]);
    const clean = cleanJpeg(file)!;
    expect(clean.length).toBe(file.length - clip.length);
    expect(has(clean, "GPSLatitude")).toBe(false);
    expect(has(clean, "2,21E")).toBe(false);
    expect(has(clean, "MotionPhoto")).toBe(false);
    expect(has(clean, "rdf:Description")).toBe(true);
  });

  it("refuses what it cannot follow", () => {
    expect(cleanJpeg(Uint8Array.from([0xff, 0xd8, 0xff, 0xe1, 0xff, 0xff, 1]))).toBeNull();
  });
});

describe("other formats", () => {
  it("drops a PNG's text chunk and nothing else", () => {
    const chunk = (type: string, data: number[]) => [0, 0, 0, data.length, ...new TextEncoder().encode(type), ...data, 1, 2, 3, 4];
    const png = Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10, ...chunk("IHDR", [1, 2]), ...chunk("tEXt", [65, 66]), ...chunk("IDAT", [9]), ...chunk("IEND", [])]);
    const clean = cleanPng(png)!;
    expect(clean).toEqual(Uint8Array.from([...png.subarray(0, 8 + 14), ...png.subarray(8 + 14 + 14)]));
    expect(sniff(png)).toBe("png");
  });

  it("drops a GIF's comment but keeps its loop", () => {
    const head = [...new TextEncoder().encode("GIF89a"), 1, 0, 1, 0, 0, 0, 0];
    const loop = [0x21, 0xff, 11, ...new TextEncoder().encode("NETSCAPE2.0"), 3, 1, 0, 0, 0];
    const comment = [0x21, 0xfe, 3, 65, 66, 67, 0];
    const image = [0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 1, 0];
    const gif = Uint8Array.from([...head, ...loop, ...comment, ...image, 0x3b]);
    expect(cleanGif(gif)).toEqual(Uint8Array.from([...head, ...loop, ...image, 0x3b]));
  });

  it("tells formats apart by their first bytes", () => {
    const ftyp = (brand: string) => Uint8Array.from([0, 0, 0, 24, ...new TextEncoder().encode("ftyp" + brand), 0, 0, 0, 0, ...new TextEncoder().encode("mif1" + brand)]);
    expect(sniff(ftyp("heic"))).toBe("heic");
    expect(sniff(ftyp("avif"))).toBe("avif");
    expect(sniff(new TextEncoder().encode("RIFF....WEBPVP8 "))).toBe("webp");
    expect(sniff(new TextEncoder().encode("<svg"))).toBe("other");
  });
});

describe("JPEG re-assembled for a smaller copy", () => {
  const segment = (marker: number, text: string) => {
    const body = new TextEncoder().encode(text);
    return Uint8Array.from([0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body]);
  };
  const join = (...parts: Uint8Array[]) => Uint8Array.from(parts.flatMap((p) => [...p]));
  const jpeg = tinyJpeg();
  const app0 = segment(0xe0, "JFIF\0\x01\x01");
  const icc = segment(0xe2, "ICC_PROFILE\0\x01\x01colours");
  const mpf = segment(0xe2, "MPF\0 second picture index");
  const app14 = segment(0xee, "Adobe\0d");
  const comment = segment(0xfe, "Shot at 48.85N");
  const xmp = segment(0xe1, 'http://ns.adobe.com/xap/1.0/\0<x:xmpmeta exif:GPSLatitude="48,51N"/>');
  const quant = segment(0xdb, "\0quantisation");
  const clip = new TextEncoder().encode("....ftypmp42 moov");

  it("keeps the picture's own segments and scan, drops metadata and what follows, and keeps the orientation", () => {
    const file = join(jpeg.subarray(0, 2), app0, withExif(Uint8Array.from([0xff, 0xd8]), 6).subarray(2), icc, mpf, comment, xmp, app14, quant, jpeg.subarray(2), clip);
    const small = reassembleJpeg(file)!;
    expect(has(small, CAMERA_MAKE)).toBe(false);
    expect(has(small, "GPS")).toBe(false);
    expect(has(small, "48.85N")).toBe(false);
    expect(has(small, "second picture")).toBe(false);
    expect(has(small, "ftyp")).toBe(false);
    expect(jpegOrientation(small)).toBe(6);
    // Start, APP0, the orientation alone, the ICC profile, APP14, the tables, the scan and the end.
    const orientationOnly = small.subarray(2 + app0.length, 2 + app0.length + 36);
    expect(orientationOnly.subarray(0, 2)).toEqual(Uint8Array.from([0xff, 0xe1]));
    expect(small).toEqual(join(jpeg.subarray(0, 2), app0, orientationOnly, icc, app14, quant, jpeg.subarray(2)));
  });

  it.each([
    ["upright: no EXIF is added", withExif(jpeg, 1), false],
    ["without APP0 the orientation comes first", withExif(jpeg, 3), true],
  ])("%s", (_, file, exif) => {
    const small = reassembleJpeg(file)!;
    expect(small[2] === 0xff && small[3] === 0xe1).toBe(exif);
    expect(jpegOrientation(small)).toBe(exif ? 3 : 1);
    expect(small.subarray(-jpeg.length + 2)).toEqual(jpeg.subarray(2));
  });

  it("a file it cannot follow gives nothing", () => {
    expect(reassembleJpeg(Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x40, 1, 2]))).toBeNull();
    expect(reassembleJpeg(new TextEncoder().encode("not a jpeg"))).toBeNull();
  });
});
