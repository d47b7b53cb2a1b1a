// The drawn QR code is read back by an independent decoder, as a phone's camera would read it.
import jsQR from "jsqr";
import { describe, expect, test } from "vitest";
import { qrPath } from "./QrCode";

/** Paints the path's unit squares onto a light canvas, `scale` pixels a module, as RGBA bytes. */
function paint(size: number, d: string, scale: number): Uint8ClampedArray {
  const px = size * scale;
  const rgba = new Uint8ClampedArray(px * px * 4).fill(255);
  for (const [, x, y] of d.matchAll(/M(\d+) (\d+)h1v1h-1z/g)) {
    for (let dy = 0; dy < scale; dy++) {
      for (let dx = 0; dx < scale; dx++) {
        const at = ((Number(y) * scale + dy) * px + Number(x) * scale + dx) * 4;
        rgba[at] = rgba[at + 1] = rgba[at + 2] = 0;
      }
    }
  }
  return rgba;
}

describe("the personal link as a QR code", () => {
  test.each([["http://127.0.0.1:8787/chat/447700900123"], ["https://tovel.example/chat/15551234567"], ["https://chat.example.org:8443/chat/4915112345678"]])("%s reads back as itself", (link) => {
    const { size, d } = qrPath(link);
    const scale = 4;
    const read = jsQR(paint(size, d, scale), size * scale, size * scale);
    expect(read?.data).toBe(link);
  });

  test("the code sits inside a quiet zone of four light modules", () => {
    const { size, d } = qrPath("https://tovel.example/chat/15551234567");
    const xs = [...d.matchAll(/M(\d+) (\d+)/g)].flatMap(([, x, y]) => [Number(x), Number(y)]);
    expect(Math.min(...xs)).toBe(4);
    expect(Math.max(...xs)).toBe(size - 5);
  });
});
