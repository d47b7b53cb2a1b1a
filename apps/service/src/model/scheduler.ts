// The scheduler: sends held messages at their time, marks reminders due, and ends pins. Its work
// lives in the data file, so a restart loses nothing: it looks at once when it starts, and then
// sleeps until the next item is due (at most a minute, so a changed system clock is noticed).
// A held message is sent once: storing the message and marking the row sent happen in one
// transaction, and the message keeps the scheduler row's client id, which the chat holds once.
import type { Ctx } from "../context.ts";
import { findChat, findMember } from "./chats.ts";
import type { MessageRow } from "./messages.ts";
import { announcePosting, postRefusal, storePosting, withheldFromOf, type Envelope, type Posting } from "./posting.ts";

const LONGEST_SLEEP_MS = 60_000;

export interface ScheduledRow {
  id: string;
  user_id: string;
  chat_id: string;
  client_id: string;
  device_id: string;
  envelope: string;
  send_at: string;
  thread_root: string | null;
  mentions: string | null;
  state: "waiting" | "sent" | "failed";
  failure: string | null;
  message_id: string | null;
  created_at: string;
}

/** Why a held message cannot go out now; null when it can. */
function refusalOf(ctx: Ctx, row: ScheduledRow): string | null {
  const chat = findChat(ctx, row.chat_id);
  const member = chat ? findMember(ctx, row.chat_id, row.user_id) : undefined;
  if (!chat || !member) return "This chat is no longer available.";
  const device = ctx.db.one("SELECT 1 FROM devices WHERE id = ? AND user_id = ?", row.device_id, row.user_id);
  if (!device) return "The device that scheduled this message was signed out, so it cannot be sent.";
  if (row.thread_root && !ctx.db.one("SELECT 1 FROM messages WHERE id = ? AND chat_id = ? AND thread_root IS NULL AND deleted = 0", row.thread_root, row.chat_id)) {
    return "The thread of this message was deleted.";
  }
  return postRefusal(ctx, chat, member, row.user_id, "message", row.thread_root)?.detail ?? null;
}

/**
 * Sends one held message now (at its time, or when its sender asks). Answers the stored message,
 * or throws the sentence that says why it cannot go; a row that was sent already answers its
 * message again.
 */
export function sendScheduled(ctx: Ctx, id: string): { row: ScheduledRow; message: MessageRow | null; failure: string | null } {
  let posting: Posting | null = null;
  const outcome = ctx.db.tx(() => {
    const row = ctx.db.one<ScheduledRow>("SELECT * FROM scheduled WHERE id = ?", id);
    if (!row) return null;
    if (row.state === "sent") {
      const message = row.message_id ? ctx.db.one<MessageRow>("SELECT * FROM messages WHERE id = ?", row.message_id) ?? null : null;
      return { row, message, failure: null, fresh: false };
    }
    const failure = refusalOf(ctx, row);
    if (failure) {
      ctx.db.run("UPDATE scheduled SET state = 'failed', failure = ? WHERE id = ?", failure, row.id);
      return { row: { ...row, state: "failed" as const, failure }, message: null, failure, fresh: false };
    }
    const chat = findChat(ctx, row.chat_id)!;
    // A message with this client id already in the chat was this one (a crash between the two
    // writes cannot happen inside a transaction, but a retried send must not add a second).
    const existing = ctx.db.one<MessageRow>("SELECT * FROM messages WHERE chat_id = ? AND sender_id = ? AND client_id = ?", row.chat_id, row.user_id, row.client_id);
    let message = existing ?? null;
    if (!message) {
      posting = {
        chat,
        senderId: row.user_id,
        deviceId: row.device_id,
        clientId: row.client_id,
        kind: "message",
        envelope: JSON.parse(row.envelope) as Envelope,
        threadRoot: row.thread_root,
        mentions: row.mentions ? (JSON.parse(row.mentions) as string[]) : [],
        withheldFrom: withheldFromOf(ctx, chat, row.user_id),
      };
      message = storePosting(ctx, posting);
    }
    ctx.db.run("UPDATE scheduled SET state = 'sent', message_id = ?, failure = NULL WHERE id = ?", message.id, row.id);
    return { row: { ...row, state: "sent" as const }, message, failure: null, fresh: !existing };
  });
  if (!outcome) throw new Error("There is no such scheduled message.");
  if (outcome.fresh && outcome.message && posting) announcePosting(ctx, posting, outcome.message);
  // The sender's devices drop their local copy of what went, and show what could not.
  if (outcome.row.state === "sent") ctx.bus.toUsers([outcome.row.user_id], "scheduled.updated", { sent: outcome.row.client_id });
  else ctx.bus.toUsers([outcome.row.user_id], "scheduled.updated", {});
  return { row: outcome.row, message: outcome.message, failure: outcome.failure };
}

