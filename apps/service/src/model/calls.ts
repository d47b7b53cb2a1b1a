// Call records: who started a call in which chat, whom it rang, who answered, declined or missed
// it, who is in its media room now, and when it ended. The rules for ending a call live here, so
// the routes, the ring time-out and the media-room watch all end calls the same way.
import type { Ctx } from "../context.ts";
import { conflict, forbidden, notFound } from "../http/errors.ts";
import { nowIso } from "../lib/time.ts";
import { memberIds, NOT_IN_CHAT, requireMember, type ChatRow } from "./chats.ts";
import { callerSilenced, findUser, hasBlocked } from "./users.ts";

/** An outgoing call nobody answered ends on the service after this long, even if the caller's device went away. */
export const UNANSWERED_END_MS = 60_000;

export type ParticipantState = "ringing" | "joined" | "declined" | "missed" | "silenced";

export interface CallRow {
  id: string;
  chat_id: string;
  media: "voice" | "video";
  huddle: number;
  started_by: string;
  started_at: string;
  answered_at: string | null;
  ended_at: string | null;
}

export interface ParticipantRow {
  call_id: string;
  user_id: string;
  state: ParticipantState;
  ringing_at: string | null;
  busy: number;
  present: number;
  joined_at: string | null;
}

export interface CallRecord {
  id: string;
  chat_id: string;
  media: "voice" | "video";
  huddle: boolean;
  started_by: string;
  started_at: string;
  answered_at: string | null;
  ended_at: string | null;
  participants: { user_id: string; state: ParticipantState; ringing_at: string | null; busy: boolean }[];
}

export const CALL_ENDED = "This call has ended.";
const NO_CALL = "This call does not exist, or you are not in its chat.";

export function findCall(ctx: Ctx, id: string): CallRow | undefined {
  return ctx.db.one<CallRow>("SELECT * FROM calls WHERE id = ?", id);
}

export function participants(ctx: Ctx, callId: string): ParticipantRow[] {
  return ctx.db.all<ParticipantRow>("SELECT * FROM call_participants WHERE call_id = ? ORDER BY rowid", callId);
}

export function callRecord(ctx: Ctx, call: CallRow): CallRecord {
  return {
    id: call.id,
    chat_id: call.chat_id,
    media: call.media,
    huddle: !!call.huddle,
    started_by: call.started_by,
    started_at: call.started_at,
    answered_at: call.answered_at,
    ended_at: call.ended_at,
    participants: participants(ctx, call.id).map((p) => ({ user_id: p.user_id, state: p.state, ringing_at: p.ringing_at, busy: !!p.busy })),
  };
}

/**
 * Who hears about a call: for a channel's huddle every member of the channel, otherwise the people
 * the call concerns (its participants), so someone who blocked the caller never learns of it.
 */
export function callAudience(ctx: Ctx, call: CallRow): string[] {
  if (call.huddle) return memberIds(ctx, call.chat_id);
  return participants(ctx, call.id).map((p) => p.user_id);
}

export function announceCall(ctx: Ctx, call: CallRow): CallRecord {
  const record = callRecord(ctx, call);
  ctx.bus.toUsers(callAudience(ctx, call), "call.updated", record);
  return record;
}

/**
 * A call the user may see: its chat must be theirs, and unless it is a huddle they must be one of
 * its participants. Anything else answers the same 404, so ids of other people's calls tell nothing.
 */
export function requireVisibleCall(ctx: Ctx, callId: string, userId: string): CallRow {
  const call = findCall(ctx, callId);
  if (!call) throw notFound(NO_CALL, "call_not_found");
  try {
    requireMember(ctx, call.chat_id, userId);
  } catch {
    throw notFound(NO_CALL, "call_not_found");
  }
  if (!call.huddle && !findParticipant(ctx, call.id, userId)) throw notFound(NO_CALL, "call_not_found");
  return call;
}

export function findParticipant(ctx: Ctx, callId: string, userId: string): ParticipantRow | undefined {
  return ctx.db.one<ParticipantRow>("SELECT * FROM call_participants WHERE call_id = ? AND user_id = ?", callId, userId);
}

