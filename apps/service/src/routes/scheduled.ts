// Scheduled messages and reminders. A scheduled message arrives encrypted; the service holds the
// envelope until its time and the scheduler (model/scheduler.ts) sends it. A reminder brings one
// message back to its user at a chosen time.
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, conflict, forbidden, notFound } from "../http/errors.ts";
import { body, bool, queryText, requireUuid, uuid } from "../http/validation.ts";
import { isKeyText } from "../lib/ed25519.ts";
import { isIsoTime, nowIso } from "../lib/time.ts";
import { findChat, findMember, type MemberRow } from "../model/chats.ts";
import { deviceOfSession } from "../model/devices.ts";
import { messageRecord, SHOWN_SQL, type MessageRow } from "../model/messages.ts";
import { postRefusal, type Envelope } from "../model/posting.ts";
import { scheduledRecord, sendScheduled, type ScheduledRow } from "../model/scheduler.ts";
import { envelopeSchema } from "./messages.ts";

export const CHAT_GONE = "This chat is no longer available.";
export const TOO_SOON = "Pick a time at least a minute from now.";
// A client's clock may run a little behind the service's; a time this close to a minute ahead
// is still taken.
const SKEW_MS = 30_000;
const LATEST_MS = 366 * 24 * 3600 * 1000;

/** A chosen time: a full ISO time, not in the past, within a year. */
function laterTime(ctx: Ctx, value: string, name: string): string {
  if (!isIsoTime(value)) throw badRequest(`The field "${name}" must be an ISO 8601 time.`, "invalid_time");
  const at = Date.parse(value);
  const now = ctx.clock.now();
  if (at < now + 60_000 - SKEW_MS) throw badRequest(TOO_SOON, "too_soon");
  if (at > now + LATEST_MS) throw badRequest("Pick a time within a year from now.", "too_late");
  return new Date(at).toISOString();
}

function chatMember(ctx: Ctx, chatId: string, userId: string): MemberRow {
  const chat = findChat(ctx, chatId);
  const member = chat ? findMember(ctx, chatId, userId) : undefined;
  if (!chat || !member || member.hidden) throw notFound(CHAT_GONE, "chat_not_found");
  return member;
}

/** The envelope came from the device of this session, as with any message. */
function sessionDevice(ctx: Ctx, sessionId: string, envelope: Envelope): string {
  const device = deviceOfSession(ctx, sessionId);
  if (!device) throw forbidden("Register this device before sending messages.", "no_device");
  if (envelope.device_id !== device.id || !isKeyText(envelope.sender_key) || envelope.sender_key !== device.curve25519) {
    throw badRequest("The message's envelope names another device than the one that sent it.", "envelope_device");
  }
  return device.id;
}

interface ReminderRow {
  id: string;
  user_id: string;
  chat_id: string;
  message_id: string;
  remind_at: string;
  notified: number;
  done: number;
  created_at: string;
}

function reminderRecord(ctx: Ctx, row: ReminderRow) {
  // The message shows while the user can still see it; a chat they left shows as gone.
  const member = findMember(ctx, row.chat_id, row.user_id);
  const message = member
    ? ctx.db.one<MessageRow>(
        `SELECT * FROM messages m WHERE m.id = ? AND m.chat_id = ? AND m.seq > ?
         AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.user_id = ? AND h.message_id = m.id)`,
        row.message_id,
        row.chat_id,
        member.cleared_seq,
        row.user_id,
      )
    : undefined;
  return { id: row.id, chat_id: row.chat_id, message: message ? messageRecord(message) : null, remind_at: row.remind_at, notified: !!row.notified, done: !!row.done };
}

