// What the timeline shows, derived from a conversation's list without React, so the rules are
// testable on their own.
import type { ChatRecord } from "../../api/types";
import { previewOf } from "../texts";
import type { Status, TimelineMessage } from "../types";

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

function startOfDay(x: number): number {
  const d = new Date(x);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function dayLabel(t: number, now = Date.now()): string {
  const diff = Math.round((startOfDay(now) - startOfDay(t)) / 86400000);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  const d = new Date(t);
  const year = d.getFullYear() !== new Date(now).getFullYear() ? ` ${d.getFullYear()}` : "";
  return `${DAYS[d.getDay()]}, ${d.getDate()} ${MONTHS[d.getMonth()]}${year}`;
}

export function clockTime(t: number): string {
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** A moment as people say it: "today at 14:05", "yesterday at 09:30", "3 June at 18:00". */
export function whenText(t: number, now = Date.now()): string {
  const diff = Math.round((startOfDay(now) - startOfDay(t)) / 86400000);
  const d = new Date(t);
  const day =
    diff === 0 ? "today" : diff === 1 ? "yesterday" : `${d.getDate()} ${MONTHS[d.getMonth()]}${d.getFullYear() !== new Date(now).getFullYear() ? ` ${d.getFullYear()}` : ""}`;
  return `${day} at ${clockTime(t)}`;
}

// ---- Which messages show, and how they group ----

const albumOf = (m: TimelineMessage): { id: string; index: number; count: number } | null => {
  const c = m.content;
  if (!c || c.type !== "media" || (c.kind !== "photo" && c.kind !== "video")) return null;
  const a = c.album as { id?: unknown; index?: unknown; count?: unknown } | undefined;
  if (!a || typeof a.id !== "string" || typeof a.index !== "number" || typeof a.count !== "number") return null;
  return { id: a.id, index: a.index, count: a.count };
};

/** Votes are not bubbles; a call's start hides once the list also holds its end or its miss. */
export function shownMessages(list: readonly TimelineMessage[]): TimelineMessage[] {
  const finished = new Set<string>();
  for (const m of list) {
    if (m.content?.type === "call" && (m.content.event === "ended" || m.content.event === "missed")) finished.add(String(m.content.call_id));
  }
  return list.filter((m) => {
    if (m.content?.type === "vote") return false;
    return !(m.content?.type === "call" && m.content.event === "started" && finished.has(String(m.content.call_id)));
  });
}

const STATUS_ORDER: Status[] = ["failed", "sending", "sent", "delivered", "read"];

/** The least advanced status of several messages, which is what an album as a whole has reached. */
export function leastStatus(list: readonly TimelineMessage[]): Status {
  let best = STATUS_ORDER.length - 1;
  for (const m of list) best = Math.min(best, Math.max(0, STATUS_ORDER.indexOf(m.status)));
  return STATUS_ORDER[best]!;
}

export type Unit = { type: "single"; message: TimelineMessage } | { type: "album"; id: string; messages: TimelineMessage[]; status: Status };

/**
 * Photos and videos sent as one album become one unit. A run takes the next photo or video of the
 * same album from the same sender whose index it does not hold yet; anything else closes it, and
 * so does reaching the album's count. A run of one is an ordinary message.
 */
export function groupAlbums(list: readonly TimelineMessage[]): Unit[] {
  const units: Unit[] = [];
  let run: TimelineMessage[] = [];
  let runAlbum: { id: string; count: number; sender: string | null; indexes: Set<number> } | null = null;
  const close = () => {
    if (run.length === 1) units.push({ type: "single", message: run[0]! });
    else if (run.length > 1) {
      const messages = [...run].sort((a, b) => albumOf(a)!.index - albumOf(b)!.index);
      units.push({ type: "album", id: runAlbum!.id + ":" + messages[0]!.id, messages, status: leastStatus(messages) });
    }
    run = [];
    runAlbum = null;
  };
  for (const m of list) {
    const album = albumOf(m);
    if (!album) {
      close();
      units.push({ type: "single", message: m });
      continue;
    }
    if (!runAlbum || runAlbum.id !== album.id || runAlbum.sender !== m.senderId || runAlbum.indexes.has(album.index)) {
      close();
      runAlbum = { id: album.id, count: album.count, sender: m.senderId, indexes: new Set() };
    }
    run.push(m);
    runAlbum.indexes.add(album.index);
    if (run.length >= runAlbum.count) close();
  }
  close();
  return units;
}

export type Item =
  | { type: "day"; key: string; label: string }
  | { type: "message"; key: string; message: TimelineMessage; startsRun: boolean }
  | { type: "album"; key: string; messages: TimelineMessage[]; status: Status; startsRun: boolean };

const breaksRun = (m: TimelineMessage) => m.kind === "system" || m.content?.type === "notice" || m.content?.type === "imported";

/** The timeline with day separators, albums and the start of each author's run. */
export function timelineItems(list: readonly TimelineMessage[], now = Date.now()): Item[] {
  const items: Item[] = [];
  let lastDay = "";
  let prev: TimelineMessage | null = null;
  for (const unit of groupAlbums(shownMessages(list))) {
    const m = unit.type === "single" ? unit.message : unit.messages[0]!;
    const label = dayLabel(m.createdAt, now);
    const newDay = label !== lastDay;
    if (newDay) {
      items.push({ type: "day", key: "day:" + m.id, label });
      lastDay = label;
    }
    const startsRun = !prev || newDay || breaksRun(prev) || breaksRun(m) || prev.senderId !== m.senderId;
    if (unit.type === "single") items.push({ type: "message", key: m.id, message: m, startsRun });
    else items.push({ type: "album", key: "album:" + unit.id, messages: unit.messages, status: unit.status, startsRun });
    prev = unit.type === "single" ? m : unit.messages[unit.messages.length - 1]!;
  }
  return items;
}

// ---- The context page ----

const bySeq = (a: TimelineMessage, b: TimelineMessage) => (a.seq === 0 ? Infinity : a.seq) - (b.seq === 0 ? Infinity : b.seq);

/** Two lists as one, each id once; the first list's copy wins, since it carries applied edits and reactions. */
export function mergeById(first: readonly TimelineMessage[], second: readonly TimelineMessage[]): TimelineMessage[] {
  const seen = new Set(first.map((m) => m.id));
  return [...first, ...second.filter((m) => !seen.has(m.id))].sort(bySeq);
}

/**
 * What shows while a page around one message replaces the view: the page with the loaded list.
 * When more follows the page, only loaded messages up to the page's end join it, so the view never
 * jumps over the unfetched gap; otherwise the whole loaded list (echoes included) follows on.
 */
export function contextList(page: readonly TimelineMessage[], loaded: readonly TimelineMessage[], hasAfter: boolean): TimelineMessage[] {
  const last = page.reduce((n, m) => Math.max(n, m.seq), 0);
  const joining = hasAfter ? loaded.filter((m) => m.seq > 0 && m.seq <= last) : loaded;
  return mergeById(joining, page);
}

// ---- Lines ----

export const previewLine = (m: TimelineMessage, me: string): string => m.edited ?? previewOf(m.content, m.problem ?? null, m.senderId, me);

export function typingLine(userIds: readonly string[], chat: ChatRecord | undefined, me: string): string {
  const names = userIds.filter((u) => u !== me).map((u) => chat?.members?.find((m) => m.user.id === u)?.user.display_name?.split(/\s+/)[0] ?? "Someone");
  if (!names.length) return "";
  return `${names.join(" and ")} ${names.length === 1 ? "is" : "are"} typing…`;
}

/** The author line of a run; a guest in a channel is named by first name with "(Guest)". */
export function authorName(chat: ChatRecord | undefined, userId: string | null): string {
  const member = chat?.members?.find((x) => x.user.id === userId);
  const name = member?.user.display_name?.trim() || "Someone";
  const guests = Array.isArray(chat?.guests) ? (chat.guests as unknown[]) : [];
  if (chat?.kind === "channel" && userId && (member?.role === "guest" || guests.includes(userId))) return `${name.split(/\s+/)[0]} (Guest)`;
  return name;
}

export function threadSummary(m: TimelineMessage): { replies: string; last: string } | null {
  const n = m.replyCount ?? 0;
  if (n <= 0) return null;
  return { replies: n === 1 ? "1 reply" : `${n} replies`, last: m.lastReplyAt ? `last at ${clockTime(m.lastReplyAt)}` : "" };
}

/** The thread divider's count: the root's own count, or more when more replies are already shown. */
export function threadReplyCount(root: TimelineMessage | undefined, replies: readonly TimelineMessage[]): number {
  const shown = replies.filter((m) => m.content?.type !== "notice" && m.content?.type !== "vote" && m.kind !== "system").length;
  return Math.max(root?.replyCount ?? 0, shown);
}

export function newMessagesLabel(count: number): string {
  if (count <= 0) return "Go to the newest message";
  return `${count > 99 ? "99+" : count} new ${count === 1 ? "message" : "messages"}. Go to the newest`;
}

const PERIODS: Record<number, string> = { 86400: "24 hours", 604800: "7 days", 7776000: "90 days" };

export function disappearingNotice(seconds: unknown): string | null {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s <= 0) return null;
  const period = PERIODS[s] ?? (s % 86400 === 0 ? `${s / 86400} days` : s % 3600 === 0 ? `${s / 3600} hours` : `${Math.ceil(s / 60)} minutes`);
  return `New messages disappear ${period} after they are sent.`;
}

// ---- Polls ----

export interface Tally {
  counts: number[];
  people: number;
  summary: string;
  /** The current user's counted choice. */
  mine: number[];
  /** Who chose each option. */
  voters: string[][];
}

/** Each voter's last vote counts, cleaned of repeats and options the poll does not have. */
export function pollTally(poll: TimelineMessage, list: readonly TimelineMessage[], me: string): Tally {
  const options = Array.isArray(poll.content?.options) ? (poll.content.options as unknown[]).length : 0;
  const multiple = poll.content?.multiple === true;
  const votes = list.filter((m) => m.content?.type === "vote" && m.content.poll_id === poll.id).sort(bySeq);
  const last = new Map<string, number[]>();
  for (const v of votes) {
    if (!v.senderId) continue;
    let chosen = [...new Set((v.content!.options as unknown[]).filter((o): o is number => Number.isInteger(o) && (o as number) >= 0 && (o as number) < options))];
    if (!multiple) chosen = chosen.slice(0, 1);
    last.set(v.senderId, chosen);
  }
  const counts = new Array<number>(options).fill(0);
  const voters = counts.map(() => [] as string[]);
  let people = 0;
  for (const [who, chosen] of last) {
    for (const o of chosen) {
      counts[o]!++;
      voters[o]!.push(who);
    }
    if (chosen.length) people++;
  }
  const summary = people === 0 ? "No votes yet" : `${people} ${people === 1 ? "person has" : "people have"} voted. See who.`;
  return { counts, people, summary, mine: last.get(me) ?? [], voters };
}

// ---- Deleting ----

export type DeleteMode = "everyone" | "choice" | "me";

export interface DeleteConfirmation {
  title: string;
  text: string;
  actions: ("Delete for everyone" | "Delete for me")[];
}

export function deleteConfirmation(count: number, mode: DeleteMode, kind: "chat" | "channel" | "thread"): DeleteConfirmation {
  const one = count === 1;
  if (mode === "everyone") return { title: "Delete this message?", text: `It will be removed for everyone in this ${kind}. This cannot be undone.`, actions: ["Delete for everyone"] };
  const it = one ? "it" : "them";
  if (mode === "choice") {
    return {
      title: one ? "Delete this message?" : `Delete ${count} messages?`,
      text: `Delete for everyone removes ${it} for everyone in this ${kind}. Delete for me removes ${it} from your devices only. This cannot be undone.`,
      actions: ["Delete for everyone", "Delete for me"],
    };
  }
  return {
    title: one ? "Delete this message for you?" : `Delete ${count} messages for you?`,
    text: `${one ? "It is" : "They are"} removed from all your devices. Others in the chat keep ${it}.`,
    actions: ["Delete for me"],
  };
}

/** A call's messages go together: choosing one of them chooses every message of that call. */
export function withWholeCalls(ids: readonly string[], list: readonly TimelineMessage[]): string[] {
  const calls = new Set(list.filter((m) => ids.includes(m.id) && m.content?.type === "call").map((m) => String(m.content!.call_id)));
  const out = new Set(ids);
  for (const m of list) if (m.content?.type === "call" && calls.has(String(m.content.call_id))) out.add(m.id);
  return [...out];
}

/**
 * Which confirmation a selection gets. Failed echoes are only on this device, so a selection
 * holding them deletes the rest for the user alone and discards the echoes.
 */
export function deleteModeOf(selected: readonly TimelineMessage[], me: string, chat: ChatRecord | undefined): DeleteMode {
  const stored = selected.filter((m) => m.seq > 0);
  if (stored.length < selected.length) return "me";
  const admin = chat?.kind !== "direct" && (chat?.role === "owner" || chat?.role === "admin");
  const everyone = stored.every((m) => !m.deleted && (m.senderId === me || (admin && m.kind !== "system")));
  return everyone && stored.length > 0 ? "choice" : "me";
}

// ---- Message info ----

export interface Recipient {
  user_id: string;
  read: boolean;
  read_at: string | null;
  delivered: boolean;
  delivered_at: string | null;
}

export function recipientLine(r: Recipient, now = Date.now()): string {
  const at = (iso: string | null) => {
    const t = iso ? Date.parse(iso) : NaN;
    return Number.isFinite(t) ? whenText(t, now) : null;
  };
  if (r.read) return at(r.read_at) ? `Read ${at(r.read_at)}` : "Read";
  if (r.delivered) return at(r.delivered_at) ? `Delivered ${at(r.delivered_at)}` : "Delivered";
  return "Not delivered yet";
}