/** Whether the user is in the media room of another call that has not ended. */
function inOtherCall(ctx: Ctx, userId: string, callId: string): boolean {
  return !!ctx.db.one(
    `SELECT 1 FROM call_participants p JOIN calls c ON c.id = p.call_id
     WHERE p.user_id = ? AND p.present = 1 AND c.ended_at IS NULL AND c.id != ?`,
    userId,
    callId,
  );
}

/** The chat's call that has not ended yet, if any. */
export function openCallOf(ctx: Ctx, chatId: string): CallRow | undefined {
  return ctx.db.one<CallRow>("SELECT * FROM calls WHERE chat_id = ? AND ended_at IS NULL ORDER BY started_at DESC LIMIT 1", chatId);
}

export interface Started {
  call: CallRow;
  /** True when this request made the call; false when it joined the chat's running call. */
  created: boolean;
  /** Users whose devices should ring. */
  ring: string[];
}

/**
 * Starts a call in a chat, or joins the chat's call when one is already running (two people
 * pressing call at once end up in one call). A direct chat with someone the caller blocked is
 * refused; a person who blocked the caller, or who left the account, is left out of the call
 * without the caller being told, exactly as their messages are withheld.
 */
export function startCall(ctx: Ctx, chat: ChatRow, callerId: string, media: "voice" | "video"): Started {
  if (chat.kind === "self") throw forbidden("You cannot call yourself.", "self_call");
  const others = memberIds(ctx, chat.id).filter((id) => id !== callerId);
  if (chat.kind === "direct") {
    const other = others[0];
    if (other && hasBlocked(ctx, callerId, other)) throw forbidden("Unblock this person to call them.", "blocked");
  }
  const running = openCallOf(ctx, chat.id);
  if (running) return { call: joinCall(ctx, running, callerId), created: false, ring: [] };

  const huddle = chat.kind === "channel";
  if (!huddle && others.length === 0) throw conflict("There is nobody else in this chat to call.", "nobody_to_call");
  const id = crypto.randomUUID();
  const now = nowIso();
  const ring: string[] = [];
  ctx.db.tx(() => {
    ctx.db.run(
      "INSERT INTO calls (id, chat_id, media, huddle, started_by, started_at) VALUES (?, ?, ?, ?, ?, ?)",
      id,
      chat.id,
      media,
      huddle ? 1 : 0,
      callerId,
      now,
    );
    ctx.db.run(
      "INSERT INTO call_participants (call_id, user_id, state, present, joined_at) VALUES (?, ?, 'joined', 1, ?)",
      id,
      callerId,
      now,
    );
    if (huddle) return;
    for (const userId of others) {
      const user = findUser(ctx, userId);
      if (!user || user.deleted || user.merged_into || hasBlocked(ctx, userId, callerId)) continue;
      const silenced = callerSilenced(ctx, user, callerId);
      const busy = inOtherCall(ctx, userId, id);
      ctx.db.run(
        "INSERT INTO call_participants (call_id, user_id, state, busy) VALUES (?, ?, ?, ?)",
        id,
        userId,
        silenced ? "silenced" : "ringing",
        busy ? 1 : 0,
      );
      if (!silenced) ring.push(userId);
    }
  });
  return { call: findCall(ctx, id)!, created: true, ring };
}

/** Puts the user into the call's media room; the first person other than the caller answers it. */
export function joinCall(ctx: Ctx, call: CallRow, userId: string): CallRow {
  if (call.ended_at) throw conflict(CALL_ENDED, "call_ended");
  requireMember(ctx, call.chat_id, userId);
  const now = nowIso();
  ctx.db.tx(() => {
    const existing = findParticipant(ctx, call.id, userId);
    if (existing) {
      ctx.db.run(
        "UPDATE call_participants SET state = 'joined', present = 1, busy = 0, joined_at = ? WHERE call_id = ? AND user_id = ?",
        now,
        call.id,
        userId,
      );
    } else {
      ctx.db.run("INSERT INTO call_participants (call_id, user_id, state, present, joined_at) VALUES (?, ?, 'joined', 1, ?)", call.id, userId, now);
    }
    if (!call.answered_at && userId !== call.started_by) ctx.db.run("UPDATE calls SET answered_at = ? WHERE id = ? AND answered_at IS NULL", now, call.id);
  });
  return findCall(ctx, call.id)!;
}

