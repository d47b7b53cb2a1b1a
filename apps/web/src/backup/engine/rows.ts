// The byte layout of a backup row: the group key's export and its sender, sealed with AES-256-GCM
// under the backup key itself, bound to its version, chat and session.
import { BACKUP_ROW } from "../../crypto/labels";
import type { RowContent } from "../../crypto/engine/backupRecords";
import { fromUtf8, openBox, sealBox, utf8 } from "./primitives";

export type RowPlain = RowContent["plain"];

const aad = (version: string, chatId: string, sessionId: string) => [BACKUP_ROW, version, chatId, sessionId].join("\n");

export function sealRow(key: Uint8Array, version: string, row: RowContent): Promise<string> {
  return sealBox(key, utf8(JSON.stringify(row.plain)), aad(version, row.chat_id, row.session_id));
}

/** The row's plaintext, or null when it does not open or lacks one of its four texts. */
export async function openRow(key: Uint8Array, version: string, chatId: string, sessionId: string, data: unknown): Promise<RowPlain | null> {
  const bytes = await openBox(key, data, aad(version, chatId, sessionId));
  if (!bytes) return null;
  let plain: Partial<RowPlain>;
  try {
    plain = JSON.parse(fromUtf8(bytes)) as Partial<RowPlain>;
  } catch {
    return null;
  }
  // "backup row is incomplete": every one of the four texts must be there.
  for (const field of ["session_key", "sender_key", "sender_user", "sender_device"] as const) {
    if (typeof plain?.[field] !== "string" || !plain[field]) return null;
  }
  return plain as RowPlain;
}
