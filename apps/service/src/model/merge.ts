import type { Ctx } from "../context.ts";
import { addSystemMessage, announceChat, directKey, removeMember } from "./chats.ts";
import { revokeSession } from "./devices.ts";
import { peersOf } from "./users.ts";

/**
 * Joins the account `goneId` into `keepId` after the keeper proved they own its phone number:
 * chats, contacts, blocks and sign-in identities move over, the old id answers as the keeper from
 * then on, and the old account's sessions end.
 */
export function mergeAccounts(ctx: Ctx, keepId: string, goneId: string): void {
  const touchedChats = new Set<string>();
  const goneSessions = ctx.db.all<{ id: string }>("SELECT id FROM sessions WHERE user_id = ? AND revoked_at IS NULL", goneId);
  const goneRow = ctx.db.one<{ phone: string | null; email: string | null; email_verified: number; password_hash: string | null; pin_hash: string | null; recovery_email: string | null }>(
    "SELECT phone, email, email_verified, password_hash, pin_hash, recovery_email FROM users WHERE id = ?",
    goneId,
  )!;
  const oldPeers = peersOf(ctx, goneId);
  ctx.db.tx(() => {
    for (const m of ctx.db.all<{ chat_id: string; kind: string }>(
      "SELECT m.chat_id, c.kind FROM members m JOIN chats c ON c.id = m.chat_id WHERE m.user_id = ?",
      goneId,
    )) {
      touchedChats.add(m.chat_id);
      const keeperIn = ctx.db.one("SELECT 1 FROM members WHERE chat_id = ? AND user_id = ?", m.chat_id, keepId);
      if (keeperIn) {
        ctx.db.run("DELETE FROM members WHERE chat_id = ? AND user_id = ?", m.chat_id, goneId);
      } else {
        ctx.db.run("UPDATE members SET user_id = ? WHERE chat_id = ? AND user_id = ?", keepId, m.chat_id, goneId);
      }
      if (m.kind === "direct") {
        const ids = ctx.db.all<{ user_id: string }>("SELECT user_id FROM members WHERE chat_id = ?", m.chat_id).map((r) => r.user_id);
        const key = ids.length === 2 ? directKey(ids[0], ids[1]) : null;
        const clash = key ? ctx.db.one("SELECT 1 FROM chats WHERE direct_key = ? AND id != ?", key, m.chat_id) : undefined;
        ctx.db.run("UPDATE chats SET direct_key = ? WHERE id = ?", clash ? null : key, m.chat_id);
      }
      if (m.kind === "self") ctx.db.run("UPDATE chats SET direct_key = NULL WHERE id = ?", m.chat_id);
    }
    ctx.db.run("INSERT OR IGNORE INTO contacts (user_id, contact_id, created_at) SELECT ?, contact_id, created_at FROM contacts WHERE user_id = ? AND contact_id != ?", keepId, goneId, keepId);
    ctx.db.run("INSERT OR IGNORE INTO contacts (user_id, contact_id, created_at) SELECT user_id, ?, created_at FROM contacts WHERE contact_id = ? AND user_id != ?", keepId, goneId, keepId);
    ctx.db.run("DELETE FROM contacts WHERE user_id = ? OR contact_id = ?", goneId, goneId);
    ctx.db.run("INSERT OR IGNORE INTO blocks (user_id, blocked_id, created_at) SELECT ?, blocked_id, created_at FROM blocks WHERE user_id = ? AND blocked_id != ?", keepId, goneId, keepId);
    ctx.db.run("INSERT OR IGNORE INTO blocks (user_id, blocked_id, created_at) SELECT user_id, ?, created_at FROM blocks WHERE blocked_id = ? AND user_id != ?", keepId, goneId, keepId);
    ctx.db.run("DELETE FROM blocks WHERE user_id = ? OR blocked_id = ?", goneId, goneId);
    ctx.db.run("UPDATE identities SET user_id = ? WHERE user_id = ?", keepId, goneId);
    // The joined account's published keys are the keeper's now, so its devices may register again.
    ctx.db.run("UPDATE published_keys SET user_id = ? WHERE user_id = ?", keepId, goneId);
    ctx.db.run("UPDATE users SET merged_into = ? WHERE merged_into = ?", keepId, goneId);
    ctx.db.run("UPDATE users SET phone = NULL, email = NULL, password_hash = NULL, pin_hash = NULL, recovery_email = NULL, merged_into = ? WHERE id = ?", keepId, goneId);
    const keeper = ctx.db.one<{ email: string | null }>("SELECT email FROM users WHERE id = ?", keepId)!;
    // The number keeps the PIN that protected it, so joining accounts does not weaken its sign-in.
    ctx.db.run(
      "UPDATE users SET phone = ?, pin_hash = COALESCE(?, pin_hash), recovery_email = CASE WHEN ? IS NULL THEN recovery_email ELSE ? END WHERE id = ?",
      goneRow.phone,
      goneRow.pin_hash,
      goneRow.pin_hash,
      goneRow.recovery_email,
      keepId,
    );
    if (!keeper.email && goneRow.email) {
      ctx.db.run("UPDATE users SET email = ?, email_verified = ?, password_hash = COALESCE(password_hash, ?) WHERE id = ?", goneRow.email, goneRow.email_verified, goneRow.password_hash, keepId);
    }
  });
  const everyone = [keepId, goneId];
  ctx.bus.toUsers(everyone, "account.merged", { user_id: keepId });
  for (const session of goneSessions) revokeSession(ctx, session.id);
  for (const chatId of touchedChats) announceChat(ctx, chatId, true);
  ctx.bus.toUsers(oldPeers.filter((id) => id !== goneId && id !== keepId), "user.updated", { user_id: goneId });
  ctx.bus.toUsers(everyone, "me.updated", {});
}