/** Ends a call: everyone still ringing missed it and nobody is in the room any more. */
export function endCall(ctx: Ctx, call: CallRow): CallRow {
  if (call.ended_at) return call;
  ctx.db.tx(() => {
    ctx.db.run("UPDATE calls SET ended_at = ? WHERE id = ? AND ended_at IS NULL", nowIso(), call.id);
    ctx.db.run("UPDATE call_participants SET state = 'missed' WHERE call_id = ? AND state = 'ringing'", call.id);
    ctx.db.run("UPDATE call_participants SET present = 0 WHERE call_id = ?", call.id);
  });
  return findCall(ctx, call.id)!;
}

/** Whether the call is over by its own rules, after someone left or declined. */
function shouldEnd(ctx: Ctx, call: CallRow): boolean {
  if (call.ended_at) return false;
  const people = participants(ctx, call.id);
  const present = people.filter((p) => p.present).length;
  if (call.huddle) return present === 0;
  if (!call.answered_at) {
    // Before an answer the call lives while its caller is in it and someone may still answer.
    const callerThere = people.some((p) => p.user_id === call.started_by && p.present);
    const others = people.filter((p) => p.user_id !== call.started_by && p.state !== "silenced");
    const allDeclined = others.length > 0 && others.every((p) => p.state === "declined");
    return !callerThere || allDeclined || others.length === 0;
  }
  return present < 2;
}

/** The user leaves the media room; the call ends when its rules say so. */
export function leaveCall(ctx: Ctx, call: CallRow, userId: string): CallRow {
  if (call.ended_at) return call;
  ctx.db.run("UPDATE call_participants SET present = 0 WHERE call_id = ? AND user_id = ?", call.id, userId);
  const fresh = findCall(ctx, call.id)!;
  return shouldEnd(ctx, fresh) ? endCall(ctx, fresh) : fresh;
}

/** The user declines a call that rings for them; a call everyone declined ends. */
export function declineCall(ctx: Ctx, call: CallRow, userId: string): CallRow {
  if (call.ended_at) return call;
  const me = findParticipant(ctx, call.id, userId);
  if (!me || me.state !== "ringing") return call;
  ctx.db.run("UPDATE call_participants SET state = 'declined' WHERE call_id = ? AND user_id = ?", call.id, userId);
  const fresh = findCall(ctx, call.id)!;
  return shouldEnd(ctx, fresh) ? endCall(ctx, fresh) : fresh;
}

/** A device of the user shows the ring: the caller then hears that it rings. */
export function markRinging(ctx: Ctx, call: CallRow, userId: string): boolean {
  if (call.ended_at) return false;
  const changed = ctx.db.run(
    "UPDATE call_participants SET ringing_at = ? WHERE call_id = ? AND user_id = ? AND state = 'ringing' AND ringing_at IS NULL",
    nowIso(),
    call.id,
    userId,
  );
  return changed.changes > 0;
}

/** The user's call history: the calls they took part in or were rung for, newest first. */
export function callHistory(ctx: Ctx, userId: string, limit = 200): CallRecord[] {
  const rows = ctx.db.all<CallRow>(
    `SELECT c.* FROM calls c JOIN call_participants p ON p.call_id = c.id AND p.user_id = ?
     JOIN members m ON m.chat_id = c.chat_id AND m.user_id = ? AND m.removed = 0
     ORDER BY c.started_at DESC LIMIT ?`,
    userId,
    userId,
    limit,
  );
  return rows.map((row) => callRecord(ctx, row));
}

/** Unanswered calls that outlived the ring time-out (their caller's device may have gone). */
export function staleUnanswered(ctx: Ctx, now = Date.now()): CallRow[] {
  const before = new Date(now - UNANSWERED_END_MS).toISOString();
  return ctx.db.all<CallRow>("SELECT * FROM calls WHERE ended_at IS NULL AND huddle = 0 AND answered_at IS NULL AND started_at < ?", before);
}

/** Calls that have someone in their media room, with those people and when they joined. */
export function occupiedCalls(ctx: Ctx): { call: CallRow; present: ParticipantRow[] }[] {
  const calls = ctx.db.all<CallRow>("SELECT * FROM calls WHERE ended_at IS NULL");
  return calls.map((call) => ({ call, present: participants(ctx, call.id).filter((p) => p.present) })).filter((c) => c.present.length > 0);
}

export { NOT_IN_CHAT };
