// Channels of spaces: the directory, creating, changing and deleting channels, joining, leaving,
// adding and removing people, and sharing a channel into another space.
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, forbidden, notFound } from "../http/errors.ts";
import { body, bool, text, uuid } from "../http/validation.ts";
import { CHANNEL_TOPIC_MAX, channelNameOf } from "../lib/channelName.ts";
import { newCode } from "../lib/secrets.ts";
import { nowIso } from "../lib/time.ts";
import { addMember, addSystemMessage, announceChat, chatFor, createChat, findChat, findMember, memberIds, removeMember, type ChatRow } from "../model/chats.ts";
import {
  announceSpace,
  deleteChannel,
  findSpace,
  isPlacedIn,
  isSpaceAdmin,
  placementsOf,
  pruneChannel,
  requireSpaceAdmin,
  requireSpaceMember,
  spaceMember,
  spacePhotoUrl,
} from "../model/spaces.ts";
import { allows, findCurrentUser, hasBlocked, privacyOf, type UserRow } from "../model/users.ts";

const CHANNEL_GONE = "This channel does not exist, or it is not in this space.";
const SHARE_GONE = "This share link was already used or turned off.";
const MAX_CHANNEL_MEMBERS = 5000;

/** Whether `adder` may put `target` into a channel or a space, by the target's privacy choice and blocks. */
export function mayBeAdded(ctx: Ctx, adderId: string, target: UserRow): boolean {
  if (target.deleted || target.merged_into) return false;
  if (hasBlocked(ctx, target.id, adderId) || hasBlocked(ctx, adderId, target.id)) return false;
  return allows(ctx, target, adderId, privacyOf(target).groups_add);
}

export interface NewChannel {
  name: string;
  topic: string;
  private: boolean;
  announcement: boolean;
  everyone: boolean;
}

/** Makes a channel in a space with its creator as owner; "everyone" puts every member of the space in it. */
export function createChannel(ctx: Ctx, spaceId: string, userId: string, fields: NewChannel): ChatRow {
  const name = channelNameOf(fields.name);
  const topic = fields.topic.trim();
  if (topic.length > CHANNEL_TOPIC_MAX) throw badRequest(`Use at most ${CHANNEL_TOPIC_MAX} characters for the topic.`, "invalid_about");
  if (fields.private && fields.everyone) throw badRequest("A private channel cannot put everyone in it.", "private_everyone");
  const chat = ctx.db.tx(() => {
    const created = createChat(ctx, { kind: "channel", title: name, about: topic, createdBy: userId });
    ctx.db.run(
      "UPDATE chats SET space_id = ?, private = ?, auto_join = ?, only_admins_post = ? WHERE id = ?",
      spaceId,
      Number(fields.private),
      Number(fields.everyone && !fields.private),
      Number(fields.announcement),
      created.id,
    );
    ctx.db.run("INSERT INTO space_channels (channel_id, space_id, home, added_at) VALUES (?, ?, 1, ?)", created.id, spaceId, nowIso());
    addMember(ctx, created.id, userId, "owner");
    if (fields.everyone && !fields.private) {
      const everyone = ctx.db.column<string>("SELECT user_id FROM space_members WHERE space_id = ? AND role != 'guest' AND user_id != ?", spaceId, userId);
      for (const id of everyone) addMember(ctx, created.id, id, "member");
    }
    addSystemMessage(ctx, created.id, userId, { event: "created", title: name });
    return findChat(ctx, created.id)!;
  });
  announceChat(ctx, chat.id, true);
  return chat;
}

/** The channel, when it shows in this space. */
function channelIn(ctx: Ctx, spaceId: string, channelId: string): ChatRow {
  const chat = findChat(ctx, channelId);
  if (!chat || chat.kind !== "channel" || !isPlacedIn(ctx, channelId, spaceId)) throw notFound(CHANNEL_GONE, "channel_not_found");
  return chat;
}

/** Refuses anyone who is neither an admin of the channel nor of its own space. */
function requireChannelManager(ctx: Ctx, chat: ChatRow, userId: string, detail: string): void {
  const member = findMember(ctx, chat.id, userId);
  if (member && (member.role === "owner" || member.role === "admin")) return;
  if (chat.space_id && isSpaceAdmin(spaceMember(ctx, chat.space_id, userId))) return;
  throw forbidden(detail, "not_admin");
}

