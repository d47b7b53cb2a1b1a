import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, forbidden, notFound } from "../http/errors.ts";
import { body, bool, queryInt, queryText, requireUuid, text, uuid } from "../http/validation.ts";
import { isKeyText } from "../lib/ed25519.ts";
import { nowIso } from "../lib/time.ts";
import { chatSettings, emitMessage, findChat, findMember, isAdmin, membership, NOT_IN_CHAT, requireMember, visibleReadSeq } from "../model/chats.ts";
import { deviceOfSession, sendingDevice } from "../model/devices.ts";
import { findMessage, insertMessage, messageRecord, SHOWN_KINDS, SHOWN_SQL, type MessageRow } from "../model/messages.ts";
import { announcePosting, postRefusal, storePosting, updateThread, withheldFromOf, type Posting } from "../model/posting.ts";
import { markTime } from "../model/receipts.ts";

const POST_BODY_LIMIT = 512 * 1024;
const POSTABLE = ["message", "notice", "vote", "reaction", "edit"];
const NOT_AVAILABLE = "This message is not available to you. It may have been deleted, or you are not in this chat.";

export const envelopeSchema = {
  type: "object",
  additionalProperties: false,
  required: ["alg", "session_id", "sender_key", "device_id", "ciphertext"],
  properties: {
    alg: { type: "string", const: "m.megolm.v1.aes-sha2" },
    session_id: text(128, 1),
    sender_key: text(64, 1),
    device_id: text(64, 1),
    ciphertext: text(262_144, 1),
  },
};

const postSchema = body(
  {
    client_id: { type: "string", pattern: "^[A-Za-z0-9_-]{1,64}$" },
    kind: { type: "string", enum: POSTABLE },
    envelope: envelopeSchema,
    relates_to: uuid,
    thread_root: uuid,
    mentions: { type: "array", maxItems: 256, items: uuid },
    attachments: { type: "array", maxItems: 100, items: text(512, 1) },
    forwarded: {
      type: "array",
      maxItems: 100,
      items: { type: "object", additionalProperties: false, required: ["key", "message_id"], properties: { key: text(512, 1), message_id: uuid } },
    },
    silent: bool,
  },
  ["client_id", "kind", "envelope"],
);

interface PostBody {
  client_id: string;
  kind: string;
  envelope: { alg: string; session_id: string; sender_key: string; device_id: string; ciphertext: string };
  relates_to?: string;
  thread_root?: string;
  mentions?: string[];
  attachments?: string[];
  forwarded?: { key: string; message_id: string }[];
  silent?: boolean;
}

/** Visibility of stored records for one member: after their clear mark, not hidden, not expired. */
const VISIBLE = `m.seq > ? AND (m.expires_at IS NULL OR m.expires_at > ?)
  AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.user_id = ? AND h.message_id = m.id)`;

