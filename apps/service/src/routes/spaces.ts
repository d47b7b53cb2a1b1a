// Spaces: creating, listing, changing and deleting them, their members and roles, invite links
// (for members and for guests), the member's notification setting and marking a space read.
// Channels are in routes/channels.ts.
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { authenticate, requireAuth } from "../http/auth.ts";
import { badRequest, forbidden, notFound } from "../http/errors.ts";
import { body, bool, text, uuid, UUID_RE } from "../http/validation.ts";
import { SPACE_ABOUT_MAX, SPACE_NAME_MAX } from "../lib/channelName.ts";
import { normaliseName, NAME_REFUSED } from "../lib/names.ts";
import { newCode } from "../lib/secrets.ts";
import { isIsoTime, nowIso } from "../lib/time.ts";
import { addMember, addSystemMessage, announceChat, findChat, findMember } from "../model/chats.ts";
import { advanceMarks } from "../model/receipts.ts";
import {
  addSpaceMember,
  announceSpace,
  channelsIn,
  deleteChannel,
  findSpace,
  isSpaceAdmin,
  leaveSpace,
  placementsOf,
  pruneChannel,
  requireSpaceAdmin,
  requireSpaceMember,
  SPACE_COLUMNS,
  spaceMember,
  spaceMemberIds,
  spaceNotifications,
  spacePhotoUrl,
  spaceRecord,
  type SpaceMemberRow,
  type SpaceRow,
} from "../model/spaces.ts";
import { findCurrentUser, userRecord } from "../model/users.ts";
import { decodePhoto, photoSchema } from "./me.ts";
import { createChannel, mayBeAdded } from "./channels.ts";

const INVITE_GONE = "This invite link was turned off, or it never existed.";
const CODE_RE = /^[A-Za-z0-9_-]{1,128}$/;

/** A space's name, tidied like a person's name; a sentence when it is empty, too long or unsafe. */
export function spaceNameOf(raw: string): string {
  const name = normaliseName(raw);
  if (name === null) throw badRequest(NAME_REFUSED, "invalid_name");
  if (!name) throw badRequest("Give the space a name.", "invalid_name");
  if (name.length > SPACE_NAME_MAX) throw badRequest(`Use at most ${SPACE_NAME_MAX} characters for the space name.`, "invalid_name");
  return name;
}

function aboutOf(raw: string | undefined): string | undefined {
  const about = raw?.trim();
  if (about !== undefined && about.length > SPACE_ABOUT_MAX) throw badRequest(`Use at most ${SPACE_ABOUT_MAX} characters for the description.`, "invalid_about");
  return about;
}

interface InviteRow {
  code: string;
  space_id: string;
  kind: "member" | "guest";
  channel_ids: string;
  created_at: string;
  revoked_at: string | null;
}

function inviteByCode(ctx: Ctx, code: string): InviteRow {
  const invite = CODE_RE.test(code) ? ctx.db.one<InviteRow>("SELECT * FROM space_invites WHERE code = ?", code) : undefined;
  if (!invite || invite.revoked_at || !findSpace(ctx, invite.space_id)) throw notFound(INVITE_GONE, "invite_not_found");
  return invite;
}

/** The channels a guest invite names that still show in its space. */
function inviteChannels(ctx: Ctx, invite: InviteRow): { id: string; name: string }[] {
  let ids: string[] = [];
  try {
    ids = (JSON.parse(invite.channel_ids) as unknown[]).filter((x): x is string => typeof x === "string");
  } catch {
    ids = [];
  }
  return ids.flatMap((id) => {
    const chat = findChat(ctx, id);
    if (!chat || chat.kind !== "channel" || !placementsOf(ctx, id).some((p) => p.space_id === invite.space_id)) return [];
    return [{ id, name: chat.title }];
  });
}

