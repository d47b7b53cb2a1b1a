// The host's channel batches: frames of one kind byte, a 32-bit big-endian length and the payload.
export const FRAME_BYTES = 0;
export const FRAME_JSON = 1;
export const FRAME_END = 2;

export type ChannelMessage =
  | { kind: "bytes"; bytes: Uint8Array }
  | { kind: "json"; value: unknown };

export type Frame = ChannelMessage | { kind: "end" };

const utf8 = new TextDecoder();

/** Splits one batch into frames; throws on a batch the host could not have sent. */
export function decodeFrames(batch: Uint8Array): Frame[] {
  const view = new DataView(batch.buffer, batch.byteOffset, batch.byteLength);
  const frames: Frame[] = [];
  let pos = 0;
  while (pos < batch.byteLength) {
    if (batch.byteLength - pos < 5) throw new Error("The host sent a damaged channel message.");
    const kind = view.getUint8(pos);
    const length = view.getUint32(pos + 1);
    pos += 5;
    if (batch.byteLength - pos < length) throw new Error("The host sent a damaged channel message.");
    // subarray keeps the bytes where they are: a large body is never copied here.
    const payload = batch.subarray(pos, pos + length);
    pos += length;
    if (kind === FRAME_BYTES) frames.push({ kind: "bytes", bytes: payload });
    else if (kind === FRAME_JSON) frames.push({ kind: "json", value: JSON.parse(utf8.decode(payload)) });
    else if (kind === FRAME_END) frames.push({ kind: "end" });
    else throw new Error("The host sent a damaged channel message.");
  }
  return frames;
}
