// Records of the later features: what the service sends, and the items the engine keeps.
import type { Content } from "../chat/content";
import type { TimelineMessage, WireMessage } from "../chat/types";

export interface WireScheduled {
  id: string;
  chat_id: string;
  client_id: string;
  send_at: string;
  thread_root?: string | null;
  /** Set when the service could not send it (the sentence why). */
  failed?: string;
}

export interface ScheduledItem {
  id: string;
  chatId: string;
  clientId: string;
  sendAt: number;
  threadRoot: string | null;
  /** From this device's sealed copy; null when another device scheduled it. */
  content: Content | null;
  failed: string | null;
}

export interface WireReminder {
  id: string;
  chat_id: string;
  message: WireMessage | null;
  remind_at: string;
  notified?: boolean;
  done?: boolean;
}

export interface Reminder {
  id: string;
  chatId: string;
  message: TimelineMessage | null;
  remindAt: number;
  notified: boolean;
  done: boolean;
}

export interface WirePin {
  message: WireMessage;
  pinned_by: string;
  pinned_at: string;
}

export interface Pin {
  message: TimelineMessage;
  pinnedBy: string;
  pinnedAt: number;
}

export interface WireStarred {
  chat_id: string;
  starred_at: string;
  message: WireMessage;
}

export interface StarredEntry {
  chatId: string;
  starredAt: number;
  message: TimelineMessage;
}

/** The sealed local copy of a scheduled message: its content, and the members it was encrypted for. */
export interface ScheduledCopy {
  content: Content;
  members: string[];
}
