// Sizes and encodings for pictures re-drawn on this device: the longer side is brought down to a
// limit (never enlarged), and bytes go to the service as plain Base64.

/** The size a picture is drawn at so that its longer side is at most `limit`, never enlarged. */
export function fitWithin(width: number, height: number, limit: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  if (longer <= limit) return { width, height };
  const scale = limit / longer;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** Standard Base64 with padding, without a data-URL prefix. */
export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
