import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { DEV_CODE } from "../config.ts";
import { authenticate, requireAuth, type Auth } from "../http/auth.ts";
import { ApiError, badRequest, conflict, forbidden, notFound } from "../http/errors.ts";
import { accountKey, ClientCount, guess } from "../http/guesses.ts";
import { body, bool, queryText, text } from "../http/validation.ts";
import { NAME_REFUSED, normaliseName } from "../lib/names.ts";
import { hashPassword, verifyPassword } from "../lib/secrets.ts";
import { isIsoTime, isPast } from "../lib/time.ts";
import { matchTotp, newTotpSecret } from "../lib/totp.ts";
import { CODE_RE, E164, EMAIL_RE, PIN_RE, checkPhoneCode, checkPin, emailKey, pinKey, sendPhoneCode } from "../model/accounts.ts";
import { clearAttempts } from "../model/limits.ts";
import { revokeSession } from "../model/devices.ts";
import { deleteAccount, mergeAccounts } from "../model/merge.ts";
import { findTicket, issueTicket, useTicket } from "../model/tickets.ts";
import { allows, findUser, meRecord, peersOf, privacyOf, type UserRow } from "../model/users.ts";

const HANDLE_RE = /^[a-z0-9_]{3,32}$/;
const visibility = { type: "string", enum: ["everyone", "contacts", "nobody"] } as const;
const PHOTO_BODY_LIMIT = 6 * 1024 * 1024;
const PHOTO_MAX_BYTES = 3 * 1024 * 1024;

