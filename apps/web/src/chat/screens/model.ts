// What the chat list and chat screens show, derived from the engine's state without React, so
// the rules are testable on their own.
import type { ChatRecord } from "../../api/types";
import type { MessagingState } from "../engine";
import { badgeNumber, chatTitle, deliveryStatus, hasUnread, isMuted, rowTime, type Delivery } from "../texts";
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

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

export function dayLabel(t: number, now = Date.now()): string {
  const day = (x: number) => {
    const d = new Date(x);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  };
  const diff = Math.round((day(now) - day(t)) / 86400000);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  const d = new Date(t);
  const year = d.getFullYear() !== new Date(now).getFullYear() ? ` ${d.getFullYear()}` : "";
  return `${DAYS[d.getDay()]}, ${d.getDate()} ${MONTHS[d.getMonth()]}${year}`;
}

export type Item = { type: "day"; key: string; label: string } | { type: "message"; key: string; message: TimelineMessage; startsRun: boolean };

/** The timeline with day separators and the start of each author's run; votes are not bubbles. */
export function timelineItems(list: readonly TimelineMessage[], now = Date.now()): Item[] {
  const items: Item[] = [];
  let lastDay = "";
  let prev: TimelineMessage | null = null;
  for (const m of list) {
    if (m.content?.type === "vote") continue;
    const label = dayLabel(m.createdAt, now);
    const newDay = label !== lastDay;
    if (newDay) {
      items.push({ type: "day", key: "day:" + m.id, label });
      lastDay = label;
    }
    const startsRun = !prev || newDay || prev.kind === "system" || prev.content?.type === "notice" || prev.senderId !== m.senderId;
    items.push({ type: "message", key: m.id, message: m, startsRun });
    prev = m;
  }
  return items;
}

export function typingLine(userIds: readonly string[], chat: ChatRecord | undefined, me: string): string {
  const names = userIds.filter((u) => u !== me).map((u) => chat?.members?.find((m) => m.user.id === u)?.user.display_name?.split(/\s+/)[0] ?? "Someone");
  if (!names.length) return "";
  return `${names.join(" and ")} ${names.length === 1 ? "is" : "are"} typing…`;
}
