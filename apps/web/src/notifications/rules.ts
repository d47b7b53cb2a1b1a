// Which new messages deserve a notice, and what the notice says. One rule serves the desktop's
// system notifications, the in-page banners and browser notifications, the sounds, the tray and
// the spaces' counts: a chat that is muted, archived, or waiting for a mention stays quiet, and so
// does everything in the user's quiet hours unless it mentions them and mentions break through. A
// channel that follows its space's setting is muted or mentions-only as its space is.
import type { ChatRecord, QuietHours } from "../api/types";
import { isMuted } from "../chat/texts";
import { holdsMessage } from "./quietHours";

export const NEW_MESSAGE_FROM = "New message from ";

/** A space's notification setting as the user chose it (a missing "mentions only" counts as on). */
export interface SpaceSetting {
  muted_until?: string | null;
  mentions_only?: boolean;
}

/** Finds the setting of the space a channel follows for this user, when it is known. */
export type SpaceSettingOf = (chat: ChatRecord) => SpaceSetting | undefined;

/**
 * The chat as far as notifying goes: a channel that follows its space takes the space's mute and
 * "mentions only"; any other chat, or a channel with its own setting, keeps its own.
 */
export function effectiveNotify(chat: ChatRecord, spaceOf?: SpaceSettingOf): ChatRecord {
  if (chat.kind !== "channel" || chat.notify_follows_space === false || !spaceOf) return chat;
  const space = spaceOf(chat);
  if (!space) return chat;
  return { ...chat, muted_until: space.muted_until ?? null, mentions_only: space.mentions_only !== false };
}

/** Whether the chat's new message may notify now. `chat.mentioned` marks an unread mention of the user. */
export function mayNotify(record: ChatRecord, now: number, quietHours: QuietHours | null | undefined, spaceOf?: SpaceSettingOf): boolean {
  const chat = effectiveNotify(record, spaceOf);
  const mentioned = chat.mentioned === true;
  if (isMuted(chat, now) || chat.archived === true) return false;
  if (chat.mentions_only === true && !mentioned) return false;
  return !holdsMessage(quietHours, new Date(now), mentioned);
}

/** The first word of a display name. */
export function firstName(name: string | null | undefined): string {
  return name?.trim().split(/\s+/)[0] ?? "";
}

/**
 * The body of a notice: the preview only when the user allows message text (prefixed by the
 * sender's first name in groups), otherwise who wrote, never what.
 */
export function noticeBody(chat: ChatRecord, senderId: string | null | undefined, me: string, preview: string | undefined, showText: boolean): string {
  const sender = chat.members?.find((m) => m?.user?.id === senderId)?.user;
  const first = firstName(sender?.display_name);
  if (showText && preview) return chat.kind === "direct" || !first ? preview : `${first}: ${preview}`;
  return NEW_MESSAGE_FROM + (first || "someone");
}

interface LastMessage {
  id?: unknown;
  kind?: unknown;
  sender_id?: unknown;
}

/** The chat's last message when it is a message from someone else, else null. */
export function incomingLast(chat: ChatRecord, me: string): { id: string; senderId: string } | null {
  const last = chat.last_message as LastMessage | null | undefined;
  if (!last || typeof last.id !== "string" || !last.id || last.kind !== "message") return null;
  if (typeof last.sender_id !== "string" || last.sender_id === me) return null;
  return { id: last.id, senderId: last.sender_id };
}