function listSpaces(ctx: Ctx, userId: string) {
  const rows = ctx.db.all<SpaceRow & SpaceMemberRow>(
    `SELECT s.id, s.name, s.about, s.photo_version, s.invite_code, s.apps, s.created_by, s.created_at,
            m.space_id, m.user_id, m.role, m.muted_until, m.mentions_only, m.joined_at
     FROM space_members m JOIN spaces s ON s.id = m.space_id WHERE m.user_id = ? ORDER BY m.joined_at, s.id`,
    userId,
  );
  return rows.map((row) => spaceRecord(ctx, row, row));
}

export function registerSpaceRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/spaces", async (req) => listSpaces(ctx, requireAuth(req).userId));

  app.get("/api/spaces/:id", async (req) => {
    const { userId } = requireAuth(req);
    const { space, member } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    return spaceRecord(ctx, space, member);
  });

  app.post("/api/spaces", { schema: body({ name: text(1000), about: text(5000) }, ["name"]) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    const b = req.body as { name: string; about?: string };
    const name = spaceNameOf(b.name);
    const about = aboutOf(b.about) ?? "";
    const id = crypto.randomUUID();
    ctx.db.tx(() => {
      ctx.db.run("INSERT INTO spaces (id, name, about, created_by, created_at) VALUES (?, ?, ?, ?, ?)", id, name, about, userId, nowIso());
      ctx.db.run("INSERT INTO space_members (space_id, user_id, role, joined_at) VALUES (?, ?, 'owner', ?)", id, userId, nowIso());
      // Every space starts with a channel everyone is in, so it always has one of its own.
      createChannel(ctx, id, userId, { name: "general", topic: "", private: false, announcement: false, everyone: true });
    });
    announceSpace(ctx, id);
    return reply.status(201).send(spaceRecord(ctx, findSpace(ctx, id)!, spaceMember(ctx, id, userId)!));
  });

  app.patch(
    "/api/spaces/:id",
    { schema: body({ name: text(1000), about: text(5000), apps: { type: "object", maxProperties: 50, additionalProperties: bool } }) },
    async (req) => {
      const { userId } = requireAuth(req);
      const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins can change it.");
      const b = req.body as { name?: string; about?: string; apps?: Record<string, boolean> };
      const name = b.name === undefined ? space.name : spaceNameOf(b.name);
      const about = aboutOf(b.about) ?? space.about;
      // The map of in-app services is kept as it is given and passed back unchanged.
      const apps = b.apps === undefined ? space.apps : JSON.stringify(b.apps);
      ctx.db.run("UPDATE spaces SET name = ?, about = ?, apps = ? WHERE id = ?", name, about, apps, space.id);
      announceSpace(ctx, space.id);
      // Channel records carry the space's name.
      if (name !== space.name) for (const channelId of channelsIn(ctx, space.id)) announceChat(ctx, channelId, false);
      return spaceRecord(ctx, findSpace(ctx, space.id)!, spaceMember(ctx, space.id, userId)!);
    },
  );

  app.delete("/api/spaces/:id", async (req, reply) => {
    const { userId } = requireAuth(req);
    const { space, member } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    if (member.role !== "owner") throw forbidden("Only the space's owner can delete it.", "not_owner");
    const members = spaceMemberIds(ctx, space.id);
    const shared = ctx.db.column<string>("SELECT channel_id FROM space_channels WHERE space_id = ? AND home = 0", space.id);
    const own = ctx.db.column<string>("SELECT id FROM chats WHERE space_id = ? AND kind = 'channel'", space.id);
    ctx.db.tx(() => {
      for (const channelId of own) deleteChannel(ctx, channelId);
      ctx.db.run("DELETE FROM space_channels WHERE space_id = ?", space.id);
      ctx.db.run("DELETE FROM space_members WHERE space_id = ?", space.id);
      ctx.db.run("DELETE FROM space_invites WHERE space_id = ?", space.id);
      ctx.db.run("DELETE FROM spaces WHERE id = ?", space.id);
      // Channels of other spaces that were shared in here lose the people who came through it.
      for (const channelId of shared) pruneChannel(ctx, channelId, userId);
    });
    ctx.bus.toUsers(members, "space.updated", { space_id: space.id, deleted: true });
    return reply.status(204).send();
  });

  app.post("/api/spaces/:id/leave", async (req, reply) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    if (spaceMemberIds(ctx, space.id).length === 1) throw badRequest("You are the only member. Delete the space instead.", "only_member");
    ctx.db.tx(() => leaveSpace(ctx, space.id, userId, userId));
    announceSpace(ctx, space.id, {}, []);
    ctx.bus.toUsers([userId], "space.updated", { space_id: space.id, deleted: true });
    return reply.status(204).send();
  });

  // ---- Members ----

  app.get("/api/spaces/:id/members", async (req) => {
    const { userId } = requireAuth(req);
    const { space, member } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    const rows = ctx.db.all<SpaceMemberRow>(
      `SELECT * FROM space_members WHERE space_id = ?
       ORDER BY CASE role WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 WHEN 'member' THEN 2 ELSE 3 END, joined_at, user_id`,
      space.id,
    );
    // Guests see only the people in their own channels.
    const visible =
      member.role === "guest"
        ? new Set(
            ctx.db.column<string>(
              `SELECT DISTINCT o.user_id FROM members mine JOIN members o ON o.chat_id = mine.chat_id AND o.removed = 0
               WHERE mine.user_id = ? AND mine.removed = 0 AND mine.chat_id IN (SELECT channel_id FROM space_channels WHERE space_id = ?)`,
              userId,
              space.id,
            ),
          )
        : null;
    return rows.flatMap((row) => {
      if (visible && !visible.has(row.user_id)) return [];
      const user = findCurrentUser(ctx, row.user_id);
      return user ? [{ user: userRecord(ctx, user, userId), role: row.role }] : [];
    });
  });

  app.patch("/api/spaces/:id/members/:userId", { schema: body({ role: { type: "string", enum: ["admin", "member"] } }, ["role"]) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; userId: string };
    const { space, member } = requireSpaceAdmin(ctx, params.id, userId, "Only the space's admins can change roles.");
    const target = spaceMember(ctx, space.id, params.userId);
    if (!target) throw notFound("That person is not in this space.", "member_not_found");
    if (target.role === "owner") throw forbidden("The owner's role cannot be changed.", "owner");
    if (target.role === "guest") throw badRequest("A guest joins as a member through a member invite first.", "guest");
    if (target.role === "admin" && member.role !== "owner" && params.userId !== userId) throw forbidden("Only the owner can change an admin's role.", "not_owner");
    ctx.db.run("UPDATE space_members SET role = ? WHERE space_id = ? AND user_id = ?", (req.body as { role: string }).role, space.id, params.userId);
    announceSpace(ctx, space.id);
    for (const channelId of channelsIn(ctx, space.id)) if (findMember(ctx, channelId, params.userId)) announceChat(ctx, channelId, false);
    return reply.status(204).send();
  });

  app.delete("/api/spaces/:id/members/:userId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; userId: string };
    if (params.userId === userId) throw badRequest("Leave the space instead.", "self");
    const { space, member } = requireSpaceAdmin(ctx, params.id, userId, "Only the space's admins can remove people.");
    const target = spaceMember(ctx, space.id, params.userId);
    if (!target) throw notFound("That person is not in this space.", "member_not_found");
    if (target.role === "owner") throw forbidden("The space's owner cannot be removed.", "owner");
    if (target.role === "admin" && member.role !== "owner") throw forbidden("Only the owner can remove an admin.", "not_owner");
    ctx.db.tx(() => leaveSpace(ctx, space.id, params.userId, userId));
    // Someone removed has seen the invite link; a new one keeps them from coming back by it.
    if (space.invite_code) replaceMemberInvite(ctx, space.id, userId);
    announceSpace(ctx, space.id);
    ctx.bus.toUsers([params.userId], "space.updated", { space_id: space.id, deleted: true });
    return reply.status(204).send();
  });

  // ---- Invite links ----

  app.post("/api/spaces/:id/invite", async (req) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins can share an invite link.");
    return { code: space.invite_code ?? replaceMemberInvite(ctx, space.id, userId) };
  });

  app.delete("/api/spaces/:id/invite", async (req, reply) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins can turn off the invite link.");
    ctx.db.tx(() => {
      ctx.db.run("UPDATE space_invites SET revoked_at = ? WHERE space_id = ? AND kind = 'member' AND revoked_at IS NULL", nowIso(), space.id);
      ctx.db.run("UPDATE spaces SET invite_code = NULL WHERE id = ?", space.id);
    });
    return reply.status(204).send();
  });

  app.get("/api/spaces/join/:code", async (req) => {
    const { userId } = requireAuth(req);
    const invite = inviteByCode(ctx, (req.params as { code: string }).code);
    const space = findSpace(ctx, invite.space_id)!;
    const member = spaceMember(ctx, space.id, userId);
    const channels =
      invite.kind === "guest"
        ? inviteChannels(ctx, invite).map((c) => c.name)
        : ctx.db.column<string>("SELECT title FROM chats WHERE space_id = ? AND kind = 'channel' AND auto_join = 1 AND private = 0 ORDER BY title", space.id);
    return {
      id: space.id,
      name: space.name,
      about: space.about,
      avatar_url: spacePhotoUrl(ctx, space, { invite: invite.code }),
      // A guest who opens a member invite is not a member yet.
      member: !!member && (member.role !== "guest" || invite.kind === "guest"),
      guest: invite.kind === "guest",
      channels,
      member_count: spaceMemberIds(ctx, space.id).length,
    };
  });

  app.post("/api/spaces/join/:code", async (req) => {
    const { userId } = requireAuth(req);
    const invite = inviteByCode(ctx, (req.params as { code: string }).code);
    const spaceId = invite.space_id;
    const joinedChannels: string[] = [];
    ctx.db.tx(() => {
      if (invite.kind === "member") {
        addSpaceMember(ctx, spaceId, userId, "member");
        return;
      }
      if (!spaceMember(ctx, spaceId, userId)) addSpaceMember(ctx, spaceId, userId, "guest");
      const role = spaceMember(ctx, spaceId, userId)!.role === "guest" ? "guest" : "member";
      for (const channel of inviteChannels(ctx, invite)) {
        if (addMember(ctx, channel.id, userId, role)) {
          addSystemMessage(ctx, channel.id, userId, { event: "member_joined" });
          joinedChannels.push(channel.id);
        }
      }
    });
    for (const channelId of joinedChannels) announceChat(ctx, channelId, true);
    announceSpace(ctx, spaceId);
    return spaceRecord(ctx, findSpace(ctx, spaceId)!, spaceMember(ctx, spaceId, userId)!);
  });

  // ---- Guests ----

  app.get("/api/spaces/:id/guest-invites", async (req) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins see its guest links.");
    const rows = ctx.db.all<InviteRow>("SELECT * FROM space_invites WHERE space_id = ? AND kind = 'guest' AND revoked_at IS NULL ORDER BY created_at", space.id);
    return rows.map((row) => {
      const channels = inviteChannels(ctx, row);
      return { code: row.code, channel_ids: channels.map((c) => c.id), channels, created_at: row.created_at };
    });
  });

  app.post("/api/spaces/:id/guest-invites", { schema: body({ channel_ids: { type: "array", minItems: 1, maxItems: 100, items: uuid } }, ["channel_ids"]) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins can invite guests.");
    const ids = [...new Set((req.body as { channel_ids: string[] }).channel_ids)];
    for (const id of ids) if (!channelsIn(ctx, space.id).includes(id)) throw notFound("A channel of this guest link is not in the space.", "channel_not_found");
    const code = newCode();
    ctx.db.run("INSERT INTO space_invites (code, space_id, kind, channel_ids, created_by, created_at) VALUES (?, ?, 'guest', ?, ?, ?)", code, space.id, JSON.stringify(ids), userId, nowIso());
    return reply.status(201).send({ code });
  });

  app.delete("/api/spaces/:id/guest-invites/:code", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; code: string };
    const { space } = requireSpaceAdmin(ctx, params.id, userId, "Only the space's admins can turn off a guest link.");
    ctx.db.run("UPDATE space_invites SET revoked_at = ? WHERE space_id = ? AND code = ? AND kind = 'guest' AND revoked_at IS NULL", nowIso(), space.id, params.code);
    return reply.status(204).send();
  });

  app.post(
    "/api/spaces/:id/guests",
    { schema: body({ user_ids: { type: "array", minItems: 1, maxItems: 256, items: uuid }, channel_ids: { type: "array", minItems: 1, maxItems: 100, items: uuid } }, ["user_ids", "channel_ids"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins can invite guests.");
      const b = req.body as { user_ids: string[]; channel_ids: string[] };
      const channels = [...new Set(b.channel_ids)];
      const inSpace = new Set(channelsIn(ctx, space.id));
      for (const id of channels) if (!inSpace.has(id)) throw notFound("A channel you chose is not in the space.", "channel_not_found");
      const skipped: string[] = [];
      let added = 0;
      const changed = new Set<string>();
      ctx.db.tx(() => {
        for (const id of new Set(b.user_ids)) {
          const existing = spaceMember(ctx, space.id, id);
          // Members of the space already see its channels: they are neither added as guests nor
          // counted among those their privacy settings kept out.
          if (existing && existing.role !== "guest") continue;
          const target = findCurrentUser(ctx, id);
          if (!target || !mayBeAdded(ctx, userId, target)) {
            skipped.push(id);
            continue;
          }
          if (!existing) addSpaceMember(ctx, space.id, id, "guest");
          // A guest already in the space counts as added when they join a channel they were not in.
          let joined = !existing;
          for (const channelId of channels) {
            if (addMember(ctx, channelId, id, "guest")) {
              addSystemMessage(ctx, channelId, userId, { event: "member_added", target: id });
              changed.add(channelId);
              joined = true;
            }
          }
          if (joined) added++;
        }
      });
      for (const channelId of changed) announceChat(ctx, channelId, true);
      if (added) announceSpace(ctx, space.id);
      return { added, skipped };
    },
  );

  // ---- The member's own setting and read marks ----

  app.get("/api/spaces/:id/notifications", async (req) => {
    const { userId } = requireAuth(req);
    const { member } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    return spaceNotifications(member);
  });

  app.patch("/api/spaces/:id/notifications", { schema: body({ muted_until: { type: ["string", "null"], maxLength: 40 }, mentions_only: bool }) }, async (req) => {
    const { userId } = requireAuth(req);
    const { space, member } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    const b = req.body as { muted_until?: string | null; mentions_only?: boolean };
    if (typeof b.muted_until === "string" && !isIsoTime(b.muted_until)) throw badRequest('The field "muted_until" must be an ISO 8601 time or null.', "invalid_time");
    const muted = b.muted_until === undefined ? member.muted_until : b.muted_until === null ? null : new Date(b.muted_until).toISOString();
    const mentions = b.mentions_only === undefined ? member.mentions_only : Number(b.mentions_only);
    ctx.db.run("UPDATE space_members SET muted_until = ?, mentions_only = ? WHERE space_id = ? AND user_id = ?", muted, mentions, space.id, userId);
    // The channels that follow this setting change with it, on this user's devices only.
    ctx.bus.toUsers([userId], "space.updated", { space_id: space.id, notifications: true });
    return spaceNotifications(spaceMember(ctx, space.id, userId)!);
  });

  app.post("/api/spaces/:id/read", async (req) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceMember(ctx, (req.params as { id: string }).id, userId);
    const rows = ctx.db.all<{ chat_id: string; last_seq: number }>(
      `SELECT m.chat_id, c.last_seq FROM members m JOIN chats c ON c.id = m.chat_id
       WHERE m.user_id = ? AND m.removed = 0 AND m.chat_id IN (SELECT channel_id FROM space_channels WHERE space_id = ?)`,
      userId,
      space.id,
    );
    for (const row of rows) advanceMarks(ctx, row.chat_id, userId, { read: row.last_seq });
    return { chat_ids: rows.map((r) => r.chat_id) };
  });

  // ---- Photo ----

  app.put("/api/spaces/:id/photo", photoSchema, async (req, reply) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins can change its photo.");
    const { bytes, type } = decodePhoto((req.body as { photo: string }).photo);
    ctx.db.run("UPDATE spaces SET photo = ?, photo_type = ?, photo_version = photo_version + 1 WHERE id = ?", bytes, type, space.id);
    announceSpace(ctx, space.id);
    return reply.status(204).send();
  });

  app.delete("/api/spaces/:id/photo", async (req, reply) => {
    const { userId } = requireAuth(req);
    const { space } = requireSpaceAdmin(ctx, (req.params as { id: string }).id, userId, "Only the space's admins can change its photo.");
    ctx.db.run("UPDATE spaces SET photo = NULL, photo_type = NULL, photo_version = 0 WHERE id = ?", space.id);
    announceSpace(ctx, space.id);
    return reply.status(204).send();
  });

  // The photo goes to the space's members, and to signed-in people holding a working invite to it
  // or a working share link of one of its channels (the previews name the code in the address).
  const mayLoadPhoto = (spaceId: string, userId: string, query: { invite?: unknown; share?: unknown }): boolean => {
    if (spaceMember(ctx, spaceId, userId)) return true;
    const { invite, share } = query;
    if (typeof invite === "string" && CODE_RE.test(invite)) {
      return !!ctx.db.one("SELECT 1 AS ok FROM space_invites WHERE code = ? AND space_id = ? AND revoked_at IS NULL", invite, spaceId);
    }
    if (typeof share === "string" && CODE_RE.test(share)) {
      return !!ctx.db.one("SELECT 1 AS ok FROM chats WHERE share_code = ? AND kind = 'channel' AND space_id = ?", share, spaceId);
    }
    return false;
  };

  app.get("/media/spaces/:id/:version", async (req, reply) => {
    const auth = authenticate(ctx, req);
    const { id, version } = req.params as { id: string; version: string };
    const row = UUID_RE.test(id)
      ? ctx.db.one<{ photo: Buffer | null; photo_type: string; photo_version: number }>("SELECT photo, photo_type, photo_version FROM spaces WHERE id = ?", id)
      : undefined;
    if (!auth || !row?.photo || String(row.photo_version) !== version || !mayLoadPhoto(id, auth.userId, req.query as Record<string, unknown>)) {
      throw notFound("There is no such picture.");
    }
    return reply.header("Content-Type", row.photo_type).header("Cache-Control", "private, max-age=31536000, immutable").send(row.photo);
  });
}

/** Turns off the space's member invite and opens a new one; answers its code. */
function replaceMemberInvite(ctx: Ctx, spaceId: string, userId: string): string {
  const code = newCode();
  ctx.db.tx(() => {
    ctx.db.run("UPDATE space_invites SET revoked_at = ? WHERE space_id = ? AND kind = 'member' AND revoked_at IS NULL", nowIso(), spaceId);
    ctx.db.run("INSERT INTO space_invites (code, space_id, kind, created_by, created_at) VALUES (?, ?, 'member', ?, ?)", code, spaceId, userId, nowIso());
    ctx.db.run("UPDATE spaces SET invite_code = ? WHERE id = ?", code, spaceId);
  });
  return code;
}
