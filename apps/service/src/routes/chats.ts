import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { authenticate, requireAuth } from "../http/auth.ts";
import { badRequest, forbidden, notFound } from "../http/errors.ts";
import { body, bool, seq, text, uuid, UUID_RE } from "../http/validation.ts";
import { newCode } from "../lib/secrets.ts";
import { isIsoTime } from "../lib/time.ts";
import { channelNameOf, CHANNEL_TOPIC_MAX } from "../lib/channelName.ts";
import { requireChannelAdmin } from "../model/spaces.ts";
import {
  addMember,
  addSystemMessage,
  announceChat,
  chatFor,
  chatRecord,
  createChat,
  directKey,
  NOT_IN_CHAT,
  findMember,
  memberIds,
  removeMember,
  requireAdmin,
  requireMember,
  LIST_MEMBERS,
  type ChatRow,
  type MemberRow,
  type PeopleSeen,
} from "../model/chats.ts";
import { findMessage } from "../model/messages.ts";
import { advanceMarks } from "../model/receipts.ts";
import { allows, findCurrentUser, hasBlocked, privacyOf, type UserRow } from "../model/users.ts";
import { decodePhoto, photoSchema } from "./me.ts";

const DISAPPEAR = [0, 86400, 604800, 7776000];
const TONE_ID = { type: ["string", "null"], minLength: 1, maxLength: 32, pattern: "^[a-z][a-z0-9_]*$" } as const;
const MAX_GROUP_MEMBERS = 1000;

/** Whether `adder` may put `target` into a group, by the target's privacy choice and blocks. */
function mayAdd(ctx: Ctx, adderId: string, target: UserRow): boolean {
  if (target.deleted || target.merged_into) return false;
  if (hasBlocked(ctx, target.id, adderId) || hasBlocked(ctx, adderId, target.id)) return false;
  return allows(ctx, target, adderId, privacyOf(target).groups_add);
}

function listChats(ctx: Ctx, userId: string) {
  const rows = ctx.db.all<ChatRow & { m_json: string }>(
    `SELECT c.id, c.kind, c.title, c.about, c.photo_version, c.direct_key, c.created_by, c.created_at, c.last_seq,
            c.disappear_after, c.only_admins_post, c.assistant_allowed, c.invite_code, c.space_id, c.private,
            c.auto_join, c.share_code, json_object(
              'chat_id', m.chat_id, 'user_id', m.user_id, 'role', m.role, 'read_seq', m.read_seq,
              'delivered_seq', m.delivered_seq, 'joined_at', m.joined_at, 'pinned', m.pinned, 'archived', m.archived,
              'starred', m.starred, 'muted_until', m.muted_until, 'mentions_only', m.mentions_only,
              'marked_unread', m.marked_unread, 'follow_space', m.follow_space, 'cleared_seq', m.cleared_seq,
              'removed', m.removed, 'hidden', m.hidden, 'message_tone', m.message_tone, 'ringtone', m.ringtone) AS m_json
     FROM members m JOIN chats c ON c.id = m.chat_id WHERE m.user_id = ? AND m.removed = 0 AND m.hidden = 0`,
    userId,
  );
  const seen: PeopleSeen = new Map();
  const records = rows.map((row) => chatRecord(ctx, row, userId, JSON.parse(row.m_json) as MemberRow, LIST_MEMBERS, seen));
  // List order: pinned first, then the newest activity first.
  return records.sort((a, b) => Number(b.pinned) - Number(a.pinned) || (a.last_message_at < b.last_message_at ? 1 : a.last_message_at > b.last_message_at ? -1 : 0));
}