function directoryEntry(ctx: Ctx, chat: ChatRow & { mine: number; members_n: number }, admin: boolean) {
  const placements = admin ? placementsOf(ctx, chat.id) : [];
  return {
    id: chat.id,
    name: chat.title,
    topic: chat.about,
    member_count: chat.members_n,
    private: !!chat.private,
    joined: !!chat.mine,
    ...(admin
      ? {
          auto_join: !!chat.auto_join,
          announcement: !!chat.only_admins_post,
          share_code: chat.share_code,
          shared_with: placements.filter((p) => p.home !== 1).map((p) => ({ id: p.space_id, name: p.name })),
          space_id: chat.space_id,
          space_name: placements.find((p) => p.home === 1)?.name ?? "",
        }
      : {}),
  };
}

export function registerChannelRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/spaces/:id/channels", async (req) => {
    const { userId } = requireAuth(req);
    const { space, member } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    const admin = isSpaceAdmin(member);
    const all = admin && (req.query as { all?: string }).all === "true";
    const rows = ctx.db.all<ChatRow & { mine: number; members_n: number }>(
      `SELECT c.*, EXISTS (SELECT 1 FROM members m WHERE m.chat_id = c.id AND m.user_id = ? AND m.removed = 0) AS mine,
              (SELECT COUNT(*) FROM members m WHERE m.chat_id = c.id AND m.removed = 0) AS members_n
       FROM space_channels p JOIN chats c ON c.id = p.channel_id WHERE p.space_id = ? ORDER BY c.title, c.id`,
      userId,
      space.id,
    );
    // Guests see only their channels; members see public ones and private ones they are in;
    // admins asking for all see every channel.
    const shown = rows.filter((c) => c.mine || (member.role !== "guest" && (!c.private || all)));
    return shown.map((c) => directoryEntry(ctx, c, admin));
  });

  app.post(
    "/api/spaces/:id/channels",
    { schema: body({ name: text(1000), topic: text(5000), private: bool, announcement: bool, everyone: bool }, ["name"]) },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const { space, member } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
      if (member.role === "guest") throw forbidden("Guests cannot make channels.", "guest");
      const b = req.body as { name: string; topic?: string; private?: boolean; announcement?: boolean; everyone?: boolean };
      // Only admins make announcement channels or put everyone in a channel.
      const admin = isSpaceAdmin(member);
      if (!admin && (b.announcement || b.everyone)) throw forbidden("Only the space's admins can make announcement channels or put everyone in a channel.", "not_admin");
      const chat = createChannel(ctx, space.id, userId, { name: b.name, topic: b.topic ?? "", private: !!b.private, announcement: !!b.announcement, everyone: !!b.everyone });
      return reply.status(201).send(chatFor(ctx, chat.id, userId));
    },
  );

  app.patch(
    "/api/spaces/:id/channels/:channelId",
    { schema: body({ private: bool, auto_join: bool, announcement: bool }) },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const params = req.params as { id: string; channelId: string };
      requireSpaceAdmin(ctx, params.id, userId, "Only the space's admins can change its channels.");
      const chat = channelIn(ctx, params.id, params.channelId);
      if (chat.space_id !== params.id) throw forbidden("Only the channel's own space can change it.", "not_home");
      const b = req.body as { private?: boolean; auto_join?: boolean; announcement?: boolean };
      let priv = b.private ?? !!chat.private;
      let everyone = b.auto_join ?? !!chat.auto_join;
      // The two exclude each other: the one just turned on wins.
      if (b.private === true) everyone = false;
      if (b.auto_join === true) priv = false;
      const announcement = b.announcement ?? !!chat.only_admins_post;
      ctx.db.run("UPDATE chats SET private = ?, auto_join = ?, only_admins_post = ? WHERE id = ?", Number(priv), Number(everyone), Number(announcement), chat.id);
      let joined = false;
      if (everyone && !chat.auto_join) {
        for (const id of ctx.db.column<string>("SELECT user_id FROM space_members WHERE space_id = ? AND role != 'guest'", params.id)) joined = addMember(ctx, chat.id, id, "member") || joined;
      }
      announceChat(ctx, chat.id, joined);
      return reply.status(204).send();
    },
  );

  app.delete("/api/spaces/:id/channels/:channelId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; channelId: string };
    requireSpaceAdmin(ctx, params.id, userId, "Only the space's admins can delete its channels.");
    const chat = channelIn(ctx, params.id, params.channelId);
    if (chat.space_id !== params.id) throw forbidden("Only the channel's own space can delete it. Remove it from this space instead.", "not_home");
    const own = ctx.db.one<{ n: number }>("SELECT COUNT(*) AS n FROM chats WHERE space_id = ? AND kind = 'channel'", params.id)!.n;
    if (own <= 1) throw badRequest("A space keeps at least one channel of its own.", "last_channel");
    const spaces = placementsOf(ctx, chat.id).map((p) => p.space_id);
    deleteChannel(ctx, chat.id);
    for (const spaceId of spaces) announceSpace(ctx, spaceId);
    return reply.status(204).send();
  });

  // ---- Joining, leaving, adding and removing ----

  app.post("/api/spaces/:id/channels/:channelId/join", async (req) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; channelId: string };
    const { member } = requireSpaceMember(ctx, params.id, userId);
    const chat = channelIn(ctx, params.id, params.channelId);
    if (findMember(ctx, chat.id, userId)) return chatFor(ctx, chat.id, userId);
    if (member.role === "guest") throw forbidden("Guests join only the channels they are invited to.", "guest");
    if (chat.private) throw forbidden("This channel is private. Someone in it has to add you.", "private");
    if (memberIds(ctx, chat.id).length >= MAX_CHANNEL_MEMBERS) throw forbidden("This channel is full.", "channel_full");
    addMember(ctx, chat.id, userId, "member");
    addSystemMessage(ctx, chat.id, userId, { event: "channel_joined" });
    announceChat(ctx, chat.id, true);
    return chatFor(ctx, chat.id, userId);
  });

  app.post("/api/spaces/:id/channels/:channelId/leave", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; channelId: string };
    requireSpaceMember(ctx, params.id, userId);
    const chat = channelIn(ctx, params.id, params.channelId);
    if (!findMember(ctx, chat.id, userId)) return reply.status(204).send();
    addSystemMessage(ctx, chat.id, userId, { event: "member_left" });
    removeMember(ctx, chat.id, userId);
    announceChat(ctx, chat.id, true, [userId]);
    return reply.status(204).send();
  });

  app.post(
    "/api/spaces/:id/channels/:channelId/members",
    { schema: body({ user_ids: { type: "array", minItems: 1, maxItems: 256, items: uuid } }, ["user_ids"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const params = req.params as { id: string; channelId: string };
      const { member: spaceRole } = requireSpaceMember(ctx, params.id, userId);
      const chat = channelIn(ctx, params.id, params.channelId);
      const mine = findMember(ctx, chat.id, userId);
      const admin = isSpaceAdmin(spaceRole) || mine?.role === "owner" || mine?.role === "admin";
      // Anyone in a public channel may bring people in; a private one only by its admins or members.
      if (!admin && (!mine || mine.role === "guest")) throw forbidden("Only people in this channel can add others to it.", "not_member");
      const skipped: string[] = [];
      let added = 0;
      for (const id of new Set((req.body as { user_ids: string[] }).user_ids)) {
        const target = findCurrentUser(ctx, id);
        // Only people in one of the spaces the channel shows in can be in it.
        const inSpace = placementsOf(ctx, chat.id).map((p) => spaceMember(ctx, p.space_id, id)).find(Boolean);
        if (!target || !inSpace || !mayBeAdded(ctx, userId, target) || memberIds(ctx, chat.id).length >= MAX_CHANNEL_MEMBERS) {
          skipped.push(id);
          continue;
        }
        if (addMember(ctx, chat.id, id, inSpace.role === "guest" ? "guest" : "member")) {
          added++;
          addSystemMessage(ctx, chat.id, userId, { event: "member_added", target: id });
        }
      }
      if (added) announceChat(ctx, chat.id, true);
      return { added, skipped };
    },
  );

  app.delete("/api/spaces/:id/channels/:channelId/members/:userId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; channelId: string; userId: string };
    requireSpaceMember(ctx, params.id, userId);
    const chat = channelIn(ctx, params.id, params.channelId);
    if (params.userId === userId) throw badRequest("Leave the channel instead.", "self");
    requireChannelManager(ctx, chat, userId, "Only the channel's admins can remove people from it.");
    const target = findMember(ctx, chat.id, params.userId);
    if (!target) throw notFound("That person is not in this channel.", "member_not_found");
    if (target.role === "owner" && !(chat.space_id && isSpaceAdmin(spaceMember(ctx, chat.space_id, userId)))) throw forbidden("The channel's owner cannot be removed.", "owner");
    addSystemMessage(ctx, chat.id, userId, { event: "member_removed", target: params.userId });
    removeMember(ctx, chat.id, params.userId);
    announceChat(ctx, chat.id, true, [params.userId]);
    return reply.status(204).send();
  });

  // ---- Sharing with other spaces ----

  app.post("/api/spaces/:id/channels/:channelId/share", async (req) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; channelId: string };
    requireSpaceAdmin(ctx, params.id, userId, "Only the space's admins can share its channels.");
    const chat = channelIn(ctx, params.id, params.channelId);
    if (chat.space_id !== params.id) throw forbidden("Only the channel's own space can share it.", "not_home");
    const code = newCode();
    ctx.db.run("UPDATE chats SET share_code = ? WHERE id = ?", code, chat.id);
    return { code };
  });

  app.delete("/api/spaces/:id/channels/:channelId/share", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; channelId: string };
    requireSpaceAdmin(ctx, params.id, userId, "Only the space's admins can turn off a share link.");
    const chat = channelIn(ctx, params.id, params.channelId);
    ctx.db.run("UPDATE chats SET share_code = NULL WHERE id = ?", chat.id);
    return reply.status(204).send();
  });

  const byShareCode = (code: string): ChatRow => {
    const chat = /^[A-Za-z0-9_-]{1,128}$/.test(code) ? ctx.db.one<ChatRow>("SELECT * FROM chats WHERE share_code = ? AND kind = 'channel'", code) : undefined;
    if (!chat || !chat.space_id || !findSpace(ctx, chat.space_id)) throw notFound(SHARE_GONE, "share_not_found");
    return chat;
  };

  /** The caller's spaces this channel could be added to: they are an admin there and it is not shown there yet. */
  const targetSpaces = (chat: ChatRow, userId: string) =>
    ctx.db.all<{ id: string; name: string }>(
      `SELECT s.id, s.name FROM space_members m JOIN spaces s ON s.id = m.space_id
       WHERE m.user_id = ? AND m.role IN ('owner', 'admin')
       AND NOT EXISTS (SELECT 1 FROM space_channels p WHERE p.channel_id = ? AND p.space_id = s.id)
       ORDER BY m.joined_at, s.id`,
      userId,
      chat.id,
    );

  app.get("/api/spaces/shares/:code", async (req) => {
    const { userId } = requireAuth(req);
    const code = (req.params as { code: string }).code;
    const chat = byShareCode(code);
    const home = findSpace(ctx, chat.space_id!)!;
    return { space: home.name, space_avatar_url: spacePhotoUrl(ctx, home, { share: code }), name: chat.title, private: !!chat.private, topic: chat.about, spaces: targetSpaces(chat, userId) };
  });

  app.post("/api/spaces/shares/:code", { schema: body({ space_id: uuid }, ["space_id"]) }, async (req) => {
    const { userId } = requireAuth(req);
    const chat = byShareCode((req.params as { code: string }).code);
    const spaceId = (req.body as { space_id: string }).space_id;
    const { space } = requireSpaceAdmin(ctx, spaceId, userId, "You need to be an admin of another space to add this channel to it.");
    if (isPlacedIn(ctx, chat.id, space.id)) throw badRequest("This channel is in that space already.", "already_shared");
    ctx.db.tx(() => {
      // The link works once.
      ctx.db.run("UPDATE chats SET share_code = NULL WHERE id = ?", chat.id);
      ctx.db.run("INSERT INTO space_channels (channel_id, space_id, home, added_at) VALUES (?, ?, 0, ?)", chat.id, space.id, nowIso());
      addSystemMessage(ctx, chat.id, userId, { event: "shared", space: space.name });
      if (addMember(ctx, chat.id, userId, "member")) addSystemMessage(ctx, chat.id, userId, { event: "channel_joined" });
    });
    announceChat(ctx, chat.id, true);
    announceSpace(ctx, space.id);
    announceSpace(ctx, chat.space_id!);
    return chatFor(ctx, chat.id, userId);
  });

  app.delete("/api/spaces/:id/channels/:channelId/shares/:spaceId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; channelId: string; spaceId: string };
    const chat = channelIn(ctx, params.id, params.channelId);
    // The channel's own space stops sharing it; the other space may also remove it from itself.
    const allowed = [chat.space_id, params.spaceId].some((id) => id && isSpaceAdmin(spaceMember(ctx, id, userId)));
    if (!allowed || !spaceMember(ctx, params.id, userId)) throw forbidden("Only an admin of either space can stop sharing this channel.", "not_admin");
    if (params.spaceId === chat.space_id) throw badRequest("A channel cannot stop showing in its own space.", "home");
    const other = findSpace(ctx, params.spaceId);
    if (!other || !isPlacedIn(ctx, chat.id, other.id)) throw notFound("This channel is not shared with that space.", "share_not_found");
    let removed: string[] = [];
    ctx.db.tx(() => {
      ctx.db.run("DELETE FROM space_channels WHERE channel_id = ? AND space_id = ?", chat.id, other.id);
      addSystemMessage(ctx, chat.id, userId, { event: "unshared", space: other.name });
      // People in that space leave the channel unless they are also in a space it still shows in.
      removed = pruneChannel(ctx, chat.id, userId);
    });
    announceChat(ctx, chat.id, true, removed);
    announceSpace(ctx, other.id);
    announceSpace(ctx, chat.space_id!);
    return reply.status(204).send();
  });
}
