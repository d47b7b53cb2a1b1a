// Builds an EXIF block such as a phone writes: orientation, the camera's make and model, and a
// GPS directory with a latitude; and puts it into a JPEG right after its start marker.

export const GPS_LATITUDE = [48, 51, 29];
export const CAMERA_MAKE = "PhoneMaker";

/** An APP1 segment (marker, length and "Exif" payload) in little-endian TIFF. */
export function exifSegment(orientation = 1): Uint8Array {
  const tiff = new Uint8Array(200);
  const v = new DataView(tiff.buffer);
  tiff.set([0x49, 0x49]);
  v.setUint16(2, 42, true);
  v.setUint32(4, 8, true);
  // IFD0 at 8: Make, Orientation, GPS pointer.
  const make = new TextEncoder().encode(CAMERA_MAKE + "\0");
  const entries: [number, number, number, number][] = [
    [271, 2, make.length, 100],
    [274, 3, 1, orientation],
    [34853, 4, 1, 60],
  ];
  v.setUint16(8, entries.length, true);
  entries.forEach(([tag, type, count, value], i) => {
    const at = 10 + i * 12;
    v.setUint16(at, tag, true);
    v.setUint16(at + 2, type, true);
    v.setUint32(at + 4, count, true);
    if (type === 3) v.setUint16(at + 8, value, true);
    else v.setUint32(at + 8, value, true);
  });
  v.setUint32(10 + entries.length * 12, 0, true);
  // GPS IFD at 60: LatitudeRef "N", Latitude as three rationals at 120.
  v.setUint16(60, 2, true);
  [[1, 2, 2, 0x4e], [2, 5, 3, 120]].forEach(([tag, type, count, value], i) => {
    const at = 62 + i * 12;
    v.setUint16(at, tag!, true);
    v.setUint16(at + 2, type!, true);
    v.setUint32(at + 4, count!, true);
    v.setUint32(at + 8, value!, true);
  });
  GPS_LATITUDE.forEach((deg, i) => {
    v.setUint32(120 + i * 8, deg, true);
    v.setUint32(124 + i * 8, 1, true);
  });
  tiff.set(make, 100);
  const payload = new Uint8Array(6 + tiff.length);
  payload.set(new TextEncoder().encode("Exif\0\0"));
  payload.set(tiff, 6);
  const segment = new Uint8Array(4 + payload.length);
  segment.set([0xff, 0xe1, (payload.length + 2) >> 8, (payload.length + 2) & 0xff]);
  segment.set(payload, 4);
  return segment;
}

/** The JPEG with the EXIF segment inserted after its start-of-image marker. */
export function withExif(jpeg: Uint8Array, orientation = 1): Uint8Array {
  const seg = exifSegment(orientation);
  const out = new Uint8Array(jpeg.length + seg.length);
  out.set(jpeg.subarray(0, 2));
  out.set(seg, 2);
  out.set(jpeg.subarray(2), 2 + seg.length);
  return out;
}

/** A tiny JPEG shell: start, one quantisation-free scan header, a few bytes of scan data, end. */
export function tinyJpeg(): Uint8Array {
  return Uint8Array.from([0xff, 0xd8, 0xff, 0xda, 0x00, 0x08, 1, 1, 0, 0, 0x3f, 0, 0x12, 0x34, 0xff, 0x00, 0x56, 0xff, 0xd9]);
}