export function scheduledRecord(row: ScheduledRow) {
  return {
    id: row.id,
    chat_id: row.chat_id,
    client_id: row.client_id,
    send_at: row.send_at,
    thread_root: row.thread_root,
    ...(row.state === "failed" ? { failed: row.failure ?? "This message could not be sent." } : {}),
  };
}

export class Scheduler {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private running = false;

  constructor(private readonly ctx: Ctx) {}

  start(): void {
    this.ctx.clock.onMoved(() => this.wake());
    this.wake();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Looks again now: something was scheduled, changed or the clock moved. */
  wake(): void {
    if (this.stopped) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.run(), 0);
    this.timer.unref();
  }

  private run(): void {
    this.timer = null;
    if (this.stopped || this.running) return;
    this.running = true;
    try {
      this.sendDue();
      this.remindDue();
      this.endPins();
    } catch (error) {
      console.error("The scheduler failed:", error);
    } finally {
      this.running = false;
    }
    this.sleep();
  }

  private sendDue(): void {
    const now = this.ctx.clock.nowIso();
    for (const id of this.ctx.db.column<string>("SELECT id FROM scheduled WHERE state = 'waiting' AND send_at <= ? ORDER BY send_at, created_at", now)) {
      try {
        sendScheduled(this.ctx, id);
      } catch (error) {
        console.error("A scheduled message could not be sent:", error);
      }
    }
  }

  private remindDue(): void {
    const now = this.ctx.clock.nowIso();
    const users = this.ctx.db.column<string>("SELECT DISTINCT user_id FROM reminders WHERE notified = 0 AND done = 0 AND remind_at <= ?", now);
    if (!users.length) return;
    this.ctx.db.run("UPDATE reminders SET notified = 1 WHERE notified = 0 AND done = 0 AND remind_at <= ?", now);
    this.ctx.bus.toUsers(users, "reminders.updated", {});
  }

  private endPins(): void {
    const now = this.ctx.clock.nowIso();
    const chats = this.ctx.db.column<string>("SELECT DISTINCT chat_id FROM pins WHERE expires_at <= ?", now);
    if (!chats.length) return;
    this.ctx.db.run("DELETE FROM pins WHERE expires_at <= ?", now);
    for (const chatId of chats) {
      const members = this.ctx.db.column<string>("SELECT user_id FROM members WHERE chat_id = ? AND removed = 0", chatId);
      this.ctx.bus.toUsers(members, "pins.updated", { chat_id: chatId });
    }
  }

  /** Sleeps until the next due item, at most a minute. */
  private sleep(): void {
    if (this.stopped) return;
    const next = this.ctx.db.one<{ at: string | null }>(
      `SELECT MIN(at) AS at FROM (
         SELECT MIN(send_at) AS at FROM scheduled WHERE state = 'waiting'
         UNION ALL SELECT MIN(remind_at) FROM reminders WHERE notified = 0 AND done = 0
         UNION ALL SELECT MIN(expires_at) FROM pins)`,
    )?.at;
    const wait = next ? Math.max(0, Math.min(LONGEST_SLEEP_MS, Date.parse(next) - this.ctx.clock.now())) : LONGEST_SLEEP_MS;
    this.timer = setTimeout(() => this.run(), wait + 5);
    this.timer.unref();
  }
}
