// Storing a message a member sends, for the messages route and for the scheduler, which sends a
// held message at its time: the record goes in, the chat's members hear of it, members with no
// page open are pushed, and a thread's summary follows its replies.
import type { Ctx } from "../context.ts";
import { emitMessage, findMember, isAdmin, memberIds, type ChatSettings, type MemberRow, type Membership } from "./chats.ts";
import { insertMessage, postedRecord, type MessageRecord, type MessageRow } from "./messages.ts";
import { pushMessage } from "./push.ts";
import { effectiveNotify, isSpaceAdminOf } from "./spaces.ts";
import { findUser, hasBlocked } from "./users.ts";

export interface Envelope {
  alg: string;
  session_id: string;
  sender_key: string;
  device_id: string;
  ciphertext: string;
}

export interface Posting {
  chat: ChatSettings;
  senderId: string;
  deviceId: string;
  clientId: string;
  kind: string;
  envelope: Envelope;
  relatesTo?: string | null;
  threadRoot: string | null;
  silent?: boolean;
  attachments?: string[];
  forwarded?: { key: string; message_id: string }[];
  mentions?: string[];
  /** A member the record is kept from for good (they blocked the sender). */
  withheldFrom: string;
}

/** Why this member may not post here now, as a status and a sentence; null when they may. */
export function postRefusal(ctx: Ctx, chat: ChatSettings, member: Pick<Membership, "role">, userId: string, kind: string, threadRoot: string | null): { code: string; detail: string } | null {
  // In an announcement channel only admins start messages; everyone may reply in threads, react
  // and vote.
  const threadReply = chat.kind === "channel" && (threadRoot !== null || kind === "reaction" || kind === "vote");
  const admin = isAdmin(member) || (chat.kind === "channel" && isSpaceAdminOf(ctx, chat, userId));
  if (chat.only_admins_post && !admin && !threadReply) return { code: "admins_only", detail: "Only admins can send messages in this chat." };
  if (chat.kind === "direct") {
    const other = otherMember(ctx, chat.id, userId);
    if (other && hasBlocked(ctx, userId, other)) return { code: "blocked", detail: "Unblock this person to message them." };
    if (other && findUser(ctx, other)?.deleted) return { code: "deleted_account", detail: "This account was deleted, so it cannot get messages." };
  }
  return null;
}

// The other person of a direct chat counts even when they deleted the chat on their side.
const otherMember = (ctx: Ctx, chatId: string, userId: string) =>
  ctx.db.one<{ user_id: string }>("SELECT user_id FROM members WHERE chat_id = ? AND user_id != ?", chatId, userId)?.user_id;

/**
 * In a direct chat, someone who blocked the sender never gets what they send, and the sender is
 * not told: the record is kept for the sender and hidden from that person for good.
 */
export function withheldFromOf(ctx: Ctx, chat: ChatSettings, senderId: string): string {
  if (chat.kind !== "direct") return "";
  const other = otherMember(ctx, chat.id, senderId);
  return other && hasBlocked(ctx, other, senderId) ? other : "";
}

