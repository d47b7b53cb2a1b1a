// What the chat list shows, derived from the engine's state without React, so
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
