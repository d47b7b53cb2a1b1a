import { createPublicKey, verify } from "node:crypto";

// Keys and signatures travel as unpadded standard Base64: 43 characters for a 32-byte key and 86 for
// a 64-byte signature.
const KEY_RE = /^[A-Za-z0-9+/]{43}$/;
const SIG_RE = /^[A-Za-z0-9+/]{86}$/;

export const isKeyText = (value: unknown): value is string => typeof value === "string" && KEY_RE.test(value);
export const isSignatureText = (value: unknown): value is string => typeof value === "string" && SIG_RE.test(value);

const SPKI_PREFIX = Buffer.from("302a300506032b6570032100", "hex");

export function verifyEd25519(publicKey: string, message: string, signature: string): boolean {
  if (!isKeyText(publicKey) || !isSignatureText(signature)) return false;
  try {
    const key = createPublicKey({
      key: Buffer.concat([SPKI_PREFIX, Buffer.from(publicKey, "base64")]),
      format: "der",
      type: "spki",
    });
    return verify(null, Buffer.from(message, "utf8"), key, Buffer.from(signature, "base64"));
  } catch {
    return false;
  }
}

// A published one-time or fallback key is the JSON text {"key":K,"signature":S}, key first, where S
// is the device's Ed25519 signature over the text K. Answers null unless it has exactly that form
// and the signature verifies.
export function checkSignedKey(text: unknown, deviceEd25519: string): string | null {
  if (typeof text !== "string" || text.length > 512) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const record = parsed as Record<string, unknown>;
  const names = Object.keys(record);
  if (names.length !== 2 || names[0] !== "key" || names[1] !== "signature") return null;
  if (!isKeyText(record.key) || !isSignatureText(record.signature)) return null;
  return verifyEd25519(deviceEd25519, record.key, record.signature) ? record.key : null;
}