/**
 * Deletes an account: the profile and every sign-in method go, every session ends, the person
 * leaves their groups, and their one-to-one chats stay so the other person keeps the history,
 * shown as from a deleted account.
 */
export function deleteAccount(ctx: Ctx, userId: string): void {
  const sessions = ctx.db.all<{ id: string }>("SELECT id FROM sessions WHERE user_id = ? AND revoked_at IS NULL", userId);
  const peers = peersOf(ctx, userId);
  const groups = ctx.db.all<{ chat_id: string }>(
    "SELECT m.chat_id FROM members m JOIN chats c ON c.id = m.chat_id WHERE m.user_id = ? AND m.removed = 0 AND c.kind = 'group'",
    userId,
  );
  for (const g of groups) {
    addSystemMessage(ctx, g.chat_id, userId, { event: "member_left" });
    removeMember(ctx, g.chat_id, userId);
    announceChat(ctx, g.chat_id, true, [userId]);
  }
  for (const session of sessions) revokeSession(ctx, session.id);
  ctx.db.tx(() => {
    ctx.db.run(
      `UPDATE users SET deleted = 1, email = NULL, phone = NULL, password_hash = NULL, pin_hash = NULL, recovery_email = NULL,
        totp_secret = NULL, totp_pending = NULL, handle = NULL, display_name = '', about = '',
        avatar_version = 0, status_emoji = NULL, status_text = NULL, status_until = NULL, quiet_hours = NULL WHERE id = ?`,
      userId,
    );
    ctx.db.run("DELETE FROM user_avatars WHERE user_id = ?", userId);
    ctx.db.run("DELETE FROM contacts WHERE user_id = ? OR contact_id = ?", userId, userId);
    ctx.db.run("DELETE FROM blocks WHERE user_id = ?", userId);
    ctx.db.run("DELETE FROM identities WHERE user_id = ?", userId);
    ctx.db.run("DELETE FROM signing WHERE user_id = ?", userId);
  });
  ctx.bus.toUsers(peers.filter((id) => id !== userId), "user.updated", { user_id: userId });
  ctx.bus.toUsers(peers.filter((id) => id !== userId), "devices.changed", { user_id: userId });
}
