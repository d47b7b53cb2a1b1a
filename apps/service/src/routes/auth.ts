import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { DEV_CODE } from "../config.ts";
import { bearerToken, clearSessionCookie, requireOwnSite } from "../http/auth.ts";
import { ApiError, badRequest, unauthorized } from "../http/errors.ts";
import { ClientCount, guess } from "../http/guesses.ts";
import { body, text } from "../http/validation.ts";
import { NAME_REFUSED, normaliseName } from "../lib/names.ts";
import { hashPassword, verifyPassword } from "../lib/secrets.ts";
import { matchTotp } from "../lib/totp.ts";
import {
  CODE_RE,
  E164,
  EMAIL_RE,
  PIN_RE,
  checkPhoneCode,
  checkPin,
  createUser,
  emailKey,
  link,
  mfaKey,
  pinKey,
  sendPhoneCode,
  signedIn,
} from "../model/accounts.ts";
import { revokeSession } from "../model/devices.ts";
import { allow, clearAttempts, reserve } from "../model/limits.ts";
import { endTickets, failTicket, findTicket, issuedRecently, issueTicket, useTicket } from "../model/tickets.ts";
import { findUser, type UserRow } from "../model/users.ts";

const client = { type: "string", enum: ["native", "web"] } as const;
const password = text(1024, 8);
const VERIFY_TTL = 24 * 3600_000;
const RESET_TTL = 3600_000;
const STEP_TTL = 10 * 60_000;

function normaliseEmail(value: string): string {
  const email = value.trim().toLowerCase();
  if (!EMAIL_RE.test(email)) throw badRequest("Enter a valid email address.", "invalid_email");
  return email;
}

function byEmail(ctx: Ctx, email: string): UserRow | undefined {
  return ctx.db.one<UserRow>("SELECT * FROM users WHERE email = ? AND deleted = 0 AND merged_into IS NULL", email);
}

/** The client kind a sign-in step answers for; a browser's answer sets the cookie. */
export const clientOf = (value: unknown): string => (value === "web" ? "web" : "native");

// Mailed links go out at most once a minute per account, so nobody can flood an inbox.
const MAIL_EVERY_MS = 60_000;

function sendVerification(ctx: Ctx, user: UserRow): void {
  if (issuedRecently(ctx, "verify_email", user.id, MAIL_EVERY_MS)) return;
  const token = issueTicket(ctx, "verify_email", user.id, {}, VERIFY_TTL);
  const url = link(ctx, "/verify-email", token);
  ctx.outbox.send({ channel: "email", to: user.email!, purpose: "verify_email", link: url, text: `Confirm your email address for Tovel: ${url}` });
}

