// Shared state of the key backup and its escrow: the current version, advanced protection, the
// PIN escrow's counters, holder proofs, and the notices the user's devices get when any of it
// changes.
import type { Ctx } from "../context.ts";
import { nowIso } from "../lib/time.ts";

export interface BackupState {
  user_id: string;
  current_version: string | null;
  advanced_protection: number;
  pin_key_id: string | null;
  pin_attempts: number;
  pin_locked_until: string | null;
}

/** How long a holder proof lets a session change the escrow. */
export const PROOF_VALID_MS = 10 * 60_000;

export function backupState(ctx: Ctx, userId: string): BackupState {
  ctx.db.run("INSERT OR IGNORE INTO backup_state (user_id) VALUES (?)", userId);
  return ctx.db.one<BackupState>("SELECT * FROM backup_state WHERE user_id = ?", userId)!;
}

export function versionCheck(ctx: Ctx, userId: string, version: string): string | null {
  return ctx.db.one<{ key_check: string }>("SELECT key_check FROM backup_versions WHERE user_id = ? AND id = ?", userId, version)?.key_check ?? null;
}

/** Whether this session proved, within the last ten minutes, that it holds one of the user's backup keys. */
export function provenRecently(ctx: Ctx, sessionId: string): boolean {
  const row = ctx.db.one<{ proven_at: string | null }>("SELECT proven_at FROM escrow_sessions WHERE session_id = ?", sessionId);
  return !!row?.proven_at && Date.now() - Date.parse(row.proven_at) <= PROOF_VALID_MS;
}

export function markProven(ctx: Ctx, sessionId: string): void {
  ctx.db.run(
    `INSERT INTO escrow_sessions (session_id, proven_at) VALUES (?, ?)
     ON CONFLICT(session_id) DO UPDATE SET proven_at = excluded.proven_at, nonce = NULL, nonce_expires_at = NULL`,
    sessionId,
    nowIso(),
  );
}

/** Deletes everything kept for one backup version. */
export function deleteVersion(ctx: Ctx, userId: string, version: string): void {
  ctx.db.tx(() => {
    for (const table of ["backup_rows", "account_keys", "pin_wraps", "pin_exhausted", "operator_wraps", "signing_key_backups"]) {
      ctx.db.run(`DELETE FROM ${table} WHERE user_id = ? AND version = ?`, userId, version);
    }
    ctx.db.run("DELETE FROM backup_versions WHERE user_id = ? AND id = ?", userId, version);
  });
}

/** The other sessions of the user learn that the backup's versions or rows changed. */
export function announceBackup(ctx: Ctx, userId: string, exceptSession?: string): void {
  const sessions = ctx.db
    .all<{ session_id: string }>("SELECT session_id FROM devices WHERE user_id = ?", userId)
    .map((d) => d.session_id)
    .filter((s) => s !== exceptSession);
  ctx.bus.toSessions(sessions, "key_backup.changed", {});
}

/** Every device of the user learns that the escrow (PIN, account copy, protection) changed. */
export function announceEscrow(ctx: Ctx, userId: string): void {
  ctx.bus.toUsers([userId], "key_escrow.changed", {});
}
