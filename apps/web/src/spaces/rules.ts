// The rules of spaces, without React or storage: which channels a space shows and in what order,
// a space's counts, the user's own order of spaces, channel names as people write them, invite
// codes and links, and the sentences the screens show.
import type { ChatRecord } from "../api/types";
import { hasUnread, isMuted } from "../chat/texts";
import { effectiveNotify, type SpaceSettingOf } from "../notifications/rules";
import type { SpaceRecord, SpaceRole } from "./types";

export const CHANNEL_NAME_MAX = 80;
export const CHANNEL_TOPIC_MAX = 280;
export const SPACE_NAME_MAX = 80;

interface Placed {
  space_id?: unknown;
  shared_with?: unknown;
}

/** The spaces a channel is shared into, as `{id, name}`. */
export function sharedWith(chat: ChatRecord): { id: string; name: string }[] {
  const list = (chat as Placed).shared_with;
  if (!Array.isArray(list)) return [];
  return list.filter((s): s is { id: string; name: string } => !!s && typeof s.id === "string").map((s) => ({ id: s.id, name: String(s.name ?? "") }));
}

/** Whether a channel shows in a space: it belongs to it, or it is shared into it. */
export function showsIn(chat: ChatRecord, spaceId: string): boolean {
  return chat.kind === "channel" && ((chat as Placed).space_id === spaceId || sharedWith(chat).some((s) => s.id === spaceId));
}

/** The channels of a space, sorted by name. */
export function channelsOf(spaceId: string, chats: Iterable<ChatRecord>): ChatRecord[] {
  const list: ChatRecord[] = [];
  for (const chat of chats) if (showsIn(chat, spaceId)) list.push(chat);
  return list.sort((a, b) => String(a.title ?? "").localeCompare(String(b.title ?? "")) || a.id.localeCompare(b.id));
}

/**
 * The space a channel belongs to for this user: its own space when the user is in it, else the
 * first space it is shared into that the user is in, else its own space.
 */
export function homeSpaceOf(chat: ChatRecord, spaces: ReadonlyMap<string, SpaceRecord>): string | null {
  const own = typeof (chat as Placed).space_id === "string" ? ((chat as Placed).space_id as string) : null;
  if (own && spaces.has(own)) return own;
  return sharedWith(chat).find((s) => spaces.has(s.id))?.id ?? own;
}

/** The setting lookup the notification rules take: the space a channel follows for this user. */
export function spaceSettingOf(spaces: ReadonlyMap<string, SpaceRecord>): SpaceSettingOf {
  return (chat) => {
    const home = homeSpaceOf(chat, spaces);
    return home ? spaces.get(home) : undefined;
  };
}

export interface SpaceCounts {
  unread: boolean;
  mentions: number;
}

/**
 * Over the space's channels that are not muted (by their own setting or the space's), the space
 * has unread when any has unread, and its mention count is the number of channels with a mention.
 */
export function spaceCounts(spaceId: string, chats: Iterable<ChatRecord>, spaces: ReadonlyMap<string, SpaceRecord>, now = Date.now()): SpaceCounts {
  const settingOf = spaceSettingOf(spaces);
  let unread = false;
  let mentions = 0;
  for (const chat of channelsOf(spaceId, chats)) {
    if (isMuted(effectiveNotify(chat, settingOf), now)) continue;
    if (hasUnread(chat)) unread = true;
    if (chat.mentioned === true) mentions++;
  }
  return { unread, mentions };
}

export const mentionsText = (n: number): string => (n === 1 ? "1 mention" : `${n} mentions`);

/** Mentions across every space, for the phone frame's Spaces tab. */
export function totalMentions(spaces: readonly SpaceRecord[], chats: Iterable<ChatRecord>, byId: ReadonlyMap<string, SpaceRecord>, now = Date.now()): number {
  const list = [...chats];
  // A channel shared into two spaces counts once.
  const counted = new Set<string>();
  const settingOf = spaceSettingOf(byId);
  for (const space of spaces) {
    for (const chat of channelsOf(space.id, list)) {
      if (chat.mentioned === true && !isMuted(effectiveNotify(chat, settingOf), now)) counted.add(chat.id);
    }
  }
  return counted.size;
}