/** Stores the record and what follows from it, in one transaction. */
export function storePosting(ctx: Ctx, p: Posting): MessageRow {
  const chatId = p.chat.id;
  return ctx.db.tx(() => {
    const stored = insertMessage(ctx, {
      chatId,
      clientId: p.clientId,
      senderId: p.senderId,
      senderDeviceId: p.deviceId,
      kind: p.kind,
      envelope: p.envelope,
      relatesTo: p.relatesTo ?? null,
      threadRoot: p.threadRoot,
      silent: p.silent,
      attachments: p.attachments,
      forwarded: p.forwarded,
      mentions: (p.mentions ?? []).filter((id) => id !== p.senderId && findMember(ctx, chatId, id)),
      disappearAfter: p.chat.disappear_after,
    });
    if (p.withheldFrom) ctx.db.run("INSERT OR IGNORE INTO hidden_messages (user_id, message_id) VALUES (?, ?)", p.withheldFrom, stored.id);
    if (p.chat.kind === "direct" || p.chat.kind === "self") {
      // A new message brings a deleted one-to-one chat back for both people.
      ctx.db.run("UPDATE members SET hidden = 0 WHERE chat_id = ? AND hidden = 1 AND user_id != ?", chatId, p.withheldFrom);
    }
    if (p.kind === "message" && !p.threadRoot) {
      // Archived chats come back with a new message unless the member keeps them archived.
      ctx.db.run(
        `UPDATE members SET archived = 0 WHERE chat_id = ? AND archived = 1 AND user_id != ? AND user_id != ?
         AND EXISTS (SELECT 1 FROM users u WHERE u.id = members.user_id AND u.keep_archived = 0)`,
        chatId,
        p.senderId,
        p.withheldFrom,
      );
    }
    if (p.kind === "message" || p.kind === "notice" || p.kind === "vote") {
      // Sending implies having read everything before it.
      ctx.db.run(
        "UPDATE members SET read_seq = ?, delivered_seq = MAX(delivered_seq, ?) WHERE chat_id = ? AND user_id = ? AND read_seq < ?",
        stored.seq,
        stored.seq,
        chatId,
        p.senderId,
        stored.seq,
      );
    }
    return stored;
  });
}

/** Tells the members of a stored record; answers the record the sender gets back. */
export function announcePosting(ctx: Ctx, p: Posting, row: MessageRow): MessageRecord {
  const record = postedRecord(row, p.envelope);
  const members = emitMessage(ctx, row, record, p.withheldFrom ? [p.withheldFrom] : []);
  if (p.kind === "message" && !p.silent && !p.threadRoot) pushToMembers(ctx, p.chat, row, p.senderId, p.withheldFrom, p.mentions ?? [], members);
  if (p.threadRoot && (p.kind === "message" || p.kind === "notice")) updateThread(ctx, p.chat, p.threadRoot);
  return record;
}

/** Pushes a new message to the browsers of members whose pages are closed (see model/push.ts). */
function pushToMembers(ctx: Ctx, chat: ChatSettings, row: MessageRow, senderId: string, withheldFrom: string, mentions: string[], audience: string[]): void {
  // Only members with no page open get a push, and presence is known without the database: in a
  // chat whose members are all online, which is when messages come fastest, nothing is read.
  const anyOffline = audience.some((id) => id !== senderId && id !== withheldFrom && !ctx.presence.isUserOnline(id));
  if (!anyOffline) return;
  const sender = findUser(ctx, senderId);
  const senderName = sender?.display_name ?? "";
  const members = ctx.db.all<MemberRow>(
    "SELECT * FROM members WHERE chat_id = ? AND removed = 0 AND hidden = 0 AND user_id != ? AND user_id != ?",
    chat.id,
    senderId,
    withheldFrom,
  );
  for (const member of members) {
    // A channel that follows its space's setting notifies by the space's setting.
    const notify = effectiveNotify(ctx, chat, member);
    pushMessage(ctx, { user_id: member.user_id, archived: member.archived, muted_until: notify.muted_until, mentions_only: Number(notify.mentions_only) }, {
      chatId: chat.id,
      messageId: row.id,
      title: chat.kind === "direct" ? senderName || "Tovel" : chat.title || "Tovel",
      senderName,
      mentioned: mentions.includes(member.user_id),
      tone: member.message_tone,
    });
  }
}

export function updateThread(ctx: Ctx, chat: Pick<ChatSettings, "id">, rootId: string): void {
  const summary = ctx.db.one<{ n: number; last: string | null }>(
    "SELECT COUNT(*) AS n, MAX(created_at) AS last FROM messages WHERE chat_id = ? AND thread_root = ? AND kind = 'message' AND deleted = 0",
    chat.id,
    rootId,
  )!;
  ctx.db.run("UPDATE messages SET reply_count = ?, last_reply_at = ? WHERE id = ?", summary.n, summary.last, rootId);
  ctx.bus.toUsers(memberIds(ctx, chat.id), "thread.updated", {
    chat_id: chat.id,
    message_id: rootId,
    reply_count: summary.n,
    last_reply_at: summary.last,
  });
}
