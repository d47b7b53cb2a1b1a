import type { Ctx } from "../context.ts";
import { forbidden, notFound } from "../http/errors.ts";
import { nowIso } from "../lib/time.ts";
import { insertMessage, messageRecord, SHOWN_SQL, type MessageRecord, type MessageRow } from "./messages.ts";
import { channelExtras } from "./spaces.ts";
import { findUser, privacyOf, userRecord, type UserRow } from "./users.ts";

export interface ChatRow {
  id: string;
  kind: string;
  title: string;
  about: string;
  photo_version: number;
  direct_key: string | null;
  created_by: string | null;
  created_at: string;
  last_seq: number;
  disappear_after: number;
  only_admins_post: number;
  assistant_allowed: number;
  invite_code: string | null;
  /** Channels: the space the channel belongs to. */
  space_id: string | null;
  private: number;
  auto_join: number;
  share_code: string | null;
}

export interface MemberRow {
  chat_id: string;
  user_id: string;
  role: string;
  read_seq: number;
  delivered_seq: number;
  joined_at: string;
  pinned: number;
  archived: number;
  starred: number;
  muted_until: string | null;
  mentions_only: number;
  marked_unread: number;
  follow_space: number;
  cleared_seq: number;
  removed: number;
  /** The member deleted this one-to-one chat from their list; a new message brings it back. */
  hidden: number;
  message_tone: string | null;
  ringtone: string | null;
}

export const CHAT_COLUMNS =
  "id, kind, title, about, photo_version, direct_key, created_by, created_at, last_seq, disappear_after, only_admins_post, assistant_allowed, invite_code, space_id, private, auto_join, share_code";

/** A list shows at most this many members of a large chat; the chat itself lists all of them. */
export const LIST_MEMBERS = 50;

export const NOT_IN_CHAT = "This chat does not exist, or you are not in it.";

export function findChat(ctx: Ctx, chatId: string): ChatRow | undefined {
  return ctx.db.one<ChatRow>(`SELECT ${CHAT_COLUMNS} FROM chats WHERE id = ?`, chatId);
}

/** A chat's record without its message counter, which every new message moves. */
export type ChatSettings = Omit<ChatRow, "last_seq">;

/**
 * A chat's settings as sending needs them, kept in memory: every write to the chat but to its
 * message counter empties the cache, so a change of settings applies to the next message.
 */
export function chatSettings(ctx: Ctx, chatId: string): ChatSettings | undefined {
  return ctx.db
    .cache<string, ChatSettings>("chat settings", [{ table: "chats", except: ["last_seq", "last_message_id", "last_message_at"] }])
    .get(chatId, () => {
      const row = ctx.db.one<ChatRow>(`SELECT ${CHAT_COLUMNS} FROM chats WHERE id = ?`, chatId);
      if (!row) return undefined;
      const { last_seq: _moving, ...settings } = row;
      return Object.freeze(settings);
    });
}

export function findMember(ctx: Ctx, chatId: string, userId: string): MemberRow | undefined {
  return ctx.db.one<MemberRow>("SELECT * FROM members WHERE chat_id = ? AND user_id = ? AND removed = 0", chatId, userId);
}

/** What a membership grants: the role, and from where on the member sees the chat. */
export type Membership = Pick<MemberRow, "chat_id" | "user_id" | "role" | "cleared_seq">;

/**
 * A current membership, kept in memory for the checks of every message sent: joining, leaving,
 * removal, a change of role or a cleared history empties the cache, so the next request is
 * judged by the new state.
 */
export function membership(ctx: Ctx, chatId: string, userId: string): Membership | undefined {
  return ctx.db
    .cache<string, Membership>("memberships", [{ table: "members", columns: ["role", "cleared_seq", "removed", "chat_id", "user_id"] }])
    .get(`${chatId} ${userId}`, () =>
      ctx.db.one<Membership>("SELECT chat_id, user_id, role, cleared_seq FROM members WHERE chat_id = ? AND user_id = ? AND removed = 0", chatId, userId),
    );
}