export function registerScheduledRoutes(app: FastifyInstance, ctx: Ctx): void {
  const ownScheduled = (id: string, userId: string): ScheduledRow => {
    const row = /^[0-9a-f-]{36}$/.test(id) ? ctx.db.one<ScheduledRow>("SELECT * FROM scheduled WHERE id = ? AND user_id = ?", id, userId) : undefined;
    if (!row || row.state === "sent") throw notFound("This scheduled message was sent or deleted already.", "scheduled_not_found");
    return row;
  };

  app.post(
    "/api/chats/:id/scheduled",
    {
      bodyLimit: 512 * 1024,
      schema: body(
        {
          client_id: { type: "string", pattern: "^[A-Za-z0-9_-]{1,64}$" },
          envelope: envelopeSchema,
          send_at: { type: "string", maxLength: 40 },
          thread_root: uuid,
          mentions: { type: "array", maxItems: 256, items: uuid },
        },
        ["client_id", "envelope", "send_at"],
      ),
    },
    async (req, reply) => {
      const auth = requireAuth(req);
      const chatId = (req.params as { id: string }).id;
      const b = req.body as { client_id: string; envelope: Envelope; send_at: string; thread_root?: string; mentions?: string[] };
      const member = chatMember(ctx, chatId, auth.userId);
      // A repeated request (a retry after a lost answer) answers the row made the first time.
      const existing = ctx.db.one<ScheduledRow>("SELECT * FROM scheduled WHERE user_id = ? AND client_id = ?", auth.userId, b.client_id);
      if (existing) {
        if (existing.chat_id !== chatId) throw conflict("This message was scheduled in another chat.", "client_id_taken");
        return reply.status(200).send(scheduledRecord(existing));
      }
      const deviceId = sessionDevice(ctx, auth.sessionId, b.envelope);
      const sendAt = laterTime(ctx, b.send_at, "send_at");
      const chat = findChat(ctx, chatId)!;
      if (b.thread_root && !ctx.db.one(`SELECT 1 FROM messages WHERE id = ? AND chat_id = ? AND thread_root IS NULL AND deleted = 0 AND kind IN ${SHOWN_SQL}`, b.thread_root, chatId)) {
        throw notFound("The thread this reply belongs to is not in this chat.", "thread_not_found");
      }
      const refusal = postRefusal(ctx, chat, member, auth.userId, "message", b.thread_root ?? null);
      if (refusal) throw forbidden(refusal.detail, refusal.code);
      const id = crypto.randomUUID();
      ctx.db.run(
        `INSERT INTO scheduled (id, user_id, chat_id, client_id, device_id, envelope, send_at, thread_root, mentions, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
        id,
        auth.userId,
        chatId,
        b.client_id,
        deviceId,
        JSON.stringify(b.envelope),
        sendAt,
        b.thread_root ?? null,
        b.mentions?.length ? JSON.stringify(b.mentions) : null,
        nowIso(),
      );
      ctx.wakeScheduler();
      ctx.bus.toUsers([auth.userId], "scheduled.updated", {});
      return reply.status(201).send(scheduledRecord(ctx.db.one<ScheduledRow>("SELECT * FROM scheduled WHERE id = ?", id)!));
    },
  );

  app.get("/api/scheduled", async (req) => {
    const { userId } = requireAuth(req);
    const chatId = queryText(req.query as Record<string, unknown>, "chat_id", 64);
    const rows = chatId
      ? ctx.db.all<ScheduledRow>("SELECT * FROM scheduled WHERE user_id = ? AND chat_id = ? AND state != 'sent' ORDER BY send_at, created_at", userId, requireUuid(chatId, "chat"))
      : ctx.db.all<ScheduledRow>("SELECT * FROM scheduled WHERE user_id = ? AND state != 'sent' ORDER BY send_at, created_at", userId);
    return rows.map(scheduledRecord);
  });

  // A new time, or the same message encrypted again for the chat's members of now.
  app.patch(
    "/api/scheduled/:id",
    { bodyLimit: 512 * 1024, schema: body({ send_at: { type: "string", maxLength: 40 }, envelope: envelopeSchema }) },
    async (req, reply) => {
      const auth = requireAuth(req);
      const row = ownScheduled((req.params as { id: string }).id, auth.userId);
      if (row.state !== "waiting") throw conflict(row.failure ?? "This message could not be sent, so it can only be deleted.", "not_waiting");
      const b = req.body as { send_at?: string; envelope?: Envelope };
      const sendAt = b.send_at === undefined ? row.send_at : laterTime(ctx, b.send_at, "send_at");
      const deviceId = b.envelope ? sessionDevice(ctx, auth.sessionId, b.envelope) : row.device_id;
      const envelope = b.envelope ? JSON.stringify(b.envelope) : row.envelope;
      // Only a message still waiting changes: one the scheduler took meanwhile stays as it went.
      const changed = ctx.db.run("UPDATE scheduled SET send_at = ?, envelope = ?, device_id = ? WHERE id = ? AND state = 'waiting'", sendAt, envelope, deviceId, row.id).changes;
      if (!changed) throw notFound("This scheduled message was sent or deleted already.", "scheduled_not_found");
      ctx.wakeScheduler();
      ctx.bus.toUsers([auth.userId], "scheduled.updated", {});
      return reply.status(204).send();
    },
  );

  app.delete("/api/scheduled/:id", async (req, reply) => {
    const auth = requireAuth(req);
    const row = ownScheduled((req.params as { id: string }).id, auth.userId);
    ctx.db.run("DELETE FROM scheduled WHERE id = ? AND state != 'sent'", row.id);
    ctx.bus.toUsers([auth.userId], "scheduled.updated", {});
    return reply.status(204).send();
  });

  app.post("/api/scheduled/:id/send", async (req, reply) => {
    const auth = requireAuth(req);
    const row = ownScheduled((req.params as { id: string }).id, auth.userId);
    const { failure } = sendScheduled(ctx, row.id);
    if (failure) throw failure === CHAT_GONE ? notFound(failure, "chat_not_found") : forbidden(failure, "not_sendable");
    return reply.status(204).send();
  });

  // ---- Reminders ----

  app.post(
    "/api/chats/:id/reminders",
    { schema: body({ message_id: uuid, remind_at: { type: "string", maxLength: 40 } }, ["message_id", "remind_at"]) },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const chatId = (req.params as { id: string }).id;
      const b = req.body as { message_id: string; remind_at: string };
      const member = chatMember(ctx, chatId, userId);
      const message = ctx.db.one<MessageRow>(`SELECT * FROM messages WHERE id = ? AND chat_id = ? AND seq > ? AND kind IN ${SHOWN_SQL}`, b.message_id, chatId, member.cleared_seq);
      if (!message || message.deleted) throw notFound("That message is not in this chat.", "message_not_found");
      const remindAt = reminderTime(ctx, b.remind_at);
      const id = crypto.randomUUID();
      ctx.db.run("INSERT INTO reminders (id, user_id, chat_id, message_id, remind_at, created_at) VALUES (?, ?, ?, ?, ?, ?)", id, userId, chatId, message.id, remindAt, nowIso());
      ctx.wakeScheduler();
      ctx.bus.toUsers([userId], "reminders.updated", {});
      return reply.status(201).send({ id });
    },
  );

  app.get("/api/reminders", async (req) => {
    const { userId } = requireAuth(req);
    const done = queryText(req.query as Record<string, unknown>, "done", 5) === "true";
    const rows = ctx.db.all<ReminderRow>("SELECT * FROM reminders WHERE user_id = ? AND done = ? ORDER BY remind_at, created_at", userId, Number(done));
    return rows.map((row) => reminderRecord(ctx, row));
  });

  app.patch("/api/reminders/:id", { schema: body({ done: bool, remind_at: { type: "string", maxLength: 40 } }) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    const row = ctx.db.one<ReminderRow>("SELECT * FROM reminders WHERE id = ? AND user_id = ?", (req.params as { id: string }).id, userId);
    if (!row) throw notFound("This reminder was deleted.", "reminder_not_found");
    const b = req.body as { done?: boolean; remind_at?: string };
    if (b.remind_at !== undefined) {
      // A new time makes it wait again.
      ctx.db.run("UPDATE reminders SET remind_at = ?, notified = 0, done = 0 WHERE id = ?", reminderTime(ctx, b.remind_at), row.id);
    }
    if (b.done !== undefined) ctx.db.run("UPDATE reminders SET done = ? WHERE id = ?", Number(b.done), row.id);
    ctx.wakeScheduler();
    ctx.bus.toUsers([userId], "reminders.updated", {});
    return reply.status(204).send();
  });

  app.delete("/api/reminders/:id", async (req, reply) => {
    const { userId } = requireAuth(req);
    ctx.db.run("DELETE FROM reminders WHERE id = ? AND user_id = ?", (req.params as { id: string }).id, userId);
    ctx.bus.toUsers([userId], "reminders.updated", {});
    return reply.status(204).send();
  });
}

/** A reminder's time: it may be close (a few seconds), but not in the past. */
function reminderTime(ctx: Ctx, value: string): string {
  if (!isIsoTime(value)) throw badRequest('The field "remind_at" must be an ISO 8601 time.', "invalid_time");
  const at = Date.parse(value);
  if (at < ctx.clock.now() - SKEW_MS) throw badRequest("Pick a time that has not passed yet.", "in_past");
  if (at > ctx.clock.now() + LATEST_MS) throw badRequest("Pick a time within a year from now.", "too_late");
  return new Date(at).toISOString();
}
