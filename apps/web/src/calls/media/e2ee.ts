// The one place where a call key becomes the media encryption key, so every client does the same:
// the chat carries the key as Base64 text of 32 random bytes; the media layer is given the 32
// decoded bytes as an ArrayBuffer (so its key derivation is HKDF, not a password hash over the
// text) and derives a 256-bit AES-GCM frame key from them. A client that passed the text, or
// derived a 128-bit key, would produce frames no other client can decrypt.
import { fromBase64 } from "../../platform/bytes";

export const FRAME_KEY_BITS = 256 as const;

/** The call key's 32 bytes, or null when the text is not such a key. */
export function callKeyBytes(key: string): ArrayBuffer | null {
  const bytes = fromBase64(key);
  if (!bytes || bytes.length !== 32) return null;
  return bytes.slice().buffer;
}
