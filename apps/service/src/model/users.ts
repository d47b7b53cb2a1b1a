import type { Ctx } from "../context.ts";
import { isPast } from "../lib/time.ts";

export interface UserRow {
  id: string;
  email: string | null;
  email_verified: number;
  password_hash: string | null;
  phone: string | null;
  display_name: string;
  about: string;
  handle: string | null;
  avatar_version: number;
  status_emoji: string | null;
  status_text: string | null;
  status_until: string | null;
  quiet_hours: string | null;
  privacy: string;
  keep_archived: number;
  calls_seen_at: string | null;
  pin_hash: string | null;
  pin_failures: number;
  pin_locked_until: string | null;
  recovery_email: string | null;
  totp_secret: string | null;
  totp_pending: string | null;
  totp_last_step: number;
  login_failures: number;
  login_locked_until: string | null;
  merged_into: string | null;
  last_seen_at: string | null;
  deleted: number;
  created_at: string;
}

export type Visibility = "everyone" | "contacts" | "nobody";

export interface Privacy {
  last_seen_visibility: Visibility;
  photo_visibility: Visibility;
  about_visibility: Visibility;
  groups_add: Visibility;
  findable_by_phone: Visibility;
  phone_visibility: Visibility;
  read_receipts: boolean;
  /** Calls from people outside the user's contacts do not ring; the calls code reads it through `callerSilenced`. */
  silence_unknown_callers: boolean;
}

export const DEFAULT_PRIVACY: Privacy = {
  last_seen_visibility: "everyone",
  photo_visibility: "everyone",
  about_visibility: "everyone",
  groups_add: "everyone",
  findable_by_phone: "everyone",
  phone_visibility: "contacts",
  read_receipts: true,
  silence_unknown_callers: false,
};

/** Whether a call from `callerId` should reach `callee` silenced rather than ringing. */
export function callerSilenced(ctx: Ctx, callee: UserRow, callerId: string): boolean {
  return privacyOf(callee).silence_unknown_callers && !isContact(ctx, callee.id, callerId);
}

const USER_COLUMNS = "*";

export function findUser(ctx: Ctx, id: string): UserRow | undefined {
  return ctx.db.one<UserRow>(`SELECT ${USER_COLUMNS} FROM users WHERE id = ?`, id);
}

/** Follows account merges, so an old id still finds the account it continues under. */
export function findCurrentUser(ctx: Ctx, id: string): UserRow | undefined {
  let row = findUser(ctx, id);
  for (let hops = 0; row?.merged_into && hops < 8; hops++) row = findUser(ctx, row.merged_into);
  return row && !row.merged_into ? row : undefined;
}

export function privacyOf(row: Pick<UserRow, "privacy">): Privacy {
  try {
    return { ...DEFAULT_PRIVACY, ...(JSON.parse(row.privacy) as Partial<Privacy>) };
  } catch {
    return { ...DEFAULT_PRIVACY };
  }
}

export function isContact(ctx: Ctx, ownerId: string, otherId: string): boolean {
  return !!ctx.db.one("SELECT 1 FROM contacts WHERE user_id = ? AND contact_id = ?", ownerId, otherId);
}

export function hasBlocked(ctx: Ctx, userId: string, otherId: string): boolean {
  return !!ctx.db.one("SELECT 1 FROM blocks WHERE user_id = ? AND blocked_id = ?", userId, otherId);
}

/** Whether `viewer` may see what `owner` shows to the given audience. */
export function allows(ctx: Ctx, owner: UserRow, viewerId: string, visibility: Visibility): boolean {
  if (owner.id === viewerId) return true;
  if (visibility === "everyone") return true;
  if (visibility === "nobody") return false;
  return isContact(ctx, owner.id, viewerId);
}

/** Whether `viewerId` may see when `owner` is online or was last seen. */
export function presenceVisible(ctx: Ctx, owner: UserRow, viewerId: string): boolean {
  if (owner.id === viewerId) return true;
  if (hasBlocked(ctx, owner.id, viewerId)) return false;
  return allows(ctx, owner, viewerId, privacyOf(owner).last_seen_visibility);
}