export function registerChatRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/chats", async (req) => listChats(ctx, requireAuth(req).userId));

  app.get("/api/chats/:id", async (req) => {
    const { userId } = requireAuth(req);
    const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
    if (member.hidden) throw notFound(NOT_IN_CHAT, "chat_not_found");
    return chatRecord(ctx, chat, userId, member);
  });

  app.post(
    "/api/chats",
    {
      schema: body(
        {
          kind: { type: "string", enum: ["direct", "group"] },
          user_id: uuid,
          title: text(200),
          member_ids: { type: "array", maxItems: MAX_GROUP_MEMBERS, items: uuid },
        },
        ["kind"],
      ),
    },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const b = req.body as { kind: "direct" | "group"; user_id?: string; title?: string; member_ids?: string[] };
      if (b.kind === "direct") {
        if (!b.user_id) throw badRequest('The field "user_id" is missing.');
        if (b.title !== undefined || b.member_ids !== undefined) throw badRequest("A direct chat takes only a user id.");
        const other = findCurrentUser(ctx, b.user_id);
        if (!other || other.deleted) throw notFound("That person is not on Tovel.", "user_not_found");
        if (other.id === userId) throw badRequest("Use your own notes chat to message yourself.", "self_direct");
        const key = directKey(userId, other.id);
        const existing = ctx.db.one<{ id: string }>("SELECT id FROM chats WHERE direct_key = ?", key);
        if (existing) {
          // Someone who deleted the chat gets it back when they open it again.
          ctx.db.run("UPDATE members SET hidden = 0 WHERE chat_id = ? AND user_id = ?", existing.id, userId);
          return chatFor(ctx, existing.id, userId);
        }
        if (hasBlocked(ctx, userId, other.id)) throw forbidden("Unblock this person to message them.", "blocked");
        // Someone who blocked the creator is not shown the new chat, and the creator is not told.
        const blockedBy = hasBlocked(ctx, other.id, userId);
        const chat = ctx.db.tx(() => {
          const created = createChat(ctx, { kind: "direct", createdBy: userId, directKey: key });
          addMember(ctx, created.id, userId, "member");
          addMember(ctx, created.id, other.id, "member");
          if (blockedBy) ctx.db.run("UPDATE members SET hidden = 1 WHERE chat_id = ? AND user_id = ?", created.id, other.id);
          return created;
        });
        if (blockedBy) ctx.bus.toUsers([userId], "chat.updated", { chat_id: chat.id, members: true });
        else announceChat(ctx, chat.id, true);
        return reply.status(201).send(chatFor(ctx, chat.id, userId));
      }
      if (b.user_id !== undefined) throw badRequest("A group takes member ids, not a user id.");
      const title = (b.title ?? "").trim();
      if (title.length > 100) throw badRequest("Use at most 100 characters for the group name.", "invalid_title");
      const wanted = [...new Set(b.member_ids ?? [])].filter((id) => id !== userId);
      const chat = ctx.db.tx(() => {
        const created = createChat(ctx, { kind: "group", title, createdBy: userId });
        addMember(ctx, created.id, userId, "owner");
        return created;
      });
      // Everyone is added before the first line is written, so the first members see the group
      // from its creation.
      const added: string[] = [];
      for (const id of wanted) {
        const target = findCurrentUser(ctx, id);
        if (target && mayAdd(ctx, userId, target) && addMember(ctx, chat.id, target.id, "member")) added.push(target.id);
      }
      addSystemMessage(ctx, chat.id, userId, { event: "created", title });
      for (const id of added) addSystemMessage(ctx, chat.id, userId, { event: "member_added", target: id });
      announceChat(ctx, chat.id, true);
      return reply.status(201).send(chatFor(ctx, chat.id, userId));
    },
  );

  app.post("/api/chats/self", async (req) => {
    const { userId } = requireAuth(req);
    const key = `self:${userId}`;
    const existing = ctx.db.one<{ id: string }>("SELECT id FROM chats WHERE direct_key = ?", key);
    if (existing) {
      ctx.db.run("UPDATE members SET hidden = 0 WHERE chat_id = ? AND user_id = ?", existing.id, userId);
      return chatFor(ctx, existing.id, userId);
    }
    const chat = ctx.db.tx(() => {
      const created = createChat(ctx, { kind: "self", createdBy: userId, directKey: key });
      addMember(ctx, created.id, userId, "owner");
      return created;
    });
    announceChat(ctx, chat.id, true);
    return chatFor(ctx, chat.id, userId);
  });

  app.patch(
    "/api/chats/:id",
    {
      schema: body({
        title: text(200),
        about: text(2000),
        disappear_after: { type: "integer", enum: DISAPPEAR },
        only_admins_post: bool,
        assistant_allowed: bool,
      }),
    },
    async (req) => {
      const { userId } = requireAuth(req);
      const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
      const b = req.body as { title?: string; about?: string; disappear_after?: number; only_admins_post?: boolean; assistant_allowed?: boolean };
      const group = chat.kind === "group";
      const channel = chat.kind === "channel";
      if (!group && !channel && (b.title !== undefined || b.about !== undefined || b.only_admins_post !== undefined)) {
        throw badRequest("Only a group has a name, a description and posting rules.", "not_group");
      }
      if (group) requireAdmin(member, "Only the group's admins can change its settings.");
      if (channel) requireChannelAdmin(ctx, chat, member, userId);
      // A channel's name keeps the form people refer to it by; its topic has a limit of its own.
      const title = b.title === undefined ? undefined : channel ? channelNameOf(b.title) : b.title.trim();
      const about = b.about?.trim();
      if (group && title !== undefined && title.length > 100) throw badRequest("Use at most 100 characters for the group name.", "invalid_title");
      if (channel && about !== undefined && about.length > CHANNEL_TOPIC_MAX) throw badRequest(`Use at most ${CHANNEL_TOPIC_MAX} characters for the topic.`, "invalid_about");
      if (about !== undefined && about.length > 500) throw badRequest("Use at most 500 characters for the description.", "invalid_about");
      ctx.db.run(
        "UPDATE chats SET title = ?, about = ?, disappear_after = ?, only_admins_post = ?, assistant_allowed = ? WHERE id = ?",
        title ?? chat.title,
        about ?? chat.about,
        b.disappear_after ?? chat.disappear_after,
        b.only_admins_post === undefined ? chat.only_admins_post : Number(b.only_admins_post),
        b.assistant_allowed === undefined ? chat.assistant_allowed : Number(b.assistant_allowed),
        chat.id,
      );
      if (title !== undefined && title !== chat.title) addSystemMessage(ctx, chat.id, userId, { event: "renamed", title });
      if (b.disappear_after !== undefined && b.disappear_after !== chat.disappear_after) {
        addSystemMessage(ctx, chat.id, userId, { event: "disappearing", seconds: String(b.disappear_after) });
      }
      if (b.assistant_allowed !== undefined && Number(b.assistant_allowed) !== chat.assistant_allowed) {
        addSystemMessage(ctx, chat.id, userId, { event: "assistant", allowed: b.assistant_allowed ? "on" : "off" });
      }
      announceChat(ctx, chat.id, false);
      return chatFor(ctx, chat.id, userId);
    },
  );

  app.patch(
    "/api/chats/:id/me",
    {
      schema: body({
        pinned: bool,
        archived: bool,
        starred: bool,
        muted_until: { type: ["string", "null"], maxLength: 40 },
        mentions_only: bool,
        marked_unread: bool,
        follow_space: bool,
        // Tone ids are the client's own names; null returns the chat to the global choice.
        message_tone: TONE_ID,
        ringtone: TONE_ID,
      }),
    },
    async (req) => {
      const { userId } = requireAuth(req);
      const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
      const b = req.body as Partial<Record<"pinned" | "archived" | "starred" | "mentions_only" | "marked_unread" | "follow_space", boolean>> & {
        muted_until?: string | null;
        message_tone?: string | null;
        ringtone?: string | null;
      };
      if (typeof b.muted_until === "string" && !isIsoTime(b.muted_until)) throw badRequest('The field "muted_until" must be an ISO 8601 time or null.', "invalid_time");
      const flag = (value: boolean | undefined, current: number) => (value === undefined ? current : Number(value));
      // Choosing a channel's own setting stops it following the space's, unless told otherwise.
      const ownSetting = chat.kind === "channel" && (b.muted_until !== undefined || b.mentions_only !== undefined);
      if (ownSetting && b.follow_space === undefined) b.follow_space = false;
      ctx.db.run(
        `UPDATE members SET pinned = ?, archived = ?, starred = ?, muted_until = ?, mentions_only = ?, marked_unread = ?, follow_space = ?,
           message_tone = ?, ringtone = ?
         WHERE chat_id = ? AND user_id = ?`,
        flag(b.pinned, member.pinned),
        flag(b.archived, member.archived),
        flag(b.starred, member.starred),
        b.muted_until === undefined ? member.muted_until : b.muted_until === null ? null : new Date(b.muted_until).toISOString(),
        flag(b.mentions_only, member.mentions_only),
        flag(b.marked_unread, member.marked_unread),
        flag(b.follow_space, member.follow_space),
        b.message_tone === undefined ? member.message_tone : b.message_tone,
        b.ringtone === undefined ? member.ringtone : b.ringtone,
        chat.id,
        userId,
      );
      // Personal settings concern only this user's devices.
      ctx.bus.toUsers([userId], "chat.updated", { chat_id: chat.id });
      return chatFor(ctx, chat.id, userId);
    },
  );

  app.post("/api/chats/:id/read", { schema: body({ seq }, ["seq"]) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
    advanceMarks(ctx, chat.id, userId, { read: (req.body as { seq: number }).seq });
    return reply.status(204).send();
  });

  app.post("/api/chats/:id/unread-from", { schema: body({ message_id: uuid }, ["message_id"]) }, async (req) => {
    const { userId } = requireAuth(req);
    const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
    const message = findMessage(ctx, chat.id, (req.body as { message_id: string }).message_id);
    if (!message) throw notFound("That message is not in this chat.", "message_not_found");
    ctx.db.run("UPDATE members SET read_seq = ?, marked_unread = 0 WHERE chat_id = ? AND user_id = ?", Math.max(0, message.seq - 1), chat.id, userId);
    ctx.bus.toUsers([userId], "chat.updated", { chat_id: chat.id });
    return chatFor(ctx, chat.id, userId);
  });

  app.post("/api/chats/:id/clear", { schema: body({ delete: bool }) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
    const remove = !!(req.body as { delete?: boolean } | undefined)?.delete;
    if (remove && chat.kind !== "direct" && chat.kind !== "self") {
      throw badRequest("Only a one-to-one chat can be deleted. Leave the group instead.", "not_direct");
    }
    ctx.db.run(
      "UPDATE members SET cleared_seq = ?, read_seq = MAX(read_seq, ?), marked_unread = 0, hidden = ? WHERE chat_id = ? AND user_id = ?",
      chat.last_seq,
      chat.last_seq,
      remove ? 1 : 0,
      chat.id,
      userId,
    );
    ctx.bus.toUsers([userId], "chat.updated", { chat_id: chat.id });
    if (remove) return reply.status(200).send({ id: chat.id, deleted: true });
    return chatFor(ctx, chat.id, userId);
  });

  app.post("/api/archive/read", async (req) => {
    const { userId } = requireAuth(req);
    const rows = ctx.db.all<{ chat_id: string; last_seq: number }>(
      "SELECT m.chat_id, c.last_seq FROM members m JOIN chats c ON c.id = m.chat_id WHERE m.user_id = ? AND m.removed = 0 AND m.archived = 1",
      userId,
    );
    for (const row of rows) advanceMarks(ctx, row.chat_id, userId, { read: row.last_seq });
    return { chat_ids: rows.map((r) => r.chat_id) };
  });

  app.post(
    "/api/chats/:id/members",
    { schema: body({ user_ids: { type: "array", minItems: 1, maxItems: 256, items: uuid } }, ["user_ids"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
      if (chat.kind !== "group") throw badRequest("Members can be added only to a group.", "not_group");
      requireAdmin(member, "Only the group's admins can add members.");
      const skipped: string[] = [];
      let added = 0;
      for (const id of new Set((req.body as { user_ids: string[] }).user_ids)) {
        const target = findCurrentUser(ctx, id);
        if (!target || !mayAdd(ctx, userId, target)) {
          skipped.push(id);
          continue;
        }
        if (memberIds(ctx, chat.id).length >= MAX_GROUP_MEMBERS) {
          skipped.push(id);
          continue;
        }
        if (addMember(ctx, chat.id, target.id, "member")) {
          added++;
          addSystemMessage(ctx, chat.id, userId, { event: "member_added", target: target.id });
        }
      }
      if (added > 0) announceChat(ctx, chat.id, true);
      return { skipped };
    },
  );

  app.delete("/api/chats/:id/members/:userId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const params = req.params as { id: string; userId: string };
    const { chat, member } = requireMember(ctx, params.id, userId);
    if (chat.kind !== "group") throw badRequest("Only a group has members to remove.", "not_group");
    const target = findMember(ctx, chat.id, params.userId);
    if (!target) throw notFound("That person is not in this group.", "member_not_found");
    if (params.userId !== userId) {
      requireAdmin(member, "Only the group's admins can remove members.");
      if (target.role === "owner") throw forbidden("The group's owner cannot be removed.", "owner");
      if (target.role === "admin" && member.role !== "owner") throw forbidden("Only the owner can remove an admin.", "not_owner");
    }
    const removed = params.userId !== userId;
    const event = removed ? { event: "member_removed", target: params.userId } : { event: "member_left" };
    addSystemMessage(ctx, chat.id, userId, event);
    removeMember(ctx, chat.id, params.userId);
    // Someone who was removed has seen the invite link; a new one keeps them from coming back by it.
    if (removed && chat.invite_code) ctx.db.run("UPDATE chats SET invite_code = ? WHERE id = ?", newCode(), chat.id);
    announceChat(ctx, chat.id, true, [params.userId]);
    return reply.status(204).send();
  });

  app.patch(
    "/api/chats/:id/members/:userId",
    { schema: body({ role: { type: "string", enum: ["admin", "member"] } }, ["role"]) },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const params = req.params as { id: string; userId: string };
      const { chat, member } = requireMember(ctx, params.id, userId);
      if (chat.kind !== "group") throw badRequest("Only a group has admins.", "not_group");
      requireAdmin(member, "Only the group's admins can change roles.");
      const target = findMember(ctx, chat.id, params.userId);
      if (!target) throw notFound("That person is not in this group.", "member_not_found");
      if (target.role === "owner") throw forbidden("The owner's role cannot be changed.", "owner");
      // Only the owner may remove an admin, so only the owner may take an admin's role away:
      // otherwise an admin could demote another admin and then remove them. Admins may step down.
      if (target.role === "admin" && member.role !== "owner" && params.userId !== userId) {
        throw forbidden("Only the owner can change an admin's role.", "not_owner");
      }
      const role = (req.body as { role: string }).role;
      if (target.role !== role) {
        ctx.db.run("UPDATE members SET role = ? WHERE chat_id = ? AND user_id = ?", role, chat.id, params.userId);
        addSystemMessage(ctx, chat.id, userId, { event: "role_changed", target: params.userId, role });
        announceChat(ctx, chat.id, false);
      }
      return reply.status(204).send();
    },
  );

  app.post("/api/chats/:id/invite", async (req) => {
    const { userId } = requireAuth(req);
    const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
    if (chat.kind !== "group") throw badRequest("Only a group has an invite link.", "not_group");
    requireAdmin(member, "Only the group's admins can share an invite link.");
    const code = chat.invite_code ?? newCode();
    if (!chat.invite_code) ctx.db.run("UPDATE chats SET invite_code = ? WHERE id = ?", code, chat.id);
    return { code };
  });

  app.delete("/api/chats/:id/invite", async (req, reply) => {
    const { userId } = requireAuth(req);
    const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
    requireAdmin(member, "Only the group's admins can turn off the invite link.");
    ctx.db.run("UPDATE chats SET invite_code = NULL WHERE id = ?", chat.id);
    return reply.status(204).send();
  });

  const byInvite = (code: string): ChatRow => {
    if (!/^[A-Za-z0-9_-]{1,128}$/.test(code)) throw notFound("This invite link has expired or does not exist.", "invite_not_found");
    const chat = ctx.db.one<ChatRow>("SELECT * FROM chats WHERE invite_code = ? AND kind = 'group'", code);
    if (!chat) throw notFound("This invite link has expired or does not exist.", "invite_not_found");
    return chat;
  };

  app.get("/api/invites/:code", async (req) => {
    const { userId } = requireAuth(req);
    const code = (req.params as { code: string }).code;
    const chat = byInvite(code);
    return {
      chat_id: chat.id,
      kind: chat.kind,
      title: chat.title,
      about: chat.about,
      // Someone who is not in the group yet loads its photo with the invite, while the invite works.
      avatar_url: chat.photo_version ? `${ctx.config.publicOrigin}/media/chats/${chat.id}/${chat.photo_version}?invite=${encodeURIComponent(code)}` : null,
      member_count: memberIds(ctx, chat.id).length,
      member: !!findMember(ctx, chat.id, userId),
    };
  });

  app.post("/api/invites/:code/join", async (req) => {
    const { userId } = requireAuth(req);
    const chat = byInvite((req.params as { code: string }).code);
    if (!findMember(ctx, chat.id, userId)) {
      if (memberIds(ctx, chat.id).length >= MAX_GROUP_MEMBERS) throw forbidden("This group is full.", "group_full");
      addMember(ctx, chat.id, userId, "member");
      addSystemMessage(ctx, chat.id, userId, { event: "member_joined" });
      announceChat(ctx, chat.id, true);
    }
    return chatFor(ctx, chat.id, userId);
  });

  app.put("/api/chats/:id/photo", photoSchema, async (req, reply) => {
    const { userId } = requireAuth(req);
    const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
    if (chat.kind !== "group" && chat.kind !== "channel") throw badRequest("Only a group or a channel has a photo.", "not_group");
    if (chat.kind === "channel") requireChannelAdmin(ctx, chat, member, userId);
    else requireAdmin(member, "Only the group's admins can change its photo.");
    const { bytes, type } = decodePhoto((req.body as { photo: string }).photo);
    ctx.db.tx(() => {
      ctx.db.run("INSERT OR REPLACE INTO chat_photos (chat_id, photo, type) VALUES (?, ?, ?)", chat.id, bytes, type);
      ctx.db.run("UPDATE chats SET photo_version = photo_version + 1 WHERE id = ?", chat.id);
    });
    addSystemMessage(ctx, chat.id, userId, { event: "photo" });
    announceChat(ctx, chat.id, false);
    return reply.status(204).send();
  });

  app.delete("/api/chats/:id/photo", async (req, reply) => {
    const { userId } = requireAuth(req);
    const { chat, member } = requireMember(ctx, (req.params as { id: string }).id, userId);
    if (chat.kind !== "group" && chat.kind !== "channel") throw badRequest("Only a group or a channel has a photo.", "not_group");
    if (chat.kind === "channel") requireChannelAdmin(ctx, chat, member, userId);
    else requireAdmin(member, "Only the group's admins can change its photo.");
    ctx.db.tx(() => {
      ctx.db.run("DELETE FROM chat_photos WHERE chat_id = ?", chat.id);
      ctx.db.run("UPDATE chats SET photo_version = 0 WHERE id = ?", chat.id);
    });
    announceChat(ctx, chat.id, false);
    return reply.status(204).send();
  });

  app.get("/media/chats/:id/:version", async (req, reply) => {
    const auth = authenticate(ctx, req);
    const { id, version } = req.params as { id: string; version: string };
    const row = UUID_RE.test(id)
      ? ctx.db.one<{ photo: Buffer | null; photo_type: string; photo_version: number }>(
          "SELECT p.photo, p.type AS photo_type, c.photo_version FROM chats c LEFT JOIN chat_photos p ON p.chat_id = c.id WHERE c.id = ?",
          id,
        )
      : undefined;
    const invite = (req.query as { invite?: unknown }).invite;
    const invited = () => typeof invite === "string" && /^[A-Za-z0-9_-]{1,128}$/.test(invite) && !!ctx.db.one("SELECT 1 AS ok FROM chats WHERE id = ? AND invite_code = ? AND kind = 'group'", id, invite);
    if (!auth || !row?.photo || String(row.photo_version) !== version || !(findMember(ctx, id, auth.userId) || invited())) {
      throw notFound("There is no such picture.");
    }
    return reply.header("Content-Type", row.photo_type).header("Cache-Control", "private, max-age=31536000, immutable").send(row.photo);
  });

  app.post("/api/chats/:id/delivered", { schema: body({ seq }, ["seq"]) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
    advanceMarks(ctx, chat.id, userId, { delivered: (req.body as { seq: number }).seq });
    return reply.status(204).send();
  });

  app.post(
    "/api/delivered",
    {
      schema: body(
        { acks: { type: "array", maxItems: 500, items: { type: "object", additionalProperties: false, required: ["chat_id", "seq"], properties: { chat_id: uuid, seq } } } },
        ["acks"],
      ),
    },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      // Acknowledgements for chats the user has left meanwhile are skipped, not refused, so one
      // stale entry does not make the client retry the whole batch forever.
      for (const ack of (req.body as { acks: { chat_id: string; seq: number }[] }).acks) {
        if (findMember(ctx, ack.chat_id, userId)) advanceMarks(ctx, ack.chat_id, userId, { delivered: ack.seq });
      }
      return reply.status(204).send();
    },
  );
}
