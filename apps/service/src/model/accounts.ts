import type { FastifyReply, FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { DEV_CODE } from "../config.ts";
import { startSession } from "../http/auth.ts";
import { badRequest, tooMany } from "../http/errors.ts";
import { hashSecret, randomDigits, safeEqual } from "../lib/secrets.ts";
import { nowIso } from "../lib/time.ts";
import { findTicket, issueTicket, type Purpose, type Ticket, failTicket, useTicket } from "./tickets.ts";
import { findUser, meRecord, uniqueHandle, type UserRow } from "./users.ts";

export const E164 = "^\\+[1-9][0-9]{6,14}$";
export const EMAIL_RE = /^[^\s@]{1,64}@[^\s@]{1,255}\.[^\s@]{1,63}$/;
export const PIN_RE = "^[0-9]{6}$";
export const CODE_RE = "^[0-9]{6}$";

const CODE_TTL = 10 * 60_000;
const RESEND_AFTER_S = 30;
const CODES_PER_DAY = 10;
export const MAX_CODE_ATTEMPTS = 5;

export function createUser(ctx: Ctx, fields: { email?: string; phone?: string; passwordHash?: string; displayName: string; handleWish: string; verified?: boolean }): UserRow {
  const id = crypto.randomUUID();
  ctx.db.run(
    `INSERT INTO users (id, email, email_verified, password_hash, phone, display_name, handle, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
    id,
    fields.email ?? null,
    fields.verified ? 1 : 0,
    fields.passwordHash ?? null,
    fields.phone ?? null,
    fields.displayName,
    uniqueHandle(ctx, fields.handleWish),
    nowIso(),
  );
  return findUser(ctx, id)!;
}

/** The answer of every completed sign-in: a session, and the user's own record. */
export function signedIn(ctx: Ctx, req: FastifyRequest, reply: FastifyReply, user: UserRow, client: string | undefined, extra: object = {}) {
  const session = startSession(ctx, req, reply, user.id, client);
  return { ...session, user: meRecord(ctx, user), ...extra };
}

export function link(ctx: Ctx, path: string, token: string): string {
  return `${ctx.config.publicOrigin}${path}?token=${encodeURIComponent(token)}`;
}

/**
 * Texts a sign-in code to a number. At most one code every 30 seconds and ten a day per number,
 * so the service cannot be used to flood someone's phone.
 */
export function sendPhoneCode(ctx: Ctx, purpose: Purpose, phone: string, data: object, userId: string | null) {
  const recent = ctx.db.all<{ created_at: string }>(
    `SELECT created_at FROM tickets WHERE purpose IN ('phone_start', 'account_phone_start')
     AND json_extract(data, '$.phone') = ? AND created_at > ? ORDER BY created_at DESC`,
    phone,
    new Date(Date.now() - 24 * 3600_000).toISOString(),
  );
  if (recent.length > 0) {
    const next = Date.parse(recent[0].created_at) + RESEND_AFTER_S * 1000;
    if (next > Date.now()) throw tooMany("A code was just sent to this number. Wait a moment before asking for another.", new Date(next), "code_cooldown");
  }
  if (recent.length >= CODES_PER_DAY) {
    const next = Date.parse(recent[recent.length - 1].created_at) + 24 * 3600_000;
    throw tooMany("Too many codes were sent to this number today. Try again later.", new Date(next), "code_daily");
  }
  const code = ctx.config.devCodes ? DEV_CODE : randomDigits(6);
  const startToken = issueTicket(ctx, purpose, userId, { ...data, phone, code: hashSecret(code) }, CODE_TTL);
  ctx.outbox.send({ channel: "sms", to: phone, purpose: "sign_in_code", code, text: `Your Tovel code is ${code}. Do not share it with anyone.` });
  return { start_token: startToken, resend_after: RESEND_AFTER_S };
}

/** Checks a texted code against its start ticket; the ticket ends after five wrong codes. */
export function checkPhoneCode(ctx: Ctx, purpose: Purpose, startToken: string, code: string, userId: string | null): Ticket {
  const ticket = findTicket(ctx, startToken, purpose);
  if (!ticket || (userId !== null && ticket.user_id !== userId)) {
    throw badRequest("That code has expired. Ask for a new code.", "code_expired");
  }
  if (!safeEqual(hashSecret(code), String(ticket.data.code))) {
    if (failTicket(ctx, ticket) >= MAX_CODE_ATTEMPTS) {
      useTicket(ctx, ticket);
      throw badRequest("Too many wrong codes. Ask for a new code.", "code_attempts");
    }
    throw badRequest("That code is not right. Check the text message and try again.", "wrong_code");
  }
  useTicket(ctx, ticket);
  return ticket;
}

const PIN_LOCK_AFTER = 5;
const PIN_LOCK_MS = 60 * 60_000;

/** Checks a two-step PIN with a lock after repeated wrong guesses. */
export async function checkPin(ctx: Ctx, user: UserRow, pin: string, verify: (pin: string, hash: string) => Promise<boolean>): Promise<void> {
  if (user.pin_locked_until && Date.parse(user.pin_locked_until) > Date.now()) {
    throw tooMany("Too many wrong PINs. Try again later.", new Date(user.pin_locked_until), "pin_locked");
  }
  if (!user.pin_hash || !(await verify(pin, user.pin_hash))) {
    const { pin_failures: failures } = ctx.db.one<{ pin_failures: number }>(
      "UPDATE users SET pin_failures = pin_failures + 1 WHERE id = ? RETURNING pin_failures",
      user.id,
    )!;
    if (failures >= PIN_LOCK_AFTER) {
      const until = new Date(Date.now() + PIN_LOCK_MS).toISOString();
      ctx.db.run("UPDATE users SET pin_failures = 0, pin_locked_until = ? WHERE id = ?", until, user.id);
      throw tooMany("Too many wrong PINs. Try again later.", new Date(until), "pin_locked");
    }
    throw badRequest("That PIN is not right.", "wrong_pin");
  }
  ctx.db.run("UPDATE users SET pin_failures = 0, pin_locked_until = NULL WHERE id = ?", user.id);
}
