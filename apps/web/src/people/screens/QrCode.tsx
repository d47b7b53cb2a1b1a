// A link drawn as a QR code: 8-pixel modules, dark on light, with the standard quiet zone of four
// modules so phone cameras find its edges. Drawn as one SVG path built from the code's modules.
import { useMemo } from "react";
import { create } from "qrcode";

const MODULE_PX = 8;
const QUIET = 4;
const DARK = "#161A26";
const LIGHT = "#F8F7F3";

/** The path of the dark modules, one unit square each, offset by the quiet zone. */
export function qrPath(text: string): { size: number; d: string } {
  const { modules } = create(text, { errorCorrectionLevel: "M" });
  const parts: string[] = [];
  for (let row = 0; row < modules.size; row++) {
    for (let col = 0; col < modules.size; col++) {
      if (modules.get(row, col)) parts.push(`M${col + QUIET} ${row + QUIET}h1v1h-1z`);
    }
  }
  return { size: modules.size + 2 * QUIET, d: parts.join("") };
}

export function QrCode({ text, label }: { text: string; label: string }) {
  const { size, d } = useMemo(() => qrPath(text), [text]);
  return (
    <svg className="qr-code" role="img" aria-label={label} width={size * MODULE_PX} height={size * MODULE_PX} viewBox={`0 0 ${size} ${size}`} shapeRendering="crispEdges">
      <rect width={size} height={size} fill={LIGHT} />
      <path d={d} fill={DARK} />
    </svg>
  );
}