/** The chat and the caller's membership; a chat the caller is not in does not exist for them. */
export function requireMember(ctx: Ctx, chatId: string, userId: string): { chat: ChatRow; member: MemberRow } {
  const chat = findChat(ctx, chatId);
  const member = chat ? findMember(ctx, chatId, userId) : undefined;
  if (!chat || !member) throw notFound(NOT_IN_CHAT, "chat_not_found");
  return { chat, member };
}

export const isAdmin = (member: Pick<MemberRow, "role">) => member.role === "owner" || member.role === "admin";

export function requireAdmin(member: MemberRow, detail = "Only the group's admins can do that."): void {
  if (!isAdmin(member)) throw forbidden(detail, "not_admin");
}

/** The chat's current members. The list is kept in memory until someone joins or leaves. */
export function memberIds(ctx: Ctx, chatId: string): string[] {
  const ids = ctx.db
    .cache<string, readonly string[]>("member ids", [{ table: "members", columns: ["removed", "chat_id", "user_id"] }])
    .get(chatId, () => Object.freeze(ctx.db.column<string>("SELECT user_id FROM members WHERE chat_id = ? AND removed = 0", chatId)))!;
  // Callers may sort or extend what they get.
  return ids.slice();
}

export function photoUrl(ctx: Ctx, chat: Pick<ChatRow, "id" | "photo_version">): string | null {
  return chat.photo_version ? `${ctx.config.publicOrigin}/media/chats/${chat.id}/${chat.photo_version}` : null;
}

/** Whether `viewer` may see the read marks of `member`: both must share read receipts. */
function readVisible(viewer: UserRow | undefined, member: UserRow | undefined): boolean {
  if (!viewer || !member) return true;
  return privacyOf(viewer).read_receipts && privacyOf(member).read_receipts;
}

export function visibleReadSeq(ctx: Ctx, viewerId: string, memberId: string, readSeq: number): number {
  if (viewerId === memberId) return readSeq;
  return readVisible(findUser(ctx, viewerId), findUser(ctx, memberId)) ? readSeq : 0;
}

/** The newest record the viewer's timeline shows: outside threads, after a clear, not hidden. */
export function lastMessageFor(ctx: Ctx, chatId: string, viewerId: string, clearedSeq: number): MessageRow | undefined {
  return ctx.db.one<MessageRow>(
    `SELECT * FROM messages m WHERE m.chat_id = ? AND m.thread_root IS NULL AND m.kind IN ${SHOWN_SQL} AND m.seq > ?
       AND (m.expires_at IS NULL OR m.expires_at > ?)
       AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.user_id = ? AND h.message_id = m.id)
     ORDER BY m.seq DESC LIMIT 1`,
    chatId,
    clearedSeq,
    nowIso(),
    viewerId,
  );
}

export function unreadFor(ctx: Ctx, chatId: string, viewerId: string, from: number): { unread: number; mentioned: boolean } {
  const unread = ctx.db.one<{ n: number }>(
    `SELECT COUNT(*) AS n FROM messages m WHERE m.chat_id = ? AND m.seq > ? AND m.kind = 'message'
       AND m.thread_root IS NULL AND m.deleted = 0 AND m.silent = 0 AND (m.sender_id IS NULL OR m.sender_id != ?)
       AND (m.expires_at IS NULL OR m.expires_at > ?)
       AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.user_id = ? AND h.message_id = m.id)`,
    chatId,
    from,
    viewerId,
    nowIso(),
    viewerId,
  )!.n;
  const mentioned = unread > 0 && !!ctx.db.one("SELECT 1 FROM mentions WHERE chat_id = ? AND user_id = ? AND seq > ?", chatId, viewerId, from);
  return { unread, mentioned };
}

/** The member columns a chat record's member entries show. */
const ENTRY_COLUMNS = ["user_id", "role", "read_seq", "delivered_seq"] as const;

/**
 * People already read for one viewer while building one answer, by user id (null: no such user).
 * A chat list names the same people in many chats, channels above all, and each record of a
 * person costs several reads (privacy, contacts, blocks); an answer reads each person once.
 */
export type PeopleSeen = Map<string, { row: UserRow; record: ReturnType<typeof userRecord> } | null>;

