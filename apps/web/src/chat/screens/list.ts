// What the chat list shows, derived from the engine's state without React, so
// the rules are testable on their own.
import { ApiError } from "../../api/errors";
import type { ChatRecord } from "../../api/types";
import type { MessagingState } from "../engine";
import { badgeNumber, chatTitle, deliveryStatus, FAR_FUTURE, hasUnread, isMuted, rowTime, type Delivery } from "../texts";
import type { TimelineMessage } from "../types";

export type Filter = "all" | "unread" | "groups" | "pinned" | "favourites" | "archived";
export const FILTERS: { id: Filter; label: string }[] = [
  { id: "all", label: "All" },
  { id: "unread", label: "Unread" },
  { id: "groups", label: "Groups" },
  { id: "pinned", label: "Pinned" },
  { id: "favourites", label: "Starred" },
];

export interface Row {
  id: string;
  chat: ChatRecord;
  title: string;
  time: string;
  preview: string;
  sender: string | null;
  status: Delivery | null;
  unread: number;
  markedUnread: boolean;
  mentioned: boolean;
  muted: boolean;
  pinned: boolean;
  archived: boolean;
}

export function rowOf(chat: ChatRecord, state: MessagingState, me: string, now = Date.now()): Row {
  const last = chat.last_message as { sender_id?: string | null; kind?: string; deleted?: boolean; seq?: number } | null | undefined;
  let sender: string | null = null;
  if (chat.kind === "group" && last && last.kind === "message" && !last.deleted && last.sender_id) {
    sender = last.sender_id === me ? "You" : (chat.members?.find((m) => m.user.id === last.sender_id)?.user.display_name?.split(/\s+/)[0] ?? null);
  }
  const status = last && last.sender_id === me && last.kind === "message" && typeof last.seq === "number" ? deliveryStatus(chat, last.seq, me) : null;
  const unread = Number(chat.unread ?? 0);
  return {
    id: chat.id,
    chat,
    title: chatTitle(chat, me),
    time: last ? rowTime(String(chat.last_message_at ?? ""), now) : "",
    preview: state.previews.get(chat.id) ?? (last ? "" : "No messages yet"),
    sender,
    status,
    unread,
    markedUnread: unread === 0 && chat.marked_unread === true,
    mentioned: chat.mentioned === true,
    muted: isMuted(chat, now),
    pinned: chat.pinned === true,
    archived: chat.archived === true,
  };
}

/** The rows a filter and search show, and the Archived row's figures for the All filter. */
export function listRows(state: MessagingState, me: string, filter: Filter, search: string, now = Date.now()) {
  const rows = state.chatOrder
    .map((id) => state.chats.get(id))
    .filter((c): c is ChatRecord => !!c && c.kind !== "assistant" && c.kind !== "channel")
    .map((c) => rowOf(c, state, me, now));
  const needle = search.trim().toLowerCase();
  const matching = needle ? rows.filter((r) => [r.title, r.preview, r.sender ?? ""].join(" ").toLowerCase().includes(needle)) : rows;
  const shown = matching.filter((r) => {
    if (filter === "archived") return r.archived;
    if (r.archived) return false;
    if (filter === "unread") return hasUnread(r.chat);
    if (filter === "groups") return r.chat.kind === "group";
    if (filter === "pinned") return r.pinned;
    if (filter === "favourites") return r.chat.starred === true;
    return true;
  });
  const archived = rows.filter((r) => r.archived);
  const unreadCount = rows.filter((r) => !r.archived && hasUnread(r.chat)).length;
  return {
    rows: shown,
    unreadCount,
    archivedRow: filter === "all" && !needle && archived.length ? { count: archived.length, badge: archived.reduce((n, r) => n + badgeNumber(r.chat), 0) } : null,
  };
}

export function emptyText(filter: Filter, search: string, fresh: boolean, offline: boolean): string {
  if (!fresh && !offline) return "Loading your chats.";
  if (search.trim()) return "Try another filter or search.";
  if (filter === "archived") return "Chats you archive will show here.";
  if (filter === "favourites") return "Star a chat from its menu to keep it here.";
  if (filter === "all") return "No chats yet";
  return "No chats here";
}

// ---- Muting ----

const HOUR = 3600000;
export const MUTE_DURATIONS: { label: string; ms: number | null }[] = [
  { label: "For 1 hour", ms: HOUR },
  { label: "For 8 hours", ms: 8 * HOUR },
  { label: "For 1 week", ms: 7 * 24 * HOUR },
  { label: "Until I turn it back on", ms: null },
];

/** The `muted_until` instant a duration gives; no duration means until the user turns it back on. */
export function muteUntil(ms: number | null, now = Date.now()): string {
  return ms === null ? FAR_FUTURE : new Date(now + ms).toISOString();
}

const startOfDay = (t: number) => {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};

/**
 * The toast after muting, in the user's local time: only the time when the mute ends today,
 * "tomorrow" or the weekday within the coming week, else the date. Any instant after the year
 * 3000 means the user turns it back on.
 */