// ---- The user's order ----

/**
 * Spaces in the user's order: those in the stored order by their stored place, then the rest in
 * the service's order. Ids of spaces the user left are skipped.
 */
export function orderSpaces(spaces: readonly SpaceRecord[], stored: readonly string[]): SpaceRecord[] {
  const byId = new Map(spaces.map((s) => [s.id, s]));
  const first = stored.filter((id, i) => byId.has(id) && stored.indexOf(id) === i).map((id) => byId.get(id)!);
  const rest = spaces.filter((s) => !first.includes(s));
  return [...first, ...rest];
}

/** The order after moving one space one place up (-1) or down (+1). */
export function moveSpace(ordered: readonly string[], id: string, by: -1 | 1): string[] {
  const list = [...ordered];
  const at = list.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= list.length) return list;
  [list[at], list[to]] = [list[to]!, list[at]!];
  return list;
}

// ---- Channel names ----

/** A typed name as the channel will be called: lower case, hyphens for spaces, letters, digits and "-" only. */
export function channelName(raw: string): string {
  return raw
    .normalize("NFC")
    .trim()
    .toLowerCase()
    .replace(/[\s_]+/gu, "-")
    .replace(/[^\p{L}\p{M}\p{N}-]/gu, "");
}

/** The hint under the name field while it is typed. */
export function channelNameHint(raw: string): string {
  const name = channelName(raw);
  return name ? `It shows as #${name}.` : "Lower case, with hyphens for spaces.";
}

/** Why a channel form cannot be sent, or null. */
export function channelFormError(fields: { name: string; topic: string }): string | null {
  if (fields.name.trim().length > CHANNEL_NAME_MAX) return `Use at most ${CHANNEL_NAME_MAX} characters for the channel name.`;
  if (!/[\p{L}\p{N}]/u.test(channelName(fields.name))) return "Give the channel a name with a letter or a digit in it.";
  if (fields.topic.trim().length > CHANNEL_TOPIC_MAX) return `Use at most ${CHANNEL_TOPIC_MAX} characters for the topic.`;
  return null;
}

/** Why a space name cannot be used, or null. */
export function spaceNameError(name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return "Give the space a name.";
  if (trimmed.length > SPACE_NAME_MAX) return `Use at most ${SPACE_NAME_MAX} characters for the space name.`;
  return null;
}

export const channelTitle = (chat: Pick<ChatRecord, "title">): string => `#${String(chat.title ?? "")}`;

// ---- Codes and links ----