/**
 * The chat as one member sees it. With `memberLimit` the record carries only the first members
 * (and the viewer) of a larger chat, with the full count in `member_count`: a client fetches the
 * chat itself before it encrypts for its members. Records built for one answer share `seen`.
 */
export function chatRecord(ctx: Ctx, chat: ChatRow, viewerId: string, member: MemberRow, memberLimit?: number, seen: PeopleSeen = new Map()) {
  const count = ctx.db.one<{ n: number }>("SELECT COUNT(*) AS n FROM members WHERE chat_id = ? AND removed = 0", chat.id)!.n;
  // Only what the entries show is read: a list of many chats reads thousands of member rows.
  let members: Pick<MemberRow, (typeof ENTRY_COLUMNS)[number]>[];
  if (memberLimit !== undefined && count > memberLimit) {
    members = ctx.db.all(`SELECT ${ENTRY_COLUMNS.join(", ")} FROM members WHERE chat_id = ? AND removed = 0 ORDER BY joined_at, user_id LIMIT ?`, chat.id, memberLimit);
    if (!members.some((m) => m.user_id === viewerId)) members.push(member);
  } else {
    members = ctx.db.all(`SELECT ${ENTRY_COLUMNS.join(", ")} FROM members WHERE chat_id = ? AND removed = 0 ORDER BY joined_at, user_id`, chat.id);
  }
  const viewer = findUser(ctx, viewerId);
  const person = (id: string) => {
    if (!seen.has(id)) {
      const row = findUser(ctx, id);
      seen.set(id, row ? { row, record: userRecord(ctx, row, viewerId) } : null);
    }
    return seen.get(id)!;
  };
  const entries = members.flatMap((m) => {
    const found = person(m.user_id);
    if (!found) return [];
    return [
      {
        user: found.record,
        role: m.role,
        read_seq: m.user_id === viewerId || readVisible(viewer, found.row) ? m.read_seq : 0,
        delivered_seq: m.delivered_seq,
      },
    ];
  });
  const last = lastMessageFor(ctx, chat.id, viewerId, member.cleared_seq);
  const { unread, mentioned } = unreadFor(ctx, chat.id, viewerId, Math.max(member.read_seq, member.cleared_seq));
  let title = chat.title;
  if (chat.kind === "direct") {
    const other = entries.find((e) => e.user.id !== viewerId);
    title = other?.user.display_name ?? "";
  }
  const admin = isAdmin(member);
  const record = {
    id: chat.id,
    kind: chat.kind,
    title,
    about: chat.about,
    avatar_url: photoUrl(ctx, chat),
    members: entries,
    member_count: Math.max(count, entries.length),
    role: member.role,
    last_seq: chat.last_seq,
    last_message: last ? messageRecord(last) : null,
    last_message_at: last?.created_at ?? chat.created_at,
    read_seq: member.read_seq,
    unread,
    mentioned,
    marked_unread: !!member.marked_unread,
    pinned: !!member.pinned,
    archived: !!member.archived,
    starred: !!member.starred,
    muted_until: member.muted_until,
    mentions_only: !!member.mentions_only,
    ...(member.message_tone ? { message_tone: member.message_tone } : {}),
    ...(member.ringtone ? { ringtone: member.ringtone } : {}),
    cleared_seq: member.cleared_seq,
    disappear_after: chat.disappear_after,
    only_admins_post: !!chat.only_admins_post,
    assistant_allowed: !!chat.assistant_allowed,
    can_add: chat.kind === "group" && admin,
    ...(admin && chat.invite_code ? { invite_code: chat.invite_code } : {}),
    // Who opened the chat: a direct chat someone unknown started asks the other person about them.
    created_by: chat.created_by,
    created_at: chat.created_at,
  };
  return chat.kind === "channel" ? { ...record, ...channelExtras(ctx, chat, viewerId, member) } : record;
}

export function chatFor(ctx: Ctx, chatId: string, viewerId: string) {
  const { chat, member } = requireMember(ctx, chatId, viewerId);
  return chatRecord(ctx, chat, viewerId, member);
}

