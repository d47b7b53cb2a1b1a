import type { FastifyReply, FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { DEV_CODE } from "../config.ts";
import { startSession } from "../http/auth.ts";
import { badRequest, tooMany } from "../http/errors.ts";
import { accountKey, type ClientCount, guess, PIN_RULE } from "../http/guesses.ts";
import { hashSecret, randomDigits, safeEqual, verifyPassword } from "../lib/secrets.ts";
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

/** The counted key of a sign-in address, the same whether or not an account uses it. */
export const emailKey = (email: string) => accountKey(`email:${email.trim().toLowerCase()}`);
/** Wrong authenticator codes of an account, over every sign-in attempt. */
export const mfaKey = (userId: string) => accountKey(`mfa:${userId}`);
/** Wrong PINs of an account, wherever they are entered. */
export const pinKey = (userId: string) =>
  accountKey(`pin:${userId}`, PIN_RULE, { detail: "Too many wrong PINs. Try again later.", code: "pin_locked" });

/**
 * Checks a two-step PIN. The guess is counted before the slow check, so PINs sent together cannot
 * all be tried before the first wrong one is counted; the fifth wrong one locks the PIN for an hour.
 */
export async function checkPin(ctx: Ctx, req: FastifyRequest, user: UserRow, pin: string, counting: ClientCount): Promise<void> {
  await guess(ctx, req, [pinKey(user.id)], counting, async (reservation, network) => {
    if (user.pin_hash && (await verifyPassword(pin, user.pin_hash, network))) {
      reservation.succeeded();
      return;
    }
    reservation.failed();
    const lock = reservation.lock();
    if (lock) throw tooMany(lock.detail, lock.until, lock.code);
    throw badRequest("That PIN is not right.", "wrong_pin");
  });
}
