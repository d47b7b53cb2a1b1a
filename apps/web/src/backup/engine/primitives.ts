// The Web Crypto operations of the key backup and its escrow, over plain byte arrays: Base64,
// HMAC-SHA-256, HKDF-SHA-256 with a zero salt, AES-256-GCM boxes laid out as nonce then ciphertext
// and tag, SHA-256, and RSA-OAEP for the operator wrap. Everything here is asynchronous and holds
// no state.

const subtle = () => globalThis.crypto.subtle;
const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: true });

export const utf8 = (text: string): Uint8Array => encoder.encode(text);
export const fromUtf8 = (bytes: Uint8Array): string => decoder.decode(bytes);

export function randomBytes(n: number): Uint8Array {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

/** Standard Base64 with padding. */
export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** Decodes standard Base64 (padding optional); null for anything else. */
export function fromBase64(text: unknown): Uint8Array | null {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.replace(/=+$/, "").length % 4 === 1) return null;
  try {
    const binary = atob(text.length % 4 === 0 ? text : text + "=".repeat(4 - (text.length % 4)));
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

/** Decodes Base64 that must hold exactly `length` bytes. */
export function fromBase64Exact(text: unknown, length: number): Uint8Array | null {
  const bytes = fromBase64(text);
  return bytes && bytes.length === length ? bytes : null;
}

export function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** A fresh view over exactly these bytes (Web Crypto wants an ArrayBuffer-backed source). */
const buf = (bytes: Uint8Array): Uint8Array<ArrayBuffer> => new Uint8Array(bytes) as Uint8Array<ArrayBuffer>;

export async function hmacSha256(key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const k = await subtle().importKey("raw", buf(key), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return new Uint8Array(await subtle().sign("HMAC", k, buf(data)));
}

/** HKDF-SHA-256 with a salt of 32 zero bytes (the same key as an empty salt). */
export async function hkdf(ikm: Uint8Array, info: string, length = 32): Promise<Uint8Array> {
  const k = await subtle().importKey("raw", buf(ikm), "HKDF", false, ["deriveBits"]);
  const bits = await subtle().deriveBits({ name: "HKDF", hash: "SHA-256", salt: new Uint8Array(32), info: buf(utf8(info)) }, k, length * 8);
  return new Uint8Array(bits);
}

export async function sha256(data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest("SHA-256", buf(data)));
}

export async function sha512(data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest("SHA-512", buf(data)));
}

export const toHex = (bytes: Uint8Array): string => [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");

/** AES-256-GCM: Base64 of a 12-byte random nonce followed by ciphertext and tag. */
export async function sealBox(key: Uint8Array, plaintext: Uint8Array, aad: string, nonce: Uint8Array = randomBytes(12)): Promise<string> {
  const k = await subtle().importKey("raw", buf(key), "AES-GCM", false, ["encrypt"]);
  const sealed = new Uint8Array(await subtle().encrypt({ name: "AES-GCM", iv: buf(nonce), additionalData: buf(utf8(aad)) }, k, buf(plaintext)));
  return toBase64(concat(nonce, sealed));
}

/** Opens a box made by `sealBox`; null when it is damaged, forged or under another key. */
export async function openBox(key: Uint8Array, box: unknown, aad: string): Promise<Uint8Array | null> {
  const bytes = fromBase64(box);
  if (!bytes || bytes.length < 12 + 16 || key.length !== 32) return null;
  try {
    const k = await subtle().importKey("raw", buf(key), "AES-GCM", false, ["decrypt"]);
    return new Uint8Array(await subtle().decrypt({ name: "AES-GCM", iv: buf(bytes.subarray(0, 12)), additionalData: buf(utf8(aad)) }, k, buf(bytes.subarray(12))));
  } catch {
    return null;
  }
}

/** Constant-time comparison of two byte arrays of the same length. */
export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i]! ^ b[i]!;
  return diff === 0;
}

/** The DER bytes of a PEM public key: the Base64 between the armour lines, whitespace removed. */
export function pemToDer(pem: string): Uint8Array | null {
  const body = pem.replace(/-----BEGIN [^-]+-----/, "").replace(/-----END [^-]+-----/, "").replace(/\s+/g, "");
  return fromBase64(body);
}

export async function importOaepKey(der: Uint8Array): Promise<CryptoKey> {
  return subtle().importKey("spki", buf(der), { name: "RSA-OAEP", hash: "SHA-256" }, false, ["encrypt"]);
}

export async function oaepEncrypt(key: CryptoKey, plaintext: Uint8Array): Promise<string> {
  return toBase64(new Uint8Array(await subtle().encrypt({ name: "RSA-OAEP" }, key, buf(plaintext))));
}
