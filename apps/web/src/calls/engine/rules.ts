// The pure rules of calls: a call's phase for a user, missed calls, talk time, the outcome of an
// unanswered call, merging records, and where a call's key is found in its chat.
import type { CallContent, CallRecord } from "./types";

export type CallPhase = "ended" | "answered" | "ringing" | "calling";
export type Outcome = "declined" | "no_answer" | "unavailable";

export const OUTCOME_TEXT: Record<Outcome, string> = { declined: "Declined", no_answer: "No answer", unavailable: "Unavailable" };

export function callPhase(call: CallRecord, me: string): CallPhase {
  if (call.ended_at) return "ended";
  if (call.answered_at) return "answered";
  if (call.started_by === me) {
    return call.participants.some((p) => p.user_id !== me && p.state === "ringing" && p.ringing_at) ? "ringing" : "calling";
  }
  return "ringing";
}

export function isMissed(call: CallRecord, me: string): boolean {
  if (call.started_by === me) return false;
  const mine = call.participants.find((p) => p.user_id === me);
  if (!mine) return false;
  return mine.state === "missed" || mine.state === "silenced" || (!!call.ended_at && mine.state === "ringing");
}

/**
 * The missed-call badge: calls missed by this user that started after they last looked, which is
 * the later of the time kept on this device and the one kept with their account.
 */
export function missedCount(history: readonly CallRecord[], me: string, seenHere: string | null | undefined, seenOnAccount: string | null | undefined): number {
  const seen = Math.max(Date.parse(seenHere ?? "") || 0, Date.parse(seenOnAccount ?? "") || 0);
  return history.filter((c) => Date.parse(c.started_at) > seen && isMissed(c, me)).length;
}

/** Whole seconds from answer to end, rounded, never below 0; null when either is missing. */
export function talkSeconds(call: CallRecord): number | null {
  if (!call.answered_at || !call.ended_at) return null;
  return Math.max(0, Math.round((Date.parse(call.ended_at) - Date.parse(call.answered_at)) / 1000));
}

export function outcomeOf(call: CallRecord, me: string): Outcome | null {
  if (call.huddle || call.answered_at || !call.ended_at || call.started_by !== me) return null;
  const others = call.participants.filter((p) => p.user_id !== me && p.state !== "silenced");
  if (others.length > 0 && others.every((p) => p.state === "declined")) return "declined";
  if (call.participants.some((p) => p.user_id !== me && p.ringing_at)) return "no_answer";
  return "unavailable";
}

/** An outgoing, unanswered, unended call whose ringing people (at least one) are all in other calls. */
export function isBusy(call: CallRecord, me: string): boolean {
  if (call.huddle || call.answered_at || call.ended_at || call.started_by !== me) return false;
  const ringing = call.participants.filter((p) => p.user_id !== me && p.state === "ringing");
  return ringing.length > 0 && ringing.every((p) => p.busy);
}

/** Replaces the record with the same id and sorts newest first. */
export function mergeHistory(history: readonly CallRecord[], record: CallRecord): CallRecord[] {
  const out = history.filter((c) => c.id !== record.id);
  out.push(record);
  return out.sort((a, b) => (a.started_at < b.started_at ? 1 : a.started_at > b.started_at ? -1 : 0));
}

/**
 * The newer of a record from a request and one from a realtime event about the same call. The
 * event wins when it has ended, or is answered while the request's is not; otherwise the request's
 * record is kept with what the event knows more of each participant.
 */
export function newestRecord(fromRequest: CallRecord, fromEvent: CallRecord | undefined): CallRecord {
  if (!fromEvent || fromEvent.id !== fromRequest.id) return fromRequest;
  if (fromEvent.ended_at && !fromRequest.ended_at) return fromEvent;
  if (fromEvent.answered_at && !fromRequest.answered_at) return fromEvent;
  const participants = fromRequest.participants.map((p) => {
    const e = fromEvent.participants.find((x) => x.user_id === p.user_id);
    if (!e) return p;
    if (p.state === "ringing" && e.state !== "ringing") return e;
    return p.ringing_at || !e.ringing_at ? p : { ...p, ringing_at: e.ringing_at };
  });
  return { ...fromRequest, participants };
}

/** A message as the key search needs it. */
export interface KeyMessage {
  senderId: string | null;
  content: unknown;
  /** When it was sent (milliseconds), where known. */
  createdAt?: number;
}

/**
 * The call's key from the chat's messages (oldest first): the newest "started" call content of
 * that call, carrying a key and sent by the caller. A key from anyone else is never used, so a
 * member cannot slip their own key into someone else's call.
 */
export function findCallKey(messages: readonly KeyMessage[], callId: string, startedBy: string | null): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    const c = m.content as Partial<CallContent> | null;
    if (!c || c.type !== "call" || c.call_id !== callId || c.event !== "started") continue;
    if (typeof c.key !== "string" || c.key.length === 0) continue;
    if (startedBy && m.senderId !== startedBy) continue;
    return c.key;
  }
  return null;
}

/** A fresh call key: 32 random bytes as standard Base64 (44 characters). */
export function newCallKey(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(32));
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** Talk time as H:MM:SS from one hour, else M:SS. */
export function formatTalkTime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/**
 * Grid columns for n tiles in the grid (the local tile included): 1, 2, 3, 4, 5 or 6 for up to 1,
 * 4, 9, 16, 25 or more tiles; a narrow window never shows more than three columns.
 */
export function gridColumns(n: number, narrow: boolean): number {
  const cols = n <= 1 ? 1 : n <= 4 ? 2 : n <= 9 ? 3 : n <= 16 ? 4 : n <= 25 ? 5 : 6;
  return narrow ? Math.min(cols, 3) : cols;
}

/** What the featured-tile rule reads of a tile. */
export interface FeatureCandidate {
  identity: string;
  screen: unknown;
  speaking: boolean;
  cameraOn: boolean;
}

/**
 * The remote tile shown large: the first sharing a screen, else the first speaking on camera, else
 * the pinned one on camera, else the first on camera, else the first.
 */
export function featuredTile<T extends FeatureCandidate>(tiles: readonly T[], pinned: string | null): T | null {
  return (
    tiles.find((t) => !!t.screen) ??
    tiles.find((t) => t.speaking && t.cameraOn) ??
    tiles.find((t) => t.identity === pinned && t.cameraOn) ??
    tiles.find((t) => t.cameraOn) ??
    tiles[0] ??
    null
  );
}

export const avatarSize = (n: number): number => (n <= 4 ? 92 : n <= 9 ? 64 : 44);

/** The line a call message shows in the chat: its kind, and its length or that it was missed. */
export function callLine(content: Record<string, unknown>, senderId: string | null, me: string): string {
  const kind = content.media === "video" ? "Video call" : "Voice call";
  if (content.event === "missed") return senderId === me ? `${kind}, not answered` : `Missed ${kind.toLowerCase()}`;
  if (content.event === "ended" && typeof content.duration === "number") return `${kind} · ${formatTalkTime(content.duration)}`;
  return kind;
}
