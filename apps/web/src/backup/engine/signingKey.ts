// The user's signing key on this device: the object (a second Account used only for its Ed25519
// key pair), its export text, keeping it sealed here, its backup under a key derived from the
// backup key, and the comparison value shown when approving a device.
import { Account } from "../../crypto/module";
import { deviceStatement, type DeviceRecord } from "../../crypto/engine";
import { APPROVAL_CODE, SIGNING_BACKUP_AAD, SIGNING_BACKUP_INFO } from "../../crypto/labels";
import { fromBase64Exact, fromUtf8, hkdf, openBox, randomBytes, sealBox, sha512, toBase64, utf8 } from "./primitives";

/** The signing key object's export: its pickle under a fresh key, and that key. */
export function exportSigningKey(key: Account): string {
  const pickleKey = randomBytes(32);
  return JSON.stringify({ pickle: key.pickle(pickleKey), key: toBase64(pickleKey) });
}

/** Opens an export text; null when it does not. */
export function importSigningKey(text: unknown): Account | null {
  if (typeof text !== "string") return null;
  try {
    const { pickle, key } = JSON.parse(text) as { pickle?: unknown; key?: unknown };
    const pickleKey = fromBase64Exact(key, 32);
    if (typeof pickle !== "string" || !pickleKey) return null;
    return Account.unpickle(pickle, pickleKey);
  } catch {
    return null;
  }
}

export const publicKeyOf = (key: Account): string => key.identityKeys().ed25519;

export function signDevice(key: Account, device: Pick<DeviceRecord, "user_id" | "id" | "ed25519" | "curve25519">): string {
  return key.sign(deviceStatement(device));
}

const signingAad = (userId: string, version: string, publicKey: string) => [SIGNING_BACKUP_AAD, userId, version, publicKey].join("\n");

export async function sealSigningBackup(backupKey: Uint8Array, userId: string, version: string, publicKey: string, exportText: string): Promise<string> {
  return sealBox(await hkdf(backupKey, SIGNING_BACKUP_INFO), utf8(exportText), signingAad(userId, version, publicKey));
}

export async function openSigningBackup(backupKey: Uint8Array, userId: string, version: string, publicKey: string, data: string): Promise<string | null> {
  const plain = await openBox(await hkdf(backupKey, SIGNING_BACKUP_INFO), data, signingAad(userId, version, publicKey));
  if (!plain) return null;
  try {
    return fromUtf8(plain);
  } catch {
    return null;
  }
}

/** Groups of five digits in the approval code. */
export const APPROVAL_CODE_GROUPS = 8;

/**
 * The value two devices compare before one approves the other. The service assigns device ids,
 * so it could search for a device of its own whose six-digit code matches; forty digits (about
 * 133 bits of SHA-512) put such a search out of reach. Shown as eight groups of five digits.
 */
export async function approvalCode(device: Pick<DeviceRecord, "user_id" | "id" | "ed25519" | "curve25519">): Promise<string> {
  const digest = await sha512(utf8(`${APPROVAL_CODE}\n${deviceStatement(device)}`));
  const groups: string[] = [];
  for (let g = 0; g < APPROVAL_CODE_GROUPS; g++) {
    let value = 0;
    for (let i = 0; i < 5; i++) value = value * 256 + digest[5 * g + i]!;
    groups.push(String(value % 100000).padStart(5, "0"));
  }
  return groups.join(" ");
}
