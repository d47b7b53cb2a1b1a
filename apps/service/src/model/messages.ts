import type { Ctx } from "../context.ts";
import { nowIso } from "../lib/time.ts";

export interface MessageRow {
  id: string;
  chat_id: string;
  seq: number;
  client_id: string | null;
  sender_id: string | null;
  sender_device_id: string | null;
  kind: string;
  envelope: string | null;
  relates_to: string | null;
  thread_root: string | null;
  system: string | null;
  deleted: number;
  silent: number;
  attachments: string | null;
  forwarded: string | null;
  reply_count: number;
  last_reply_at: string | null;
  created_at: string;
  expires_at: string | null;
}

/** Kinds a timeline shows; the others (edit, reaction, delete) are relations applied to a target. */
export const SHOWN_KINDS = ["message", "system", "vote", "notice", "import"] as const;
export const SHOWN_SQL = "('message','system','vote','notice','import')";

/** The record clients get. */
export function messageRecord(row: MessageRow) {
  return recordOf(row, row.envelope ? (JSON.parse(row.envelope) as object) : null);
}

/**
 * The record of a message just stored from `envelope`: the same as `messageRecord`, without
 * parsing back what was serialised a moment before.
 */
export function postedRecord(row: MessageRow, envelope: object | null) {
  return recordOf(row, envelope);
}

function recordOf(row: MessageRow, envelope: object | null) {
  return {
    id: row.id,
    client_id: row.client_id,
    chat_id: row.chat_id,
    seq: row.seq,
    sender_id: row.sender_id,
    sender_device_id: row.sender_device_id,
    created_at: row.created_at,
    kind: row.kind,
    envelope,
    relates_to: row.relates_to,
    system: row.system ? (JSON.parse(row.system) as object) : null,
    deleted: !!row.deleted,
    expires_at: row.expires_at,
    thread_root: row.thread_root,
    reply_count: row.reply_count,
    last_reply_at: row.last_reply_at,
    silent: !!row.silent,
  };
}

export type MessageRecord = ReturnType<typeof messageRecord>;

export interface NewMessage {
  chatId: string;
  clientId?: string | null;
  senderId: string | null;
  senderDeviceId?: string | null;
  kind: string;
  envelope?: object | null;
  relatesTo?: string | null;
  threadRoot?: string | null;
  system?: object | null;
  silent?: boolean;
  attachments?: string[] | null;
  forwarded?: object[] | null;
  mentions?: string[];
  disappearAfter?: number;
}

/**
 * Stores one record under the chat's next sequence number. Runs synchronously, so concurrent
 * requests are ordered by the event loop and every chat's numbers stay strictly increasing.
 */
export function insertMessage(ctx: Ctx, m: NewMessage): MessageRow {
  return ctx.db.tx(() => {
    const { last_seq: seq } = ctx.db.one<{ last_seq: number }>(
      "UPDATE chats SET last_seq = last_seq + 1 WHERE id = ? RETURNING last_seq",
      m.chatId,
    )!;
    const id = crypto.randomUUID();
    const now = nowIso();
    const expires = m.disappearAfter ? new Date(Date.now() + m.disappearAfter * 1000).toISOString() : null;
    const envelope = m.envelope ? JSON.stringify(m.envelope) : null;
    const system = m.system ? JSON.stringify(m.system) : null;
    const attachments = m.attachments?.length ? JSON.stringify(m.attachments) : null;
    const forwarded = m.forwarded?.length ? JSON.stringify(m.forwarded) : null;
    ctx.db.run(
      `INSERT INTO messages (id, chat_id, seq, client_id, sender_id, sender_device_id, kind, envelope, relates_to,
        thread_root, system, silent, attachments, forwarded, created_at, expires_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      id,
      m.chatId,
      seq,
      m.clientId ?? null,
      m.senderId,
      m.senderDeviceId ?? null,
      m.kind,
      envelope,
      m.relatesTo ?? null,
      m.threadRoot ?? null,
      system,
      m.silent ? 1 : 0,
      attachments,
      forwarded,
      now,
      expires,
    );
    for (const userId of new Set(m.mentions ?? [])) {
      ctx.db.run("INSERT OR IGNORE INTO mentions (chat_id, seq, user_id) VALUES (?, ?, ?)", m.chatId, seq, userId);
    }
    return {
      id,
      chat_id: m.chatId,
      seq,
      client_id: m.clientId ?? null,
      sender_id: m.senderId,
      sender_device_id: m.senderDeviceId ?? null,
      kind: m.kind,
      envelope,
      relates_to: m.relatesTo ?? null,
      thread_root: m.threadRoot ?? null,
      system,
      deleted: 0,
      silent: m.silent ? 1 : 0,
      attachments,
      forwarded,
      reply_count: 0,
      last_reply_at: null,
      created_at: now,
      expires_at: expires,
    };
  });
}

export function findMessage(ctx: Ctx, chatId: string, messageId: string): MessageRow | undefined {
  return ctx.db.one<MessageRow>("SELECT * FROM messages WHERE id = ? AND chat_id = ?", messageId, chatId);
}

export function isHidden(ctx: Ctx, userId: string, messageId: string): boolean {
  return !!ctx.db.one("SELECT 1 FROM hidden_messages WHERE user_id = ? AND message_id = ?", userId, messageId);
}