export function pictureType(bytes: Buffer): string | null {
  if (bytes.length > 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "image/jpeg";
  if (bytes.length > 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return "image/png";
  if (bytes.length > 12 && bytes.toString("latin1", 0, 4) === "RIFF" && bytes.toString("latin1", 8, 12) === "WEBP") return "image/webp";
  return null;
}

/** Reads a Base64 picture from a request; only JPEG, PNG and WebP pictures up to 3 MiB are kept. */
export function decodePhoto(photo: string): { bytes: Buffer; type: string } {
  const clean = photo.replace(/\s+/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length === 0) throw badRequest("The photo is not valid Base64.", "invalid_photo");
  const bytes = Buffer.from(clean, "base64");
  if (bytes.length > PHOTO_MAX_BYTES) throw badRequest("The photo is too large. Use a picture under 3 MB.", "photo_too_large");
  const type = pictureType(bytes);
  if (!type) throw badRequest("The photo must be a JPEG, PNG or WebP picture.", "invalid_photo");
  return { bytes, type };
}

export const photoSchema = { bodyLimit: PHOTO_BODY_LIMIT, schema: body({ photo: text(PHOTO_BODY_LIMIT, 1) }, ["photo"]) };

function me(ctx: Ctx, userId: string): UserRow {
  const row = findUser(ctx, userId);
  if (!row) throw notFound("This account no longer exists.");
  return row;
}

/** Tells the user's other devices and everyone who shares a chat with them that the profile changed. */
export function announceProfile(ctx: Ctx, userId: string): void {
  ctx.bus.toUsers([userId], "me.updated", {});
  ctx.bus.toUsers(peersOf(ctx, userId).filter((id) => id !== userId), "user.updated", { user_id: userId });
}

/** How long after signing in, or entering the password again, a session may take sensitive actions. */
export const FRESH_SIGN_IN_MS = 10 * 60_000;

/**
 * Refuses an action that could lock the owner out or lower the account's protection (turning off
 * authenticator codes, setting or removing the PIN or the phone number it guards, deleting the
 * account) unless this session
 * signed in, or entered the password again, within the last ten minutes: a session token alone,
 * taken from a device left open, must not be enough.
 */
export function requireFreshSignIn(ctx: Ctx, auth: Auth, row: UserRow): void {
  const session = ctx.db.one<{ created_at: string; reauth_at: string | null }>("SELECT created_at, reauth_at FROM sessions WHERE id = ?", auth.sessionId);
  const last = Math.max(session ? Date.parse(session.created_at) : 0, session?.reauth_at ? Date.parse(session.reauth_at) : 0);
  if (Date.now() - last <= FRESH_SIGN_IN_MS) return;
  throw forbidden(
    row.password_hash
      ? "For your security, enter your password again first."
      : "For your security, sign in again, then try this within 10 minutes.",
    "reauth_required",
  );
}

function phoneSettings(row: UserRow) {
  return { phone: row.phone, pin_enabled: !!row.pin_hash, recovery_email_set: !!row.recovery_email };
}

function isTimeZone(tz: string): boolean {
  try {
    new Intl.DateTimeFormat("en", { timeZone: tz });
    return true;
  } catch {
    return false;
  }
}

export function registerMeRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/me", async (req) => meRecord(ctx, me(ctx, requireAuth(req).userId)));

  app.patch(
    "/api/me",
    { schema: body({ display_name: text(200), about: text(1000), handle: text(200) }) },
    async (req) => {
      const { userId } = requireAuth(req);
      const b = req.body as { display_name?: string; about?: string; handle?: string };
      const row = me(ctx, userId);
      const name = b.display_name === undefined ? undefined : normaliseName(b.display_name);
      if (name === null) throw badRequest(NAME_REFUSED, "invalid_name");
      const about = b.about?.trim();
      const handle = b.handle?.trim().toLowerCase();
      if (name !== undefined && (name.length === 0 || [...name].length > 80)) throw badRequest("Use 1 to 80 characters for your name.", "invalid_name");
      if (about !== undefined && about.length > 140) throw badRequest("Use at most 140 characters for your about line.", "invalid_about");
      if (handle !== undefined && handle !== row.handle) {
        if (!HANDLE_RE.test(handle)) throw new ApiError(422, "Use 3 to 32 lowercase letters, numbers or underscores for your username.", "invalid_handle");
        if (ctx.db.one("SELECT 1 FROM users WHERE handle = ? AND id != ?", handle, userId)) throw conflict("That username is taken. Try another one.", "handle_taken");
      }
      ctx.db.run(
        "UPDATE users SET display_name = ?, about = ?, handle = ? WHERE id = ?",
        name ?? row.display_name,
        about ?? row.about,
        handle ?? row.handle,
        userId,
      );
      announceProfile(ctx, userId);
      return meRecord(ctx, me(ctx, userId));
    },
  );

  app.delete("/api/me", async (req, reply) => {
    const auth = requireAuth(req);
    const { userId } = auth;
    // The desktop host never sends a DELETE body, so the confirmation may come in the query; when
    // it is given it has to be the right word.
    const confirm = queryText(req.query as Record<string, unknown>, "confirm", 20);
    if (confirm !== undefined && confirm !== "DELETE") throw badRequest('Type DELETE to confirm.', "confirm_required");
    requireFreshSignIn(ctx, auth, me(ctx, userId));
    deleteAccount(ctx, userId);
    return reply.status(204).send();
  });

  // Entering the password again, for the actions that need a fresh sign-in. Wrong passwords count
  // against the sign-in address like wrong passwords at sign-in.
  app.post("/api/me/reauth", { schema: body({ password: text(1024, 1) }, ["password"]) }, async (req, reply) => {
    const auth = requireAuth(req);
    const row = me(ctx, auth.userId);
    if (!row.password_hash) throw badRequest("This account has no password. Sign in again instead.", "no_password");
    const key = row.email ? emailKey(row.email) : accountKey(`reauth:${row.id}`);
    await guess(ctx, req, [key], ClientCount.Failures, async (reservation, network) => {
      if (!(await verifyPassword((req.body as { password: string }).password, row.password_hash, network))) {
        reservation.failed();
        throw forbidden("The password is not right.", "wrong_password");
      }
      reservation.succeeded();
    });
    ctx.db.run("UPDATE sessions SET reauth_at = ? WHERE id = ?", new Date().toISOString(), auth.sessionId);
    return reply.status(204).send();
  });

  app.put("/api/me/avatar", photoSchema, async (req) => {
    const { userId } = requireAuth(req);
    const { bytes, type } = decodePhoto((req.body as { photo: string }).photo);
    ctx.db.tx(() => {
      ctx.db.run("INSERT OR REPLACE INTO user_avatars (user_id, avatar, type) VALUES (?, ?, ?)", userId, bytes, type);
      ctx.db.run("UPDATE users SET avatar_version = avatar_version + 1 WHERE id = ?", userId);
    });
    announceProfile(ctx, userId);
    return meRecord(ctx, me(ctx, userId));
  });

  app.delete("/api/me/avatar", async (req) => {
    const { userId } = requireAuth(req);
    ctx.db.tx(() => {
      ctx.db.run("DELETE FROM user_avatars WHERE user_id = ?", userId);
      ctx.db.run("UPDATE users SET avatar_version = 0 WHERE id = ?", userId);
    });
    announceProfile(ctx, userId);
    return meRecord(ctx, me(ctx, userId));
  });

  // Pictures are served to signed-in people who may see them, by the same rule as the user record.
  app.get("/media/avatars/:id/:version", async (req, reply) => {
    const auth = authenticate(ctx, req);
    const { id, version } = req.params as { id: string; version: string };
    const row = ctx.db.one<{ avatar: Buffer | null; avatar_type: string; avatar_version: number; deleted: number }>(
      "SELECT a.avatar, a.type AS avatar_type, u.avatar_version, u.deleted FROM users u LEFT JOIN user_avatars a ON a.user_id = u.id WHERE u.id = ?",
      id,
    );
    const owner = row ? findUser(ctx, id) : undefined;
    if (!auth || !row?.avatar || !owner || row.deleted || String(row.avatar_version) !== version || !allows(ctx, owner, auth.userId, privacyOf(owner).photo_visibility)) {
      throw notFound("There is no such picture.");
    }
    return reply.header("Content-Type", row.avatar_type).header("Cache-Control", "private, max-age=31536000, immutable").send(row.avatar);
  });

  app.put(
    "/api/me/status",
    { schema: body({ emoji: text(32), text: text(400), until: { type: ["string", "null"], maxLength: 40 } }) },
    async (req) => {
      const { userId } = requireAuth(req);
      const b = req.body as { emoji?: string; text?: string; until?: string | null };
      const emoji = (b.emoji ?? "").trim();
      const statusText = (b.text ?? "").trim();
      if (!emoji && !statusText) throw badRequest("Write a status or pick an emoji.", "empty_status");
      if ([...emoji].length > 8) throw badRequest("Use at most 8 characters for the emoji.", "invalid_status");
      if (statusText.length > 100) throw badRequest("Use at most 100 characters for your status.", "invalid_status");
      const until = b.until ?? null;
      if (until !== null && (!isIsoTime(until) || isPast(until))) throw badRequest("The status must clear at a time in the future.", "invalid_status");
      ctx.db.run("UPDATE users SET status_emoji = ?, status_text = ?, status_until = ? WHERE id = ?", emoji || null, statusText || null, until, userId);
      announceProfile(ctx, userId);
      return meRecord(ctx, me(ctx, userId));
    },
  );

  app.delete("/api/me/status", async (req) => {
    const { userId } = requireAuth(req);
    ctx.db.run("UPDATE users SET status_emoji = NULL, status_text = NULL, status_until = NULL WHERE id = ?", userId);
    announceProfile(ctx, userId);
    return meRecord(ctx, me(ctx, userId));
  });

  const minute = { type: "integer", minimum: 0, maximum: 1439 } as const;
  app.put(
    "/api/me/quiet-hours",
    {
      schema: body(
        { start: minute, end: minute, tz: text(64, 1), days: { type: "integer", minimum: 0, maximum: 127 }, mentions: bool },
        ["start", "end", "tz", "days", "mentions"],
      ),
    },
    async (req) => {
      const { userId } = requireAuth(req);
      const b = req.body as { start: number; end: number; tz: string; days: number; mentions: boolean };
      if (!isTimeZone(b.tz)) throw badRequest("That time zone is not known.", "invalid_time_zone");
      ctx.db.run("UPDATE users SET quiet_hours = ? WHERE id = ?", JSON.stringify(b), userId);
      ctx.bus.toUsers([userId], "me.updated", {});
      return meRecord(ctx, me(ctx, userId));
    },
  );

  app.delete("/api/me/quiet-hours", async (req) => {
    const { userId } = requireAuth(req);
    ctx.db.run("UPDATE users SET quiet_hours = NULL WHERE id = ?", userId);
    ctx.bus.toUsers([userId], "me.updated", {});
    return meRecord(ctx, me(ctx, userId));
  });

  app.get("/api/me/privacy", async (req) => privacyOf(me(ctx, requireAuth(req).userId)));

  app.patch(
    "/api/me/privacy",
    {
      schema: body({
        last_seen_visibility: visibility,
        photo_visibility: visibility,
        about_visibility: visibility,
        groups_add: visibility,
        findable_by_phone: visibility,
        phone_visibility: visibility,
        read_receipts: bool,
        silence_unknown_callers: bool,
      }),
    },
    async (req) => {
      const { userId } = requireAuth(req);
      const merged = { ...privacyOf(me(ctx, userId)), ...(req.body as object) };
      ctx.db.run("UPDATE users SET privacy = ? WHERE id = ?", JSON.stringify(merged), userId);
      ctx.bus.toUsers(peersOf(ctx, userId).filter((id) => id !== userId), "user.updated", { user_id: userId });
      return merged;
    },
  );

  app.get("/api/me/chat-settings", async (req) => ({ keep_archived: !!me(ctx, requireAuth(req).userId).keep_archived }));

  app.patch("/api/me/chat-settings", { schema: body({ keep_archived: bool }) }, async (req) => {
    const { userId } = requireAuth(req);
    const value = (req.body as { keep_archived?: boolean }).keep_archived;
    if (value !== undefined) ctx.db.run("UPDATE users SET keep_archived = ? WHERE id = ?", value ? 1 : 0, userId);
    return { keep_archived: !!me(ctx, userId).keep_archived };
  });

  app.put("/api/me/calls-seen", { schema: body({ at: text(40, 1) }, ["at"]) }, async (req) => {
    const { userId } = requireAuth(req);
    const at = (req.body as { at: string }).at;
    if (!isIsoTime(at)) throw badRequest("The time must be an ISO 8601 date and time.", "invalid_time");
    ctx.db.run("UPDATE users SET calls_seen_at = ? WHERE id = ?", new Date(at).toISOString(), userId);
    return { calls_seen_at: me(ctx, userId).calls_seen_at };
  });

  app.get("/api/me/sessions", async (req) => {
    const { userId, sessionId } = requireAuth(req);
    return ctx.db
      .all<{ id: string; kind: string; user_agent: string; last_used_at: string; created_at: string }>(
        "SELECT id, kind, user_agent, last_used_at, created_at FROM sessions WHERE user_id = ? AND revoked_at IS NULL ORDER BY last_used_at DESC",
        userId,
      )
      .map((s) => ({ ...s, current: s.id === sessionId }));
  });

  app.delete("/api/me/sessions/:id", async (req, reply) => {
    const { userId } = requireAuth(req);
    const { id } = req.params as { id: string };
    const session = ctx.db.one("SELECT 1 FROM sessions WHERE id = ? AND user_id = ? AND revoked_at IS NULL", id, userId);
    if (!session) throw notFound("That session is not signed in.");
    revokeSession(ctx, id);
    return reply.status(204).send();
  });

  // Authenticator codes for email sign-in: set up, confirm with a first code, turn off.
  app.post("/api/me/mfa/totp", async (req) => {
    const { userId } = requireAuth(req);
    const row = me(ctx, userId);
    if (row.totp_secret) throw conflict("Authenticator codes are already on. Turn them off first to set up a new app.", "mfa_enabled");
    const secret = newTotpSecret();
    ctx.db.run("UPDATE users SET totp_pending = ? WHERE id = ?", secret, userId);
    const label = encodeURIComponent(`Tovel:${row.email ?? row.handle ?? row.id}`);
    return { secret, otpauth_url: `otpauth://totp/${label}?secret=${secret}&issuer=Tovel&digits=6&period=30` };
  });

  app.post("/api/me/mfa/totp/confirm", { schema: body({ code: { type: "string", pattern: CODE_RE } }, ["code"]) }, async (req) => {
    const { userId } = requireAuth(req);
    const row = me(ctx, userId);
    const code = (req.body as { code: string }).code;
    if (!row.totp_pending) throw conflict("Start setting up the authenticator app first.", "mfa_not_started");
    const step = ctx.config.devCodes && code === DEV_CODE ? 0 : matchTotp(row.totp_pending, code);
    if (step === null) throw badRequest("That code is not right. Check your authenticator app and try again.", "wrong_code");
    ctx.db.run("UPDATE users SET totp_secret = totp_pending, totp_pending = NULL, totp_last_step = ? WHERE id = ?", step, userId);
    return meRecord(ctx, me(ctx, userId));
  });

  app.delete("/api/me/mfa/totp", async (req) => {
    const auth = requireAuth(req);
    const { userId } = auth;
    requireFreshSignIn(ctx, auth, me(ctx, userId));
    ctx.db.run("UPDATE users SET totp_secret = NULL, totp_pending = NULL, totp_last_step = 0 WHERE id = ?", userId);
    return meRecord(ctx, me(ctx, userId));
  });

  // The account's phone number and its two-step PIN.
  app.get("/api/account/phone", async (req) => phoneSettings(me(ctx, requireAuth(req).userId)));

  app.post("/api/account/phone/start", { schema: body({ phone: { type: "string", pattern: E164 } }, ["phone"]) }, async (req) => {
    const { userId } = requireAuth(req);
    const phone = (req.body as { phone: string }).phone;
    if (me(ctx, userId).phone === phone) throw badRequest("This number is already on your account.", "same_phone");
    return sendPhoneCode(ctx, "account_phone_start", phone, {}, userId);
  });

  const finishPhone = (userId: string, phone: string) => {
    const owner = ctx.db.one<UserRow>("SELECT * FROM users WHERE phone = ? AND deleted = 0 AND merged_into IS NULL", phone);
    if (!owner || owner.id === userId) {
      ctx.db.run("UPDATE users SET phone = ? WHERE id = ?", phone, userId);
      announceProfile(ctx, userId);
      return { ...meRecord(ctx, me(ctx, userId)), merged: false };
    }
    mergeAccounts(ctx, userId, owner.id);
    return { ...meRecord(ctx, me(ctx, userId)), merged: true };
  };

  app.post(
    "/api/account/phone/verify",
    { schema: body({ start_token: text(200, 1), code: { type: "string", pattern: CODE_RE } }, ["start_token", "code"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const b = req.body as { start_token: string; code: string };
      const ticket = checkPhoneCode(ctx, "account_phone_start", b.start_token, b.code, userId);
      const phone = String(ticket.data.phone);
      const owner = ctx.db.one<UserRow>("SELECT * FROM users WHERE phone = ? AND deleted = 0 AND merged_into IS NULL", phone);
      if (owner && owner.id !== userId && owner.pin_hash) {
        // Joining another account that is protected by a PIN needs that PIN as well.
        return { pin_required: true, pin_token: issueTicket(ctx, "account_pin", userId, { phone, owner: owner.id }, 10 * 60_000) };
      }
      return finishPhone(userId, phone);
    },
  );

  app.post(
    "/api/account/phone/verify/pin",
    { schema: body({ pin_token: text(200, 1), pin: { type: "string", pattern: PIN_RE } }, ["pin_token", "pin"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const b = req.body as { pin_token: string; pin: string };
      const ticket = findTicket(ctx, b.pin_token, "account_pin");
      if (!ticket || ticket.user_id !== userId) throw badRequest("That step took too long and has expired. Start again.", "pin_expired");
      const owner = findUser(ctx, String(ticket.data.owner));
      if (!owner || owner.deleted || owner.merged_into || owner.phone !== ticket.data.phone) {
        useTicket(ctx, ticket);
        throw badRequest("That number changed meanwhile. Start again.", "pin_expired");
      }
      await checkPin(ctx, req, owner, b.pin, ClientCount.PlacesOnly);
      useTicket(ctx, ticket);
      return finishPhone(userId, String(ticket.data.phone));
    },
  );

  app.delete("/api/account/phone", async (req) => {
    const auth = requireAuth(req);
    const { userId } = auth;
    // The PIN protects the number and goes with it, so removing the number needs a fresh sign-in too.
    requireFreshSignIn(ctx, auth, me(ctx, userId));
    ctx.db.run("UPDATE users SET phone = NULL, pin_hash = NULL, recovery_email = NULL WHERE id = ?", userId);
    clearAttempts(ctx, pinKey(userId).key);
    announceProfile(ctx, userId);
    return meRecord(ctx, me(ctx, userId));
  });

  app.put(
    "/api/account/phone/pin",
    { schema: body({ pin: { type: "string", pattern: PIN_RE }, recovery_email: { type: ["string", "null"], maxLength: 320 } }, ["pin"]) },
    async (req) => {
      const auth = requireAuth(req);
      const { userId } = auth;
      const b = req.body as { pin: string; recovery_email?: string | null };
      const row = me(ctx, userId);
      if (!row.phone) throw badRequest("Add your phone number first.", "no_phone");
      requireFreshSignIn(ctx, auth, row);
      const email = b.recovery_email?.trim().toLowerCase() || null;
      if (email && !EMAIL_RE.test(email)) throw badRequest("Enter a valid recovery email address.", "invalid_email");
      const hash = await hashPassword(b.pin);
      ctx.db.run("UPDATE users SET pin_hash = ?, recovery_email = ? WHERE id = ?", hash, email, userId);
      clearAttempts(ctx, pinKey(userId).key);
      return phoneSettings(me(ctx, userId));
    },
  );

  app.delete("/api/account/phone/pin", async (req) => {
    const auth = requireAuth(req);
    const { userId } = auth;
    requireFreshSignIn(ctx, auth, me(ctx, userId));
    ctx.db.run("UPDATE users SET pin_hash = NULL, recovery_email = NULL WHERE id = ?", userId);
    clearAttempts(ctx, pinKey(userId).key);
    return phoneSettings(me(ctx, userId));
  });

}
