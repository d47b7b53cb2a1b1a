// Spaces and where their channels show. A channel is a chat of kind `channel` with one home space
// (`chats.space_id`) and any number of spaces it is shared into (`space_channels`). People are
// members of a space with a role; a channel's members are its chat's members, and someone may
// stay in a channel only while they are in one of the spaces it shows in.
import type { Ctx } from "../context.ts";
import { forbidden, notFound } from "../http/errors.ts";
import { nowIso } from "../lib/time.ts";
import { addMember, addSystemMessage, announceChat, findMember, memberIds, removeMember, type ChatRow, type MemberRow } from "./chats.ts";

export type SpaceRole = "owner" | "admin" | "member" | "guest";

export interface SpaceRow {
  id: string;
  name: string;
  about: string;
  photo_version: number;
  invite_code: string | null;
  apps: string;
  created_by: string | null;
  created_at: string;
}

export interface SpaceMemberRow {
  space_id: string;
  user_id: string;
  role: SpaceRole;
  muted_until: string | null;
  mentions_only: number | null;
  joined_at: string;
}

export const SPACE_COLUMNS = "id, name, about, photo_version, invite_code, apps, created_by, created_at";
export const NOT_IN_SPACE = "This space does not exist, or you are not in it.";
/** Far enough ahead that "until I turn it back on" never ends. */
export const ALWAYS = "9999-12-31T23:59:59.000Z";

export const isSpaceAdmin = (m: Pick<SpaceMemberRow, "role"> | undefined) => m?.role === "owner" || m?.role === "admin";

export function findSpace(ctx: Ctx, spaceId: string): SpaceRow | undefined {
  return ctx.db.one<SpaceRow>(`SELECT ${SPACE_COLUMNS} FROM spaces WHERE id = ?`, spaceId);
}

export function spaceMember(ctx: Ctx, spaceId: string, userId: string): SpaceMemberRow | undefined {
  return ctx.db.one<SpaceMemberRow>("SELECT * FROM space_members WHERE space_id = ? AND user_id = ?", spaceId, userId);
}

/** The space and the caller's membership; a space the caller is not in does not exist for them. */
export function requireSpaceMember(ctx: Ctx, spaceId: string, userId: string): { space: SpaceRow; member: SpaceMemberRow } {
  const space = findSpace(ctx, spaceId);
  const member = space ? spaceMember(ctx, spaceId, userId) : undefined;
  if (!space || !member) throw notFound(NOT_IN_SPACE, "space_not_found");
  return { space, member };
}

export function requireSpaceAdmin(ctx: Ctx, spaceId: string, userId: string, detail = "Only the space's admins can do that."): { space: SpaceRow; member: SpaceMemberRow } {
  const found = requireSpaceMember(ctx, spaceId, userId);
  if (!isSpaceAdmin(found.member)) throw forbidden(detail, "not_admin");
  return found;
}

export const spaceMemberIds = (ctx: Ctx, spaceId: string): string[] => ctx.db.column<string>("SELECT user_id FROM space_members WHERE space_id = ?", spaceId);

/**
 * The address of a space's photo. Members load it as it is; a preview given to someone who is not
 * in the space yet names the invite or share code it was opened with, and the photo is served for
 * as long as that code works.
 */
export function spacePhotoUrl(ctx: Ctx, space: Pick<SpaceRow, "id" | "photo_version">, pass?: { invite: string } | { share: string }): string | null {
  if (!space.photo_version) return null;
  const url = `${ctx.config.publicOrigin}/media/spaces/${space.id}/${space.photo_version}`;
  if (!pass) return url;
  return "invite" in pass ? `${url}?invite=${encodeURIComponent(pass.invite)}` : `${url}?share=${encodeURIComponent(pass.share)}`;
}

function appsOf(space: SpaceRow): Record<string, boolean> {
  try {
    const apps = JSON.parse(space.apps) as unknown;
    return apps && typeof apps === "object" && !Array.isArray(apps) ? (apps as Record<string, boolean>) : {};
  } catch {
    return {};
  }
}

/** The member's own notification setting for the space; a missing "mentions only" counts as on. */
export function spaceNotifications(member: Pick<SpaceMemberRow, "muted_until" | "mentions_only">) {
  return { muted_until: member.muted_until, mentions_only: member.mentions_only === null ? true : !!member.mentions_only };
}