/** The invite code in what the user typed or pasted: from a link with "/spaces/join/", else the text's safe characters. */
export function inviteCodeFrom(text: string): string {
  const marker = "/spaces/join/";
  const at = text.indexOf(marker);
  const tail = at >= 0 ? text.slice(at + marker.length).split(/[/?#\s]/)[0]! : text;
  return tail.replace(/[^A-Za-z0-9_-]/g, "");
}

/**
 * The links people share. They are built on the service's own origin: on the desktop the page's
 * origin is the app's local asset host, which nobody else can open.
 */
export function spaceLinks(serverOrigin: string) {
  const origin = serverOrigin.replace(/\/+$/, "");
  return {
    join: (code: string) => `${origin}/spaces/join/${encodeURIComponent(code)}`,
    share: (code: string) => `${origin}/spaces/share/${encodeURIComponent(code)}`,
    channel: (spaceId: string, channelId: string) => `${origin}/spaces/${encodeURIComponent(spaceId)}/${encodeURIComponent(channelId)}`,
  };
}

// ---- Notifications ----

export type NotifyLevel = "Muted" | "Mentions only" | "All messages";

export function notifyLevel(setting: { muted_until?: unknown; mentions_only?: unknown }, now = Date.now(), absentMentions = true): NotifyLevel {
  if (isMuted({ id: "", kind: "", muted_until: setting.muted_until as string | null }, now)) return "Muted";
  const mentions = setting.mentions_only === undefined || setting.mentions_only === null ? absentMentions : setting.mentions_only === true;
  return mentions ? "Mentions only" : "All messages";
}

/** A channel's line: its setting, then whether it follows the space's. */
export function channelNotifyLine(chat: ChatRecord, space: SpaceRecord | undefined, now = Date.now()): string {
  const follows = chat.notify_follows_space !== false && !!space;
  const level = notifyLevel(follows ? space! : chat, now, follows);
  return follows ? `${level}. Follows your setting for ${space!.name}.` : `${level}. Set for this channel.`;
}

// ---- Sentences ----

export const ROLE_LABELS: Record<SpaceRole, string> = { owner: "Owner", admin: "Admin", member: "Member", guest: "Guest" };

export const isAdminRole = (role: string | undefined) => role === "owner" || role === "admin";

/** Why leaving a channel may be for good. */
export function leaveChannelText(chat: ChatRecord, me: string): string {
  const mine = chat.members?.find((m) => m.user?.id === me);
  if (mine?.role === "guest") return "You are a guest, so only an admin can add you back.";
  if (chat.private === true) return "It is private, so someone in it has to add you back.";
  return "You can join again from Browse channels.";
}

/** What adding guests did. */
export function guestsAddedText(added: number, skipped: number): string {
  if (skipped > 0) return `Added ${added}. ${skipped} could not be added because of their privacy settings.`;
  return `Added ${added} ${added === 1 ? "guest" : "guests"}.`;
}

/** What a guest invite says before joining. */
export function guestJoinText(channels: readonly string[]): string {
  return `You join as a guest in ${channels.map((c) => `#${c}`).join(", ")}. Guests see only the channels they are invited to.`;
}

/** The shared marker of a channel row in one space, or null. */
export function sharedMarker(chat: ChatRecord, viewingSpace: string): string | null {
  const own = (chat as Placed).space_id;
  if (own && own !== viewingSpace) return `Shared from ${String(chat.space_name ?? "")}`;
  const others = sharedWith(chat);
  return others.length ? `Shared with ${others.map((s) => s.name).join(", ")}` : null;
}

// ---- The space view's sections ----

export interface Section {
  id: "starred" | "channels";
  title: string;
  folded: boolean;
  channels: ChatRecord[];
}

/**
 * The "Starred" section (starred channels, when there are any) and the "Channels" section. A
 * folded section still shows the open channel and channels with unread messages or a mention.
 */
export function sectionsOf(spaceId: string, channels: readonly ChatRecord[], folded: readonly string[], openId: string | null): Section[] {
  const starred = channels.filter((c) => c.starred === true);
  const rest = channels.filter((c) => c.starred !== true);
  const sections: Section[] = [];
  const make = (id: Section["id"], title: string, list: ChatRecord[]): Section => {
    const isFolded = folded.includes(`${spaceId}:${id}`);
    return { id, title, folded: isFolded, channels: isFolded ? list.filter((c) => c.id === openId || hasUnread(c) || c.mentioned === true) : list };
  };
  if (starred.length) sections.push(make("starred", "Starred", starred));
  sections.push(make("channels", "Channels", rest));
  return sections;
}

/** The folded entries after folding or unfolding one section. */
export function toggleFolded(folded: readonly string[], spaceId: string, section: string): string[] {
  const key = `${spaceId}:${section}`;
  return folded.includes(key) ? folded.filter((k) => k !== key) : [...folded, key];
}

/** Whether deleting a channel is offered: the space keeps another channel of its own. */
export function mayDeleteChannel(spaceId: string, chatId: string, channels: readonly { id: string; space_id?: unknown }[]): boolean {
  return channels.some((c) => c.id !== chatId && c.space_id === spaceId);
}