/** Tells every member (and anyone just removed) to refetch the chat. */
export function announceChat(ctx: Ctx, chatId: string, membersChanged: boolean, alsoTell: string[] = []): void {
  const payload = membersChanged ? { chat_id: chatId, members: true } : { chat_id: chatId };
  ctx.bus.toUsers([...memberIds(ctx, chatId), ...alsoTell], "chat.updated", payload);
}

/** Tells every member's devices of a new record, except members it is withheld from. */
/** Tells the chat's members about a new record; answers the members, so a caller need not read them again. */
export function emitMessage(ctx: Ctx, row: MessageRow, record: MessageRecord = messageRecord(row), except: string[] = []): string[] {
  const members = memberIds(ctx, row.chat_id);
  ctx.bus.toUsers(members.filter((id) => !except.includes(id)), "message.new", record);
  return members;
}

export function addSystemMessage(ctx: Ctx, chatId: string, actorId: string | null, system: Record<string, unknown>): MessageRow {
  const chat = findChat(ctx, chatId)!;
  const row = insertMessage(ctx, {
    chatId,
    senderId: actorId,
    kind: "system",
    system: { actor: actorId, ...system },
    disappearAfter: chat.disappear_after,
  });
  emitMessage(ctx, row);
  return row;
}

export function createChat(ctx: Ctx, fields: { kind: string; title?: string; about?: string; createdBy: string; directKey?: string | null }): ChatRow {
  const id = crypto.randomUUID();
  const now = nowIso();
  ctx.db.run(
    "INSERT INTO chats (id, kind, title, about, direct_key, created_by, created_at, last_message_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    id,
    fields.kind,
    fields.title ?? "",
    fields.about ?? "",
    fields.directKey ?? null,
    fields.createdBy,
    now,
    now,
  );
  return findChat(ctx, id)!;
}

/**
 * Adds a member, or brings back one who had left; answers false when already a member. A member
 * sees the chat from the moment they join: earlier messages were encrypted for the members of
 * that time, so they could only show as unreadable placeholders.
 */
export function addMember(ctx: Ctx, chatId: string, userId: string, role: string): boolean {
  const existing = ctx.db.one<MemberRow>("SELECT * FROM members WHERE chat_id = ? AND user_id = ?", chatId, userId);
  if (existing && !existing.removed) return false;
  const chat = findChat(ctx, chatId)!;
  if (existing) {
    ctx.db.run(
      "UPDATE members SET removed = 0, role = ?, joined_at = ?, read_seq = ?, delivered_seq = ?, cleared_seq = ? WHERE chat_id = ? AND user_id = ?",
      role,
      nowIso(),
      chat.last_seq,
      chat.last_seq,
      chat.last_seq,
      chatId,
      userId,
    );
  } else {
    ctx.db.run(
      "INSERT INTO members (chat_id, user_id, role, joined_at, read_seq, delivered_seq, cleared_seq) VALUES (?, ?, ?, ?, ?, ?, ?)",
      chatId,
      userId,
      role,
      nowIso(),
      chat.last_seq,
      chat.last_seq,
      chat.last_seq,
    );
  }
  return true;
}

/** Removes a member; when the owner goes, the longest-standing admin (or member) takes over. */
export function removeMember(ctx: Ctx, chatId: string, userId: string): void {
  const member = findMember(ctx, chatId, userId);
  if (!member) return;
  ctx.db.run("UPDATE members SET removed = 1, pinned = 0, starred = 0 WHERE chat_id = ? AND user_id = ?", chatId, userId);
  if (member.role === "owner") {
    const heir = ctx.db.one<{ user_id: string }>(
      `SELECT user_id FROM members WHERE chat_id = ? AND removed = 0
       ORDER BY CASE role WHEN 'admin' THEN 0 ELSE 1 END, joined_at, user_id LIMIT 1`,
      chatId,
    );
    if (heir) ctx.db.run("UPDATE members SET role = 'owner' WHERE chat_id = ? AND user_id = ?", chatId, heir.user_id);
  }
}

export const directKey = (a: string, b: string) => [a, b].sort().join(":");