export function registerAuthRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.post(
    "/auth/password/register",
    {
      schema: body(
        { email: text(320, 3), password, first_name: text(200), last_name: text(200), client },
        ["email", "password", "first_name"],
      ),
    },
    async (req) => {
      const b = req.body as { email: string; password: string; first_name: string; last_name?: string };
      const email = normaliseEmail(b.email);
      const first = normaliseName(b.first_name);
      const last = normaliseName(b.last_name ?? "");
      if (first === null || last === null) throw badRequest(NAME_REFUSED, "invalid_name");
      if (!first) throw badRequest("Enter your first name.", "invalid_name");
      if (first.length > 60 || last.length > 60) throw badRequest("Use at most 60 characters for each name.", "invalid_name");
      const hash = await guess(ctx, req, [], ClientCount.PlacesOnly, (_r, network) => hashPassword(b.password, network));
      const existing = byEmail(ctx, email);
      // The owner is told at most once a minute, so sign-up cannot be used to flood an inbox.
      if (existing && allow(ctx, `mail:already_registered:${existing.id}`, { limit: 1, periodMs: MAIL_EVERY_MS })) {
        // The answer is the same as for a new address, so sign-up cannot be used to learn who
        // has an account; the owner of the address is told instead.
        ctx.outbox.send({
          channel: "email",
          to: email,
          purpose: "already_registered",
          link: `${ctx.config.publicOrigin}/forgot-password`,
          text: "Someone tried to create a Tovel account with this email address, which already has one. If it was you, sign in or reset your password.",
        });
      }
      if (existing) return { verification_required: true };
      const user = createUser(ctx, {
        email,
        passwordHash: hash,
        displayName: `${first} ${last}`.trim(),
        handleWish: email.split("@")[0],
      });
      sendVerification(ctx, user);
      return { verification_required: true };
    },
  );

  app.post("/auth/verify-email", { schema: body({ token: text(200, 1) }, ["token"]) }, async (req, reply) => {
    const ticket = findTicket(ctx, (req.body as { token: string }).token, "verify_email");
    if (!ticket) throw badRequest("That link did not work. It may have expired or been used already.", "invalid_link");
    useTicket(ctx, ticket);
    ctx.db.run("UPDATE users SET email_verified = 1 WHERE id = ?", ticket.user_id);
    return reply.status(204).send();
  });

  app.post(
    "/auth/password/login",
    { schema: body({ email: text(320, 1), password: text(1024, 1), client }, ["email", "password"]) },
    async (req, reply) => {
      const b = req.body as { email: string; password: string; client?: string };
      if (clientOf(b.client) === "web") requireOwnSite(ctx, req);
      const email = b.email.trim().toLowerCase();
      // The guess is counted against the address before the password is checked, and the same way
      // whether or not an account uses the address, so neither a lock nor its absence tells.
      const user = await guess(ctx, req, [emailKey(email)], ClientCount.Failures, async (reservation, network) => {
        const found = byEmail(ctx, email);
        const ok = await verifyPassword(b.password, found?.password_hash, network);
        if (!found || !ok) {
          reservation.failed();
          throw new ApiError(401, "The email or password is not right.", "wrong_credentials");
        }
        reservation.succeeded();
        return found;
      });
      if (!user.email_verified) {
        sendVerification(ctx, user);
        // The client recognises this refusal by its detail, so the detail is the code itself.
        throw new ApiError(403, "verify_email", "verify_email");
      }
      if (user.totp_secret) {
        const mfaToken = issueTicket(ctx, "mfa", user.id, { client: b.client ?? "native" }, STEP_TTL);
        return { mfa_required: true, mfa_token: mfaToken };
      }
      return signedIn(ctx, req, reply, user, b.client);
    },
  );

  app.post(
    "/auth/mfa",
    { schema: body({ mfa_token: text(200, 1), code: { type: "string", pattern: CODE_RE }, client }, ["mfa_token", "code"]) },
    async (req, reply) => {
      const b = req.body as { mfa_token: string; code: string; client?: string };
      const ticket = findTicket(ctx, b.mfa_token, "mfa");
      const user = ticket?.user_id ? findUser(ctx, ticket.user_id) : undefined;
      if (!ticket || !user?.totp_secret || user.deleted) {
        throw unauthorized("That sign-in took too long and has expired. Start again.", "mfa_expired");
      }
      const client = b.client ?? String(ticket.data.client);
      if (clientOf(client) === "web") requireOwnSite(ctx, req);
      // Wrong codes count against the account over every sign-in, not only this step's token: each
      // right password starts a new step, and a count per step would let codes be guessed forever.
      const reservation = reserve(ctx, [mfaKey(user.id)]);
      const step = ctx.config.devCodes && b.code === DEV_CODE ? user.totp_last_step + 1 : matchTotp(user.totp_secret, b.code);
      if (step === null || step <= user.totp_last_step) {
        reservation.failed();
        if (failTicket(ctx, ticket) >= 5) {
          useTicket(ctx, ticket);
          throw unauthorized("Too many wrong codes. Sign in again.", "mfa_attempts");
        }
        throw unauthorized("That code is not right. Check your authenticator app and try again.", "wrong_code");
      }
      reservation.succeeded();
      useTicket(ctx, ticket);
      ctx.db.run("UPDATE users SET totp_last_step = ? WHERE id = ?", step, user.id);
      return signedIn(ctx, req, reply, user, client);
    },
  );

  app.post("/auth/password/forgot", { schema: body({ email: text(320, 1) }, ["email"]) }, async (req, reply) => {
    const email = (req.body as { email: string }).email.trim().toLowerCase();
    const user = EMAIL_RE.test(email) ? byEmail(ctx, email) : undefined;
    if (user && !issuedRecently(ctx, "password_reset", user.id, MAIL_EVERY_MS)) {
      const token = issueTicket(ctx, "password_reset", user.id, {}, RESET_TTL);
      const url = link(ctx, "/reset-password", token);
      ctx.outbox.send({ channel: "email", to: email, purpose: "password_reset", link: url, text: `Reset your Tovel password: ${url}` });
    }
    // The same answer whether or not the address has an account.
    return reply.status(204).send();
  });

  app.post("/auth/password/reset", { schema: body({ token: text(200, 1), password }, ["token", "password"]) }, async (req, reply) => {
    const b = req.body as { token: string; password: string };
    const ticket = findTicket(ctx, b.token, "password_reset");
    if (!ticket) throw badRequest("That link did not work. It may have expired or been used already.", "invalid_link");
    const hash = await hashPassword(b.password);
    if (!findTicket(ctx, b.token, "password_reset")) throw badRequest("That link was already used.", "invalid_link");
    // One reset ends every reset link of the account: an older link left in a mailbox must not
    // set the password again after the owner chose a new one.
    endTickets(ctx, "password_reset", ticket.user_id!);
    // Opening the mailed link proves the address, and a reset ends every other session in case
    // the old password was known to someone else.
    ctx.db.run("UPDATE users SET password_hash = ?, email_verified = 1 WHERE id = ?", hash, ticket.user_id);
    const owner = findUser(ctx, ticket.user_id!);
    if (owner?.email) clearAttempts(ctx, emailKey(owner.email).key);
    for (const s of ctx.db.all<{ id: string }>("SELECT id FROM sessions WHERE user_id = ? AND revoked_at IS NULL", ticket.user_id)) {
      revokeSession(ctx, s.id);
    }
    return reply.status(204).send();
  });

  app.post(
    "/auth/phone/start",
    { schema: body({ phone: { type: "string", pattern: E164 }, client }, ["phone"]) },
    async (req) => {
      const b = req.body as { phone: string; client?: string };
      return sendPhoneCode(ctx, "phone_start", b.phone, { client: b.client ?? "native" }, null);
    },
  );

  app.post(
    "/auth/phone/verify",
    { schema: body({ start_token: text(200, 1), code: { type: "string", pattern: CODE_RE }, client }, ["start_token", "code"]) },
    async (req, reply) => {
      const b = req.body as { start_token: string; code: string; client?: string };
      const asked = b.client ?? findTicket(ctx, b.start_token, "phone_start")?.data.client;
      if (clientOf(asked) === "web") requireOwnSite(ctx, req);
      const ticket = checkPhoneCode(ctx, "phone_start", b.start_token, b.code, null);
      const phone = String(ticket.data.phone);
      const clientKind = b.client ?? String(ticket.data.client);
      const user = ctx.db.one<UserRow>("SELECT * FROM users WHERE phone = ? AND deleted = 0 AND merged_into IS NULL", phone);
      if (!user) {
        const created = createUser(ctx, { phone, displayName: "", handleWish: "user" });
        return signedIn(ctx, req, reply, created, clientKind, { new_account: true });
      }
      if (user.pin_hash) {
        const pinToken = issueTicket(ctx, "pin", user.id, { client: clientKind }, STEP_TTL);
        return { pin_required: true, pin_token: pinToken };
      }
      return signedIn(ctx, req, reply, user, clientKind);
    },
  );

  app.post(
    "/auth/phone/pin",
    { schema: body({ pin_token: text(200, 1), pin: { type: "string", pattern: PIN_RE }, client }, ["pin_token", "pin"]) },
    async (req, reply) => {
      const b = req.body as { pin_token: string; pin: string; client?: string };
      const ticket = findTicket(ctx, b.pin_token, "pin");
      const user = ticket?.user_id ? findUser(ctx, ticket.user_id) : undefined;
      if (!ticket || !user || user.deleted) throw unauthorized("That sign-in took too long and has expired. Start again.", "pin_expired");
      const clientKind = b.client ?? String(ticket.data.client);
      if (clientOf(clientKind) === "web") requireOwnSite(ctx, req);
      await checkPin(ctx, req, user, b.pin, ClientCount.Failures);
      // The PIN check waited; a step is good for one sign-in, so it is looked up again.
      if (!findTicket(ctx, b.pin_token, "pin")) throw unauthorized("That sign-in took too long and has expired. Start again.", "pin_expired");
      useTicket(ctx, ticket);
      return signedIn(ctx, req, reply, user, clientKind);
    },
  );

  app.post("/auth/phone/pin/recover", { schema: body({ pin_token: text(200, 1) }, ["pin_token"]) }, async (req, reply) => {
    const ticket = findTicket(ctx, (req.body as { pin_token: string }).pin_token, "pin");
    if (!ticket) throw unauthorized("That sign-in took too long and has expired. Start again.", "pin_expired");
    const user = findUser(ctx, ticket.user_id!);
    if (user?.recovery_email && user.pin_hash && !issuedRecently(ctx, "pin_reset", user.id, MAIL_EVERY_MS)) {
      const token = issueTicket(ctx, "pin_reset", user.id, {}, RESET_TTL);
      const url = link(ctx, "/phone/pin-reset", token);
      ctx.outbox.send({ channel: "email", to: user.recovery_email, purpose: "pin_reset", link: url, text: `Reset the Tovel PIN of your phone number: ${url}` });
    }
    return reply.status(204).send();
  });

  app.post(
    "/auth/phone/pin/reset",
    { schema: body({ token: text(200, 1), pin: { type: "string", pattern: PIN_RE } }, ["token", "pin"]) },
    async (req, reply) => {
      const b = req.body as { token: string; pin: string };
      const ticket = findTicket(ctx, b.token, "pin_reset");
      if (!ticket) throw badRequest("That link did not work. It may have expired or been used already.", "invalid_link");
      const hash = await hashPassword(b.pin);
      if (!findTicket(ctx, b.token, "pin_reset")) throw badRequest("That link was already used.", "invalid_link");
      // As with passwords, one reset ends every reset link of the account.
      endTickets(ctx, "pin_reset", ticket.user_id!);
      ctx.db.run("UPDATE users SET pin_hash = ? WHERE id = ?", hash, ticket.user_id);
      clearAttempts(ctx, pinKey(ticket.user_id!).key);
      return reply.status(204).send();
    },
  );

  app.post("/auth/logout", async (req, reply) => {
    const auth = req.auth;
    // Without a bearer token this clears the browser's cookie, so only the service's own pages may
    // ask; a sign-out started elsewhere would otherwise drop the cookie and leave the session alive.
    if (!bearerToken(req.headers.authorization)) requireOwnSite(ctx, req);
    clearSessionCookie(reply, req);
    if (auth) revokeSession(ctx, auth.sessionId);
    if (auth?.kind === "web" || auth?.viaCookie) return { logout_url: "/sign-in" };
    return reply.status(204).send();
  });

}
