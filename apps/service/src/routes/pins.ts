// Pins and stars. A pin puts a message at the top of its chat for everyone for 24 hours, 7 days or
// 30 days (the scheduler ends it); a star keeps a message in its user's own starred list.
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, forbidden, notFound } from "../http/errors.ts";
import { body, queryText, text } from "../http/validation.ts";
import { addSystemMessage, memberIds, requireMember, type MemberRow } from "../model/chats.ts";
import { messageRecord, SHOWN_SQL, type MessageRow } from "../model/messages.ts";
import { postRefusal } from "../model/posting.ts";

export const PIN_DURATIONS: Record<string, number> = { "24h": 24 * 3600_000, "7d": 7 * 24 * 3600_000, "30d": 30 * 24 * 3600_000 };
const STARS_PAGE = 50;

/** A message of the chat this member can see: shown kinds, after their clear mark, not hidden. */
function visibleMessage(ctx: Ctx, chatId: string, messageId: string, member: MemberRow): MessageRow {
  const row = /^[0-9a-f-]{36}$/.test(messageId)
    ? ctx.db.one<MessageRow>(
        `SELECT * FROM messages m WHERE m.id = ? AND m.chat_id = ? AND m.kind IN ${SHOWN_SQL} AND m.seq > ? AND m.deleted = 0
         AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.user_id = ? AND h.message_id = m.id)`,
        messageId,
        chatId,
        member.cleared_seq,
        member.user_id,
      )
    : undefined;
  if (!row) throw notFound("That message is not in this chat.", "message_not_found");
  return row;
}

function pinsOf(ctx: Ctx, chatId: string, member: MemberRow) {
  const rows = ctx.db.all<MessageRow & { pinned_by: string; pinned_at: string; pin_expires_at: string }>(
    `SELECT m.*, p.pinned_by, p.pinned_at, p.expires_at AS pin_expires_at FROM pins p JOIN messages m ON m.id = p.message_id
     WHERE p.chat_id = ? AND p.expires_at > ? AND m.deleted = 0 AND m.seq > ?
     AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.user_id = ? AND h.message_id = m.id)
     ORDER BY p.pinned_at DESC, m.seq DESC`,
    chatId,
    ctx.clock.nowIso(),
    member.cleared_seq,
    member.user_id,
  );
  return rows.map((row) => ({ message: messageRecord(row), pinned_by: row.pinned_by, pinned_at: row.pinned_at, expires_at: row.pin_expires_at }));
}

// Starred-list cursors: the time and the message id of the last entry of a page.
const cursorOf = (at: string, id: string) => Buffer.from(`${at}|${id}`, "utf8").toString("base64url");
function readCursor(value: string): { at: string; id: string } {
  const [at, id] = Buffer.from(value, "base64url").toString("utf8").split("|");
  if (!at || !id) throw badRequest('The query value "before" is not a cursor of this list.');
  return { at, id };
}