export function registerMessageRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.post("/api/chats/:id/messages", { bodyLimit: POST_BODY_LIMIT, schema: postSchema }, async (req, reply) => {
    const auth = requireAuth(req);
    const chatId = (req.params as { id: string }).id;
    const b = req.body as PostBody;
    const chat = chatSettings(ctx, chatId);
    if (!chat) throw notFound(NOT_IN_CHAT, "chat_not_found");
    const member = membership(ctx, chatId, auth.userId);
    if (!member) throw forbidden("You are not a member of this chat.", "not_member");

    // A repeated post (a retry after a lost answer) returns the record stored the first time. The
    // check and the insert below run without awaiting, so concurrent repeats cannot both insert.
    const existing = ctx.db.one<MessageRow>(
      "SELECT * FROM messages WHERE chat_id = ? AND sender_id = ? AND client_id = ?",
      chatId,
      auth.userId,
      b.client_id,
    );
    if (existing) return reply.status(200).send(messageRecord(existing));

    const device = sendingDevice(ctx, auth.sessionId);
    if (!device) throw forbidden("Register this device before sending messages.", "no_device");
    if (b.envelope.device_id !== device.id || !isKeyText(b.envelope.sender_key) || b.envelope.sender_key !== device.curve25519) {
      throw badRequest("The message's envelope names another device than the one that sent it.", "envelope_device");
    }
    let threadRoot: string | null = null;
    if (b.kind === "reaction" || b.kind === "edit" || b.kind === "vote") {
      if (!b.relates_to) throw badRequest(`A ${b.kind} needs the field "relates_to".`, "relates_to_missing");
      const target = findMessage(ctx, chatId, b.relates_to);
      if (!target || !(SHOWN_KINDS as readonly string[]).includes(target.kind) || target.seq <= member.cleared_seq) {
        throw notFound("The message this refers to is not in this chat.", "target_not_found");
      }
      if (target.deleted) throw badRequest("The message this refers to was deleted.", "target_deleted");
      // A system line is written by the service (its sender is the member who acted), so nobody edits it.
      if (b.kind === "edit" && target.kind === "system") throw forbidden("System lines cannot be edited.", "not_editable");
      if (b.kind === "edit" && target.sender_id !== auth.userId) throw forbidden("You can only edit your own messages.", "not_sender");
      if (b.kind === "vote" && target.kind !== "message") throw badRequest("A vote must refer to a poll message.", "not_poll");
      // Relations live in the timeline of their target, so a thread's reactions and edits arrive
      // with the thread's pages.
      threadRoot = target.thread_root;
    } else if (b.relates_to !== undefined) {
      throw badRequest(`A ${b.kind} cannot refer to another message.`, "unexpected_relates_to");
    }
    if (b.thread_root !== undefined && (b.kind === "message" || b.kind === "notice")) {
      const root = findMessage(ctx, chatId, b.thread_root);
      if (!root || root.thread_root !== null || !(SHOWN_KINDS as readonly string[]).includes(root.kind) || root.seq <= member.cleared_seq) {
        throw notFound("The thread this reply belongs to is not in this chat.", "thread_not_found");
      }
      threadRoot = root.id;
    } else if (b.thread_root !== undefined && threadRoot !== b.thread_root) {
      throw badRequest("This reply names another thread than the message it refers to.", "thread_mismatch");
    }
    if (b.silent && b.kind !== "message") throw badRequest("Only a message can be sent silently.", "bad_silent");

    const refusal = postRefusal(ctx, chat, member, auth.userId, b.kind, threadRoot);
    if (refusal) throw forbidden(refusal.detail, refusal.code);
    const posting: Posting = {
      chat,
      senderId: auth.userId,
      deviceId: device.id,
      clientId: b.client_id,
      kind: b.kind,
      envelope: b.envelope,
      relatesTo: b.relates_to ?? null,
      threadRoot,
      silent: b.silent,
      attachments: b.attachments,
      forwarded: b.forwarded,
      mentions: b.mentions,
      withheldFrom: withheldFromOf(ctx, chat, auth.userId),
    };
    // One record serves both the notice and the answer.
    const record = announcePosting(ctx, posting, storePosting(ctx, posting));
    return reply.status(201).send(record);
  });

  app.get("/api/chats/:id/messages", async (req) => {
    const { userId } = requireAuth(req);
    const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
    const query = req.query as Record<string, unknown>;
    const limit = queryInt(query, "limit", { min: 1, max: 200, fallback: 50 })!;
    const before = queryInt(query, "before", { min: 0, max: 2 ** 52 });
    const after = queryInt(query, "after", { min: 0, max: 2 ** 52 });
    const thread = queryText(query, "thread", 64);
    if (before !== undefined && after !== undefined) throw badRequest('Use either "before" or "after", not both.');
    const now = nowIso();
    const base = [member.cleared_seq, now, userId] as const;
    let rows: MessageRow[];
    if (thread !== undefined) {
      requireUuid(thread, "thread");
      if (before !== undefined) throw badRequest('A thread is read with "after".');
      rows = ctx.db.all<MessageRow>(
        `SELECT * FROM messages m WHERE m.chat_id = ? AND m.thread_root = ? AND m.seq > ? AND ${VISIBLE} ORDER BY m.seq LIMIT ?`,
        chat.id,
        thread,
        after ?? 0,
        ...base,
        limit,
      );
    } else if (after !== undefined) {
      rows = ctx.db.all<MessageRow>(
        `SELECT * FROM messages m WHERE m.chat_id = ? AND m.thread_root IS NULL AND m.seq > ? AND ${VISIBLE} ORDER BY m.seq LIMIT ?`,
        chat.id,
        after,
        ...base,
        limit,
      );
    } else {
      rows = ctx.db
        .all<MessageRow>(
          `SELECT * FROM messages m WHERE m.chat_id = ? AND m.thread_root IS NULL AND m.seq < ? AND ${VISIBLE} ORDER BY m.seq DESC LIMIT ?`,
          chat.id,
          before ?? 2 ** 53,
          ...base,
          limit,
        )
        .reverse();
    }
    return rows.map(messageRecord);
  });

  const visibleMessage = (chatId: string, messageId: string, userId: string) => {
    requireUuid(messageId, "message");
    const chat = findChat(ctx, chatId);
    const member = chat ? findMember(ctx, chatId, userId) : undefined;
    if (!chat || !member) throw notFound(NOT_AVAILABLE, "message_not_found");
    const row = ctx.db.one<MessageRow>(`SELECT * FROM messages m WHERE m.id = ? AND m.chat_id = ? AND m.kind IN ${SHOWN_SQL} AND ${VISIBLE}`, messageId, chatId, member.cleared_seq, nowIso(), userId);
    if (!row) throw notFound(NOT_AVAILABLE, "message_not_found");
    return { chat, member, row };
  };

  app.delete("/api/chats/:id/messages/:messageId", async (req, reply) => {
    const auth = requireAuth(req);
    const params = req.params as { id: string; messageId: string };
    const { chat, member } = requireMember(ctx, params.id, auth.userId);
    const target = findMessage(ctx, chat.id, params.messageId);
    if (!target || target.seq <= member.cleared_seq) throw notFound("That message does not exist.", "message_not_found");
    if (!["message", "notice", "vote"].includes(target.kind)) throw forbidden("This message cannot be deleted.", "not_deletable");
    const mayDelete = target.sender_id === auth.userId || (chat.kind === "group" && isAdmin(member));
    if (!mayDelete) throw forbidden("You can delete only your own messages in this chat.", "not_sender");
    if (target.deleted) return reply.status(204).send();
    const device = deviceOfSession(ctx, auth.sessionId);
    const relation = ctx.db.tx(() => {
      // The target's ciphertext goes, and so do its edits, which hold its text as well.
      ctx.db.run("UPDATE messages SET deleted = 1, envelope = NULL, attachments = NULL, forwarded = NULL WHERE id = ?", target.id);
      ctx.db.run("UPDATE messages SET deleted = 1, envelope = NULL WHERE relates_to = ? AND kind IN ('edit', 'reaction')", target.id);
      return insertMessage(ctx, {
        chatId: chat.id,
        senderId: auth.userId,
        senderDeviceId: device?.id ?? null,
        kind: "delete",
        relatesTo: target.id,
        threadRoot: target.thread_root,
      });
    });
    emitMessage(ctx, relation);
    if (target.thread_root && target.kind === "message") updateThread(ctx, chat, target.thread_root);
    return reply.status(204).send();
  });

  app.post(
    "/api/chats/:id/messages/hide",
    { schema: body({ message_ids: { type: "array", minItems: 1, maxItems: 500, items: uuid } }, ["message_ids"]) },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
      const ids = [...new Set((req.body as { message_ids: string[] }).message_ids)].filter((id) => findMessage(ctx, chat.id, id));
      ctx.db.tx(() => {
        for (const id of ids) {
          ctx.db.run("INSERT OR IGNORE INTO hidden_messages (user_id, message_id) VALUES (?, ?)", userId, id);
          // A message deleted for this user leaves their starred list too.
          ctx.db.run("DELETE FROM stars WHERE user_id = ? AND message_id = ?", userId, id);
        }
      });
      if (ids.length > 0) ctx.bus.toUsers([userId], "messages.hidden", { chat_id: chat.id, message_ids: ids });
      return reply.status(204).send();
    },
  );

  app.get("/api/chats/:id/messages/:messageId/context", async (req) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; messageId: string };
    const { member, row } = visibleMessage(params.id, params.messageId, userId);
    const limit = queryInt(req.query as Record<string, unknown>, "limit", { min: 1, max: 200, fallback: 50 })!;
    const beforeCount = Math.floor((limit - 1) / 2);
    const afterCount = limit - 1 - beforeCount;
    const timeline = row.thread_root === null ? "m.thread_root IS NULL" : "m.thread_root = ?";
    const threadArgs = row.thread_root === null ? [] : [row.thread_root];
    const base = [member.cleared_seq, nowIso(), userId] as const;
    const older = ctx.db.all<MessageRow>(
      `SELECT * FROM messages m WHERE m.chat_id = ? AND ${timeline} AND m.seq < ? AND ${VISIBLE} ORDER BY m.seq DESC LIMIT ?`,
      row.chat_id,
      ...threadArgs,
      row.seq,
      ...base,
      beforeCount + 1,
    );
    const newer = ctx.db.all<MessageRow>(
      `SELECT * FROM messages m WHERE m.chat_id = ? AND ${timeline} AND m.seq > ? AND ${VISIBLE} ORDER BY m.seq LIMIT ?`,
      row.chat_id,
      ...threadArgs,
      row.seq,
      ...base,
      afterCount + 1,
    );
    const messages = [...older.slice(0, beforeCount).reverse(), row, ...newer.slice(0, afterCount)];
    return {
      messages: messages.map(messageRecord),
      has_before: older.length > beforeCount,
      has_after: newer.length > afterCount,
      thread_root: row.thread_root,
    };
  });

  app.get("/api/chats/:id/messages/:messageId/info", async (req) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; messageId: string };
    const { chat, row } = visibleMessage(params.id, params.messageId, userId);
    if (row.sender_id !== userId) throw forbidden("Message info is shown only for your own messages.", "not_sender");
    const others = ctx.db.all<{ user_id: string; read_seq: number; delivered_seq: number }>(
      "SELECT user_id, read_seq, delivered_seq FROM members WHERE chat_id = ? AND removed = 0 AND user_id != ? ORDER BY joined_at",
      chat.id,
      userId,
    );
    return {
      sent_at: row.created_at,
      recipients: others.map((m) => {
        const read = visibleReadSeq(ctx, userId, m.user_id, m.read_seq) >= row.seq;
        const delivered = m.delivered_seq >= row.seq;
        return {
          user_id: m.user_id,
          read,
          read_at: read ? markTime(ctx, chat.id, m.user_id, "read", row.seq) : null,
          delivered,
          delivered_at: delivered ? markTime(ctx, chat.id, m.user_id, "delivered", row.seq) : null,
        };
      }),
    };
  });
}