export function spaceRecord(ctx: Ctx, space: SpaceRow, member: SpaceMemberRow) {
  const count = ctx.db.one<{ n: number }>("SELECT COUNT(*) AS n FROM space_members WHERE space_id = ?", space.id)!.n;
  return {
    id: space.id,
    name: space.name,
    about: space.about,
    avatar_url: spacePhotoUrl(ctx, space),
    role: member.role,
    member_count: count,
    // Only admins hand out the invite link.
    ...(isSpaceAdmin(member) && space.invite_code ? { invite_code: space.invite_code } : {}),
    ...spaceNotifications(member),
    apps: appsOf(space),
    created_at: space.created_at,
  };
}

/** Tells the members of a space (and anyone named) that it changed. */
export function announceSpace(ctx: Ctx, spaceId: string, payload: object = {}, alsoTell: string[] = []): void {
  ctx.bus.toUsers([...spaceMemberIds(ctx, spaceId), ...alsoTell], "space.updated", { space_id: spaceId, ...payload });
}

// ---- Channels and their spaces ----

/** The spaces a channel shows in: its home first, then the spaces it is shared into. */
export function placementsOf(ctx: Ctx, channelId: string): { space_id: string; home: number; name: string }[] {
  return ctx.db.all(
    `SELECT p.space_id, p.home, s.name FROM space_channels p JOIN spaces s ON s.id = p.space_id
     WHERE p.channel_id = ? ORDER BY p.home DESC, p.added_at, p.space_id`,
    channelId,
  );
}

export function isPlacedIn(ctx: Ctx, channelId: string, spaceId: string): boolean {
  return !!ctx.db.one("SELECT 1 FROM space_channels WHERE channel_id = ? AND space_id = ?", channelId, spaceId);
}

/** Whether the user is an owner or admin of the channel's own space. */
export function isSpaceAdminOf(ctx: Ctx, chat: Pick<ChatRow, "space_id">, userId: string): boolean {
  return !!chat.space_id && isSpaceAdmin(spaceMember(ctx, chat.space_id, userId));
}

/** Refuses anyone but the channel's own admins and the admins of its space. */
export function requireChannelAdmin(ctx: Ctx, chat: ChatRow, member: MemberRow, userId: string): void {
  if (member.role === "owner" || member.role === "admin" || isSpaceAdminOf(ctx, chat, userId)) return;
  throw forbidden("Only the channel's admins can change its settings.", "not_admin");
}

/**
 * The space whose setting a channel follows for this user: its own space when the user is in it,
 * else the first space it is shared into that the user is in.
 */
export function homeSpaceFor(ctx: Ctx, channelId: string, userId: string): SpaceMemberRow | undefined {
  return ctx.db.one<SpaceMemberRow>(
    `SELECT sm.* FROM space_channels p JOIN space_members sm ON sm.space_id = p.space_id AND sm.user_id = ?
     WHERE p.channel_id = ? ORDER BY p.home DESC, p.added_at, p.space_id LIMIT 1`,
    userId,
    channelId,
  );
}

/**
 * The notification setting that applies to a member of a chat: a channel that follows its space
 * takes the space's setting; everything else its own.
 */
export function effectiveNotify(ctx: Ctx, chat: Pick<ChatRow, "id" | "kind">, member: Pick<MemberRow, "user_id" | "muted_until" | "mentions_only" | "follow_space">) {
  if (chat.kind === "channel" && member.follow_space) {
    const space = homeSpaceFor(ctx, chat.id, member.user_id);
    if (space) return spaceNotifications(space);
  }
  return { muted_until: member.muted_until, mentions_only: !!member.mentions_only };
}

/** What a channel's record adds to a chat record, as one member sees it. */
export function channelExtras(ctx: Ctx, chat: ChatRow, viewerId: string, member: MemberRow) {
  const placements = placementsOf(ctx, chat.id);
  const home = placements.find((p) => p.home === 1);
  const guests = ctx.db.column<string>("SELECT user_id FROM members WHERE chat_id = ? AND removed = 0 AND role = 'guest'", chat.id);
  const spaceAdmin = isSpaceAdminOf(ctx, chat, viewerId);
  const admin = member.role === "owner" || member.role === "admin" || spaceAdmin;
  return {
    space_id: chat.space_id,
    space_name: home?.name ?? "",
    shared_with: placements.filter((p) => p.home !== 1).map((p) => ({ id: p.space_id, name: p.name })),
    private: !!chat.private,
    guests,
    // Space admins act as the channel's admins.
    role: member.role === "member" && spaceAdmin ? "admin" : member.role,
    can_add: member.role !== "guest" && (admin || !chat.private),
    notify_follows_space: !!member.follow_space,
    ...effectiveNotify(ctx, chat, member),
  };
}

/**
 * Removes the members of a channel who are no longer in any space it shows in (after someone left
 * a space, was removed from it, or the channel stopped being shared). Answers who was removed.
 */
