// Location and camera identity leave photos before they are sent, and nothing else changes.
import { describe, expect, it } from "vitest";
import { cleanGif, cleanPng, sniff } from "./clean";
import { cleanJpeg, jpegOrientation } from "./jpeg";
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