export function muteText(until: string, now = Date.now()): string {
  const t = Date.parse(until);
  if (!Number.isFinite(t) || new Date(t).getUTCFullYear() > 3000) return "Muted until you turn it back on.";
  const time = new Date(t).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
  const days = Math.round((startOfDay(t) - startOfDay(now)) / (24 * HOUR));
  if (days <= 0) return `Muted until ${time}.`;
  if (days === 1) return `Muted until tomorrow at ${time}.`;
  if (days < 7) return `Muted until ${new Date(t).toLocaleDateString("en-GB", { weekday: "long" })} at ${time}.`;
  return `Muted until ${new Date(t).toLocaleDateString("en-GB", { weekday: "short", day: "numeric", month: "short" })} at ${time}.`;
}

/** Which of a group's notification choices is in force: every message, mentions only, or muted. */
export function notificationLevel(chat: ChatRecord, now = Date.now()): "all" | "mentions" | "muted" {
  if (isMuted(chat, now)) return "muted";
  return chat.mentions_only === true ? "mentions" : "all";
}

export function starToast(chat: ChatRecord, on: boolean): string {
  if (!on) return "Removed from Starred.";
  return chat.kind === "channel" ? "Starred. It shows at the top of the space." : "Added to Starred.";
}

// ---- Selecting several chats ----

/** Ctrl or Cmd click: the row joins the selection, or leaves it. */
export function toggleSelected(selected: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(selected);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

/**
 * Shift click: every row from the anchor (the last row clicked with Ctrl or Cmd, else the open
 * chat) to the clicked one joins the selection. Without a visible anchor only the row joins.
 */
export function selectRange(order: readonly string[], selected: ReadonlySet<string>, anchor: string | null, id: string): Set<string> {
  const next = new Set(selected);
  const to = order.indexOf(id);
  if (to < 0) return next;
  const from = anchor === null ? -1 : order.indexOf(anchor);
  if (from < 0) {
    next.add(id);
    return next;
  }
  for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(order[i]!);
  return next;
}

export interface SelectionActions {
  pin: "Pin" | "Unpin";
  mute: "Mute" | "Unmute";
  archive: "Archive" | "Unarchive";
  read: "Mark as read" | "Mark as unread";
  /** Only one-to-one chats can be deleted; groups are left instead. */
  delete: boolean;
}

/** What the selection bar offers: each toggle undoes itself only when every selected chat has it. */
export function selectionActions(rows: readonly Row[]): SelectionActions {
  return {
    pin: rows.length && rows.every((r) => r.pinned) ? "Unpin" : "Pin",
    mute: rows.length && rows.every((r) => r.muted) ? "Unmute" : "Mute",
    archive: rows.length && rows.every((r) => r.archived) ? "Unarchive" : "Archive",
    read: rows.some((r) => r.unread > 0 || r.markedUnread) ? "Mark as read" : "Mark as unread",
    delete: rows.length > 0 && rows.every((r) => r.chat.kind === "direct"),
  };
}

export interface Confirmation {
  title: string;
  body: string;
  action: string;
}

export function deleteConfirmation(rows: readonly Row[]): Confirmation {
  if (rows.length === 1) {
    const name = rows[0]!.title;
    const capital = name.charAt(0).toUpperCase() + name.slice(1);
    return {
      title: `Delete your chat with ${name}?`,
      body: `It is removed from your list and from all your devices. ${capital} keeps their copy. A new message brings the chat back.`,
      action: "Delete chat",
    };
  }
  return {
    title: `Delete ${rows.length} chats?`,
    body: "They are removed from your list and from all your devices. The other people keep their copies. A new message brings a chat back.",
    action: "Delete chats",
  };
}

// ---- Swiping and failures ----

export const SWIPE_DISTANCE = 64;

/** A mostly sideways swipe of at least 64 pixels: to the right pins, to the left archives. */
export function swipeAction(dx: number, dy: number): "pin" | "archive" | null {
  if (Math.abs(dx) < SWIPE_DISTANCE || Math.abs(dx) <= Math.abs(dy)) return null;
  return dx > 0 ? "pin" : "archive";
}

export const OFFLINE_TEXT = "You are offline. Try again when you are connected.";

/**
 * The sentence for a failed list action. A fetch that failed without any answer from the service
 * counts as offline even before the socket notices; the service's refusals keep their own words.
 */
export function actionFailure(error: unknown, offline: boolean): string {
  const status = (error as { status?: unknown } | null)?.status;
  const network = error instanceof TypeError && !(error instanceof ApiError) && typeof status !== "number";
  if (offline || network) return OFFLINE_TEXT;
  return error instanceof Error && error.message ? error.message : "That did not work. Try again.";
}

/** An unread count as a badge shows it: the number, or "99+" above 99 as the window title does. */
export const countText = (n: number): string => (n > 99 ? "99+" : String(n));
