// The service's side of the backup escrow's cryptography: the OPRF evaluation (RFC 9497, base
// mode, ristretto255-SHA512, through @noble/curves, an implementation independent of the client's),
// the key check, the holder proof, and what support needs to turn the operator wraps into a
// recovery code. The labels are the clients' (crypto/README.md lists them); they must never change.
import { createHash, createHmac, createPrivateKey, createPublicKey, hkdfSync, privateDecrypt, randomBytes, scryptSync, timingSafeEqual, createCipheriv, constants } from "node:crypto";
import { ristretto255_oprf } from "@noble/curves/ed25519.js";

export const KEY_CHECK_LABEL = "tovel.backup.check.v1";
export const ESCROW_AUTH_INFO = "tovel.escrow.auth.v1";
export const HOLDER_PROOF_LABEL = "tovel.escrow.proof.v1";
export const RECOVERY_LABEL = "tovel.recovery.v1";
export const OPERATOR_LABEL = "tovel.operator.v1";

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");
const unb64 = (text: string) => Buffer.from(text, "base64");

/** A standard Base64 text that decodes to exactly `length` bytes. */
export function decodeExact(text: unknown, length: number): Buffer | null {
  if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  const bytes = unb64(text);
  return bytes.length === length && bytes.toString("base64") === text ? bytes : null;
}

// ---- OPRF ----

/** A fresh OPRF key: its secret scalar in Base64. */
export function newOprfKey(): string {
  return b64(ristretto255_oprf.oprf.generateKeyPair().secretKey);
}

/** BlindEvaluate; throws on an element that is not a valid, non-identity group element. */
export function oprfEvaluate(secret: string, blinded: Buffer): string {
  return b64(ristretto255_oprf.oprf.blindEvaluate(unb64(secret), blinded));
}

/** DeriveKeyPair's secret scalar, for the published test vectors. */
export function oprfDeriveKey(seed: Uint8Array, info: Uint8Array): Uint8Array {
  return ristretto255_oprf.oprf.deriveKeyPair(seed, info).secretKey;
}

// ---- Checks and proofs ----

/** The key check of a backup key: Base64 of HMAC-SHA-256 over the label. */
export function keyCheck(key: Buffer): string {
  return createHmac("sha256", key).update(KEY_CHECK_LABEL).digest("base64");
}

/** The auth key a PIN wrap carries: HKDF-SHA-256 over the backup key with a zero salt. */
export function authKeyOf(key: Buffer): string {
  return Buffer.from(hkdfSync("sha256", key, Buffer.alloc(32), ESCROW_AUTH_INFO, 32)).toString("base64");
}

/** Whether `mac` proves holding the key behind `authKey` for this challenge. */
export function holderProofValid(authKey: string, nonce: string, mac: string): boolean {
  const expected = createHmac("sha256", unb64(authKey)).update(`${HOLDER_PROOF_LABEL}\n${nonce}`).digest();
  const given = decodeExact(mac, 32);
  return given !== null && timingSafeEqual(expected, given);
}

export function equalTexts(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

export const sha256Base64 = (text: string) => createHash("sha256").update(text).digest("base64");

// ---- Operator key and recovery codes ----

export interface OperatorKey {
  /** The public key as PEM, served to clients. */
  pem: string;
  /** Lowercase hex SHA-256 of the public key's DER, the value clients are built with. */
  fingerprint: string;
  /** Opens an operator wrap: answers the version and the backup key, or null. */
  open(wrapped: string): { version: string; key: Buffer } | null;
}

export function loadOperatorKey(privatePem: string): OperatorKey {
  const privateKey = createPrivateKey(privatePem);
  const publicKey = createPublicKey(privateKey);
  const der = publicKey.export({ type: "spki", format: "der" });
  return {
    pem: publicKey.export({ type: "spki", format: "pem" }).toString(),
    fingerprint: createHash("sha256").update(der).digest("hex"),
    open(wrapped) {
      try {
        const plain = privateDecrypt({ key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha256" }, unb64(wrapped)).toString("utf8");
        const [label, version, key, ...rest] = plain.split("\n");
        const bytes = decodeExact(key, 32);
        if (label !== OPERATOR_LABEL || !version || rest.length > 0 || !bytes) return null;
        return { version, key: bytes };
      } catch {
        return null;
      }
    },
  };
}

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

/** A recovery code: 20 characters of the RFC 4648 Base32 alphabet, shown in groups of five. */
export function newRecoveryCode(): string {
  const bytes = randomBytes(20);
  return [...bytes].map((b) => BASE32[b & 31]).join("");
}

/** scrypt of the code with its label: the wrap key (first 32 bytes) and the verifier (last 32). */
export function recoverySecrets(code: string, salt: Buffer): { wrapKey: Buffer; verifier: string } {
  const out = scryptSync(`${RECOVERY_LABEL}\n${code}`, salt, 64, { N: 32768, r: 8, p: 1, maxmem: 64 * 1024 * 1024 });
  return { wrapKey: out.subarray(0, 32), verifier: out.subarray(32).toString("base64") };
}

/** A recovery wrap of one backup key: Base64 of nonce, then AES-256-GCM ciphertext and tag. */
export function recoveryWrap(wrapKey: Buffer, version: string, key: Buffer): string {
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", wrapKey, nonce);
  cipher.setAAD(Buffer.from(`${RECOVERY_LABEL}\n${version}`));
  const sealed = Buffer.concat([cipher.update(key), cipher.final(), cipher.getAuthTag()]);
  return Buffer.concat([nonce, sealed]).toString("base64");
}