export function pruneChannel(ctx: Ctx, channelId: string, actorId: string): string[] {
  const leaving = ctx.db.column<string>(
    `SELECT m.user_id FROM members m WHERE m.chat_id = ? AND m.removed = 0 AND NOT EXISTS (
       SELECT 1 FROM space_channels p JOIN space_members sm ON sm.space_id = p.space_id AND sm.user_id = m.user_id
       WHERE p.channel_id = m.chat_id)`,
    channelId,
  );
  for (const userId of leaving) {
    addSystemMessage(ctx, channelId, userId === actorId ? userId : actorId, userId === actorId ? { event: "member_left" } : { event: "member_removed", target: userId });
    removeMember(ctx, channelId, userId);
  }
  if (leaving.length) announceChat(ctx, channelId, true, leaving);
  return leaving;
}

/** The channels shown in a space (its own and those shared into it). */
export const channelsIn = (ctx: Ctx, spaceId: string): string[] => ctx.db.column<string>("SELECT channel_id FROM space_channels WHERE space_id = ?", spaceId);

/** Takes someone out of a space and out of every channel they can no longer be in. */
export function leaveSpace(ctx: Ctx, spaceId: string, userId: string, actorId: string): void {
  const member = spaceMember(ctx, spaceId, userId);
  if (!member) return;
  ctx.db.run("DELETE FROM space_members WHERE space_id = ? AND user_id = ?", spaceId, userId);
  if (member.role === "owner") {
    const heir = ctx.db.one<{ user_id: string }>(
      `SELECT user_id FROM space_members WHERE space_id = ? AND role != 'guest'
       ORDER BY CASE role WHEN 'admin' THEN 0 ELSE 1 END, joined_at, user_id LIMIT 1`,
      spaceId,
    );
    if (heir) ctx.db.run("UPDATE space_members SET role = 'owner' WHERE space_id = ? AND user_id = ?", spaceId, heir.user_id);
  }
  for (const channelId of channelsIn(ctx, spaceId)) if (findMember(ctx, channelId, userId)) pruneChannel(ctx, channelId, actorId);
}

/** Puts a (non-guest) member of a space into every channel of that space everyone joins. */
export function joinEveryoneChannels(ctx: Ctx, spaceId: string, userId: string): void {
  const channels = ctx.db.column<string>("SELECT id FROM chats WHERE space_id = ? AND kind = 'channel' AND auto_join = 1 AND private = 0", spaceId);
  for (const channelId of channels) {
    if (addMember(ctx, channelId, userId, "member")) {
      addSystemMessage(ctx, channelId, userId, { event: "channel_joined" });
      announceChat(ctx, channelId, true);
    }
  }
}

/** Deletes a channel with every message in it, for everyone. */
export function deleteChannel(ctx: Ctx, channelId: string): string[] {
  const members = memberIds(ctx, channelId);
  ctx.db.tx(() => {
    for (const table of ["messages", "mentions", "members", "receipts", "pins", "scheduled", "reminders", "stars", "chat_photos"]) {
      ctx.db.run(`DELETE FROM ${table} WHERE chat_id = ?`, channelId);
    }
    ctx.db.run("DELETE FROM space_channels WHERE channel_id = ?", channelId);
    ctx.db.run("DELETE FROM chats WHERE id = ?", channelId);
  });
  // Those who were in it refetch it and learn that it is gone.
  ctx.bus.toUsers(members, "chat.updated", { chat_id: channelId, members: true });
  return members;
}

/** Adds someone to a space with a role (a guest who joins as a member is made one). */
export function addSpaceMember(ctx: Ctx, spaceId: string, userId: string, role: SpaceRole): boolean {
  const existing = spaceMember(ctx, spaceId, userId);
  if (existing && !(existing.role === "guest" && role !== "guest")) return false;
  if (existing) ctx.db.run("UPDATE space_members SET role = ? WHERE space_id = ? AND user_id = ?", role, spaceId, userId);
  else ctx.db.run("INSERT INTO space_members (space_id, user_id, role, joined_at) VALUES (?, ?, ?, ?)", spaceId, userId, role, nowIso());
  if (role !== "guest") {
    // A guest made a member stops being a guest in the channels they were in.
    ctx.db.run(
      `UPDATE members SET role = 'member' WHERE user_id = ? AND role = 'guest' AND removed = 0
       AND chat_id IN (SELECT channel_id FROM space_channels WHERE space_id = ?)`,
      userId,
      spaceId,
    );
    joinEveryoneChannels(ctx, spaceId, userId);
  }
  return true;
}
