// Lines a person reads about messages and chats: previews, system lines, placeholders, list row
// titles and times and delivery status. Message bodies are read by the markup parser (composer/markup).
import type { ChatRecord } from "../api/types";
import { toPlainText } from "../composer/markup/render";
import type { Content } from "./content";

export type Problem = "missing_key" | "lost" | "invalid" | "replay" | "malformed" | "deleted";

export interface SystemEvent {
  event?: string;
  actor?: string | null;
  target?: string | null;
  title?: string | null;
  role?: string | null;
  allowed?: string | null;
  space?: string | null;
  seconds?: string | number | null;
}

export const PLACEHOLDER: Record<string, string> = {
  deleted: "This message was deleted.",
  missing_key: "Waiting for this message. It appears when the sender's device or another of your devices is online.",
  malformed: "This message could not be shown.",
  lost: "This message can't be recovered. The device that sent it signed out before its key was backed up.",
};
export const HIDDEN_PLACEHOLDER = "This message could not be verified, so it is hidden.";
export const placeholderText = (problem: string | null | undefined): string => PLACEHOLDER[problem ?? ""] ?? HIDDEN_PLACEHOLDER;

/** The first word of a member's display name, "You" for the current user, else "Someone". */
export function personName(chat: ChatRecord | undefined, userId: string | null | undefined, me: string): string {
  if (!userId) return "Someone";
  if (userId === me) return "You";
  const member = chat?.members?.find((m) => m?.user?.id === userId);
  const first = member?.user?.display_name?.trim().split(/\s+/)[0];
  return first || "Someone";
}

export function describeSystem(system: SystemEvent | null | undefined, chat: ChatRecord | undefined, me: string): string | null {
  if (!system) return null;
  const channel = chat?.kind === "channel";
  const actor = personName(chat, system.actor, me);
  const target = personName(chat, system.target, me);
  const title = system.title ?? "";
  switch (system.event) {
    case "created":
      return channel ? `${actor} created #${title}` : `${actor} created the group`;
    case "renamed":
      return channel ? `${actor} renamed the channel to #${title}` : `${actor} renamed the group to ${title}`;
    case "channel_joined":
      return `${actor} joined`;
    case "member_added":
      return `${actor} added ${target}`;
    case "member_removed":
      return `${actor} removed ${target}`;
    case "member_left":
      return `${actor} left`;
    case "member_joined":
      return `${actor} joined with an invite link`;
    case "role_changed":
      return system.role === "admin" ? `${target} is now an admin` : `${target} is no longer an admin`;
    case "assistant":
      return system.allowed === "off" ? `${actor} turned off Oriska for this chat` : `${actor} allowed Oriska in this chat`;
    case "pinned":
      return `${actor} pinned a message`;
    case "shared":
      return `${actor} added this channel to ${system.space ?? ""}`;
    case "unshared":
      return `This channel is no longer shared with ${system.space ?? ""}`;
    case "photo":
      return channel ? `${actor} changed the channel photo` : `${actor} changed the group photo`;
    case "backup_recovery":
      return "Tovel support started a recovery of your message history";
    case "disappearing":
      return String(system.seconds) === "0" ? `${actor} turned off disappearing messages` : `${actor} turned on disappearing messages`;
    default:
      return null;
  }
}

/** The one-line preview of content, or of the problem that kept it from being shown. */
export function previewOf(content: Content | null, problem: string | null, senderId: string | null, me: string): string {
  if (!content) {
    if (problem === "deleted") return "Message deleted";
    if (problem === "malformed" || problem === "invalid_content") return "This message could not be shown";
    if (problem === "lost") return "Message can't be recovered";
    return "Waiting for this message";
  }
  const c = content as Record<string, unknown>;
  switch (content.type) {
    case "text":
      return plainText(toPlainText(String(c.body), c.format as string | undefined));
    case "media": {
      if (typeof c.caption === "string" && c.caption) return c.caption;
      if (c.kind === "photo") return "Photo";
      if (c.kind === "video") return "Video";
      if (c.kind === "voice") return "Voice message";
      const name = (c.media as Record<string, unknown>)?.name;
      return typeof name === "string" && name ? name : "File";
    }
    case "location":
      return c.live_until ? "Live location" : "Location";
    case "contact":
      return `Contact: ${String(c.name)}`;
    case "poll":
      return `Poll: ${String(c.question)}`;
    case "vote":
      return "Voted in a poll";
    case "oriska":
      return String(c.body);
    case "notice":
      return "Asked Oriska about this chat";
    case "imported":
      return "Imported messages from WhatsApp";
    case "call":
      if (c.event === "missed" && senderId !== me) return "Missed call";
      return c.media === "video" ? "Video call" : "Voice call";
    default:
      return "";
  }
}

/** Text as one line: the full markup is rendered elsewhere, so whitespace runs become one space. */
export function plainText(body: string): string {
  return body.replace(/\s+/g, " ").trim();
}

// ---- Chat list rows ----

export function chatTitle(chat: ChatRecord, me: string): string {
  if (chat.kind === "self") return "You";
  if (chat.kind === "direct") {
    const other = chat.members?.find((m) => m?.user?.id !== me)?.user;
    return other?.display_name || chat.title || "Someone";
  }
  if (chat.kind === "group") return chat.title || "Unnamed group";
  return chat.title || "";
}

const two = (n: number) => String(n).padStart(2, "0");
const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const startOfDay = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

/** The row's time: hours and minutes today, "Yesterday", a weekday within a week, else day and month. */
export function rowTime(iso: string | null | undefined, now = Date.now()): string {
  if (!iso) return "";
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return "";
  const d = new Date(t);
  const days = Math.round((startOfDay(now) - startOfDay(t)) / 86400000);
  if (days <= 0) return `${d.getHours()}:${two(d.getMinutes())}`;
  if (days === 1) return "Yesterday";
  if (days < 7) return WEEKDAYS[d.getDay()]!;
  return `${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

export type Delivery = "sent" | "delivered" | "read";

/** How far the other members got with a message of the current user. */
export function deliveryStatus(chat: ChatRecord | undefined, seq: number, me: string): Delivery {
  const others = (chat?.members ?? []).filter((m) => m?.user?.id !== me);
  if (!others.length) return "sent";
  if (others.every((m) => (m.read_seq ?? 0) >= seq)) return "read";
  if (others.every((m) => (m.delivered_seq ?? 0) >= seq)) return "delivered";
  return "sent";
}

export function hasUnread(chat: ChatRecord): boolean {
  return (chat.unread ?? 0) > 0 || chat.marked_unread === true;
}

export function badgeNumber(chat: ChatRecord): number {
  const unread = chat.unread ?? 0;
  return unread > 0 ? unread : chat.marked_unread === true ? 1 : 0;
}

export const FAR_FUTURE = "9999-12-31T23:59:59Z";

export function isMuted(chat: ChatRecord, now = Date.now()): boolean {
  if (typeof chat.muted_until !== "string") return false;
  const t = Date.parse(chat.muted_until);
  return Number.isFinite(t) && t > now;
}

const PALETTE = ["blue", "sky", "sage", "rose", "sand", "moss", "stone"];

/** The avatar tone of an id: a person's, so a direct chat with them shows the same one. */
export function toneOfId(id: string): string {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return PALETTE[h % 7]!;
}

export function avatarTone(chat: ChatRecord, me: string): string {
  if (chat.kind === "self") return "self";
  return toneOfId(chat.kind === "direct" ? (chat.members?.find((m) => m?.user?.id !== me)?.user?.id ?? chat.id) : chat.id);
}
