import type { Ctx } from "../context.ts";
import { nowIso } from "../lib/time.ts";
import { findMember, memberIds, visibleReadSeq } from "./chats.ts";

/**
 * Moves a member's read and delivered marks forward (never back) and tells the chat. Reading
 * implies delivery. Answers whether anything changed.
 */
export function advanceMarks(ctx: Ctx, chatId: string, userId: string, marks: { read?: number; delivered?: number }): boolean {
  const member = findMember(ctx, chatId, userId);
  if (!member) return false;
  const last = ctx.db.one<{ last_seq: number }>("SELECT last_seq FROM chats WHERE id = ?", chatId)!.last_seq;
  const read = Math.min(Math.max(member.read_seq, marks.read ?? 0), last);
  const delivered = Math.min(Math.max(member.delivered_seq, marks.delivered ?? 0, read), last);
  const unmark = marks.read !== undefined && member.marked_unread;
  if (read === member.read_seq && delivered === member.delivered_seq && !unmark) return false;
  const now = nowIso();
  ctx.db.tx(() => {
    ctx.db.run(
      "UPDATE members SET read_seq = ?, delivered_seq = ?, marked_unread = CASE WHEN ? THEN 0 ELSE marked_unread END WHERE chat_id = ? AND user_id = ?",
      read,
      delivered,
      unmark ? 1 : 0,
      chatId,
      userId,
    );
    if (read > member.read_seq) ctx.db.run("INSERT INTO receipts (chat_id, user_id, kind, seq, at) VALUES (?, ?, 'read', ?, ?)", chatId, userId, read, now);
    if (delivered > member.delivered_seq) {
      ctx.db.run("INSERT INTO receipts (chat_id, user_id, kind, seq, at) VALUES (?, ?, 'delivered', ?, ?)", chatId, userId, delivered, now);
    }
  });
  announceReceipt(ctx, chatId, userId);
  return true;
}

/** Sends a member's marks to the chat; people who do not share read receipts see no read mark. */
export function announceReceipt(ctx: Ctx, chatId: string, userId: string): void {
  const member = findMember(ctx, chatId, userId);
  if (!member) return;
  const shown: string[] = [];
  const withheld: string[] = [];
  for (const id of memberIds(ctx, chatId)) {
    (visibleReadSeq(ctx, id, userId, member.read_seq) === member.read_seq ? shown : withheld).push(id);
  }
  const payload = { chat_id: chatId, user_id: userId, read_seq: member.read_seq, delivered_seq: member.delivered_seq };
  ctx.bus.toUsers(shown, "receipt", payload);
  ctx.bus.toUsers(withheld, "receipt", { ...payload, read_seq: 0 });
}

/** When a member's mark first reached `seq`, or null. */
export function markTime(ctx: Ctx, chatId: string, userId: string, kind: "read" | "delivered", seq: number): string | null {
  return (
    ctx.db.one<{ at: string }>(
      "SELECT at FROM receipts WHERE chat_id = ? AND user_id = ? AND kind = ? AND seq >= ? ORDER BY seq LIMIT 1",
      chatId,
      userId,
      kind,
      seq,
    )?.at ?? null
  );
}