export function avatarUrl(ctx: Ctx, row: Pick<UserRow, "id" | "avatar_version">): string | null {
  if (!row.avatar_version) return null;
  return `${ctx.config.publicOrigin}/media/avatars/${row.id}/${row.avatar_version}`;
}

function statusFields(row: UserRow) {
  const expired = isPast(row.status_until);
  return {
    status_emoji: expired ? null : row.status_emoji,
    status_text: expired ? null : row.status_text,
    status_until: expired ? null : row.status_until,
  };
}

export const DELETED_NAME = "Deleted account";

/** The public record of a user as `viewerId` may see it. */
export function userRecord(ctx: Ctx, row: UserRow, viewerId: string) {
  if (row.deleted) {
    return {
      id: row.id,
      display_name: DELETED_NAME,
      avatar_url: null,
      about: "",
      handle: null,
      phone: null,
      status_emoji: null,
      status_text: null,
      status_until: null,
      is_contact: false,
      is_blocked: hasBlocked(ctx, viewerId, row.id),
      deleted: true,
    };
  }
  const privacy = privacyOf(row);
  const record = {
    id: row.id,
    display_name: row.display_name,
    avatar_url: allows(ctx, row, viewerId, privacy.photo_visibility) ? avatarUrl(ctx, row) : null,
    about: allows(ctx, row, viewerId, privacy.about_visibility) ? row.about : "",
    handle: row.handle,
    phone: allows(ctx, row, viewerId, privacy.phone_visibility) ? row.phone : null,
    ...statusFields(row),
  };
  if (viewerId === row.id) return record;
  return { ...record, is_contact: isContact(ctx, viewerId, row.id), is_blocked: hasBlocked(ctx, viewerId, row.id) };
}

export function meRecord(ctx: Ctx, row: UserRow) {
  const merged = ctx.db.all<{ id: string }>("SELECT id FROM users WHERE merged_into = ? ORDER BY created_at", row.id);
  let quietHours: unknown = null;
  if (row.quiet_hours) {
    try {
      quietHours = JSON.parse(row.quiet_hours);
    } catch {
      quietHours = null;
    }
  }
  return {
    ...userRecord(ctx, row, row.id),
    email: row.email,
    merged_ids: merged.map((m) => m.id),
    quiet_hours: quietHours,
    calls_seen_at: row.calls_seen_at,
    keep_archived: !!row.keep_archived,
    mfa_enabled: !!row.totp_secret,
  };
}

/** Users who share any chat with `userId` (including the user), for profile and device notices. */
export function peersOf(ctx: Ctx, userId: string): string[] {
  const rows = ctx.db.all<{ user_id: string }>(
    `SELECT DISTINCT m2.user_id FROM members m1 JOIN members m2 ON m2.chat_id = m1.chat_id
     WHERE m1.user_id = ? AND m1.removed = 0 AND m2.removed = 0`,
    userId,
  );
  const ids = new Set(rows.map((r) => r.user_id));
  ids.add(userId);
  return [...ids];
}

/** Users who share a direct chat with `userId`: the audience of presence notices. */
export function directPeersOf(ctx: Ctx, userId: string): string[] {
  return ctx.db
    .all<{ user_id: string }>(
      `SELECT DISTINCT m2.user_id FROM members m1
       JOIN chats c ON c.id = m1.chat_id AND c.kind = 'direct'
       JOIN members m2 ON m2.chat_id = m1.chat_id AND m2.user_id != m1.user_id
       WHERE m1.user_id = ? AND m1.removed = 0 AND m2.removed = 0`,
      userId,
    )
    .map((r) => r.user_id);
}

/** Makes a unique username from a wish (an email's local part or a name). */
export function uniqueHandle(ctx: Ctx, wish: string): string {
  let base = wish.toLowerCase().replace(/[^a-z0-9_]+/g, "_").replace(/^_+|_+$/g, "").slice(0, 24);
  if (base.length < 3) base = `user_${base}`.replace(/_+$/, "");
  if (base.length < 3) base = "user";
  let candidate = base;
  for (let i = 0; ctx.db.one("SELECT 1 FROM users WHERE handle = ?", candidate); i++) {
    candidate = `${base}_${Math.floor(Math.random() * 10 ** (3 + Math.min(i, 4)))}`;
  }
  return candidate;
}