export function registerPinRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/chats/:id/pins", async (req) => {
    const { userId } = requireAuth(req);
    const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
    return pinsOf(ctx, chat.id, member);
  });

  app.put("/api/chats/:id/pins/:messageId", { schema: body({ duration: text(16) }, ["duration"]) }, async (req) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; messageId: string };
    const { chat, member } = requireMember(ctx, params.id, userId);
    const duration = (req.body as { duration: string }).duration;
    const ms = Object.hasOwn(PIN_DURATIONS, duration) ? PIN_DURATIONS[duration] : undefined;
    if (!ms) throw badRequest("Pick how long it stays pinned: 24 hours, 7 days or 30 days.", "invalid_duration");
    // Whoever may post in the chat may pin and unpin.
    const refusal = postRefusal(ctx, chat, member, userId, "message", null);
    if (refusal) throw forbidden(refusal.detail.replace("send messages", "pin messages"), refusal.code);
    const message = visibleMessage(ctx, chat.id, params.messageId, member);
    const now = ctx.clock.now();
    const fresh = !ctx.db.one("SELECT 1 FROM pins WHERE chat_id = ? AND message_id = ? AND expires_at > ?", chat.id, message.id, new Date(now).toISOString());
    ctx.db.run(
      `INSERT INTO pins (chat_id, message_id, pinned_by, pinned_at, expires_at) VALUES (?, ?, ?, ?, ?)
       ON CONFLICT (chat_id, message_id) DO UPDATE SET pinned_by = excluded.pinned_by, pinned_at = excluded.pinned_at, expires_at = excluded.expires_at`,
      chat.id,
      message.id,
      userId,
      new Date(now).toISOString(),
      new Date(now + ms).toISOString(),
    );
    if (fresh) addSystemMessage(ctx, chat.id, userId, { event: "pinned" });
    ctx.wakeScheduler();
    ctx.bus.toUsers(memberIds(ctx, chat.id), "pins.updated", { chat_id: chat.id });
    return pinsOf(ctx, chat.id, member);
  });

  app.delete("/api/chats/:id/pins/:messageId", async (req) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; messageId: string };
    const { chat, member } = requireMember(ctx, params.id, userId);
    const refusal = postRefusal(ctx, chat, member, userId, "message", null);
    if (refusal) throw forbidden(refusal.detail.replace("send messages", "unpin messages"), refusal.code);
    if (ctx.db.run("DELETE FROM pins WHERE chat_id = ? AND message_id = ?", chat.id, params.messageId).changes) {
      ctx.bus.toUsers(memberIds(ctx, chat.id), "pins.updated", { chat_id: chat.id });
    }
    return pinsOf(ctx, chat.id, member);
  });

  // ---- Stars ----

  app.get("/api/chats/:id/stars", async (req) => {
    const { userId } = requireAuth(req);
    const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
    return ctx.db.column<string>("SELECT message_id FROM stars WHERE user_id = ? AND chat_id = ? ORDER BY starred_at DESC, message_id DESC", userId, chat.id);
  });

  app.put("/api/chats/:id/stars/:messageId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; messageId: string };
    const { chat, member } = requireMember(ctx, params.id, userId);
    const message = visibleMessage(ctx, chat.id, params.messageId, member);
    const added = ctx.db.run("INSERT OR IGNORE INTO stars (user_id, chat_id, message_id, starred_at) VALUES (?, ?, ?, ?)", userId, chat.id, message.id, new Date().toISOString()).changes;
    if (added) ctx.bus.toUsers([userId], "stars.updated", { chat_id: chat.id, message_id: message.id, starred: true });
    return reply.status(204).send();
  });

  app.delete("/api/chats/:id/stars/:messageId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; messageId: string };
    const { chat } = requireMember(ctx, params.id, userId);
    const removed = ctx.db.run("DELETE FROM stars WHERE user_id = ? AND chat_id = ? AND message_id = ?", userId, chat.id, params.messageId).changes;
    if (removed) ctx.bus.toUsers([userId], "stars.updated", { chat_id: chat.id, message_id: params.messageId, starred: false });
    return reply.status(204).send();
  });

  app.get("/api/stars", async (req) => {
    const { userId } = requireAuth(req);
    const before = queryText(req.query as Record<string, unknown>, "before", 400);
    const cursor = before ? readCursor(before) : null;
    // Only messages the user can still see: in chats they are in, after their clear mark, not
    // deleted and not hidden from them.
    const rows = ctx.db.all<MessageRow & { starred_at: string; star_chat: string }>(
      `SELECT m.*, s.starred_at, s.chat_id AS star_chat FROM stars s
       JOIN messages m ON m.id = s.message_id
       JOIN members mb ON mb.chat_id = s.chat_id AND mb.user_id = s.user_id AND mb.removed = 0
       WHERE s.user_id = ? AND m.deleted = 0 AND m.seq > mb.cleared_seq
       AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.user_id = s.user_id AND h.message_id = m.id)
       AND (? IS NULL OR s.starred_at < ? OR (s.starred_at = ? AND s.message_id < ?))
       ORDER BY s.starred_at DESC, s.message_id DESC LIMIT ?`,
      userId,
      cursor?.at ?? null,
      cursor?.at ?? null,
      cursor?.at ?? null,
      cursor?.id ?? null,
      STARS_PAGE + 1,
    );
    const page = rows.slice(0, STARS_PAGE);
    const last = page[page.length - 1];
    return {
      items: page.map((row) => ({ chat_id: row.star_chat, starred_at: row.starred_at, message: messageRecord(row) })),
      next: rows.length > STARS_PAGE && last ? cursorOf(last.starred_at, last.id) : null,
    };
  });

  // Test builds only: moves the clock of scheduled messages, reminders and pins forward.
  if (ctx.config.testClock) {
    app.post("/test/clock", { schema: body({ advance_ms: { type: "integer", minimum: 0, maximum: 10 * 366 * 24 * 3600_000 } }, ["advance_ms"]) }, async (req) => {
      ctx.clock.advance((req.body as { advance_ms: number }).advance_ms);
      return { now: ctx.clock.nowIso() };
    });
  }
}
