import type { Ctx } from "../context.ts";
import { hashSecret, newSecret } from "../lib/secrets.ts";
import { isoIn, nowIso } from "../lib/time.ts";

// Tickets are the one-use secrets of multi-step flows: mailed links, phone sign-in starts, PIN and
// authenticator steps, provider codes. Only their hash is stored.
export type Purpose =
  | "verify_email"
  | "password_reset"
  | "phone_start"
  | "account_phone_start"
  | "pin"
  | "account_pin"
  | "pin_reset"
  | "mfa"
  | "idp_state"
  | "idp_code";

export interface Ticket {
  hash: string;
  purpose: Purpose;
  user_id: string | null;
  data: Record<string, unknown>;
  attempts: number;
  expires_at: string;
  created_at: string;
}

interface TicketRow extends Omit<Ticket, "data"> {
  data: string;
  used_at: string | null;
}

// Expired tickets are kept for a day, because the limits on texted codes count the codes sent to
// a number over the last 24 hours.
const KEEP_EXPIRED_MS = 25 * 3600_000;

export function pruneTickets(ctx: Ctx): void {
  ctx.db.run("DELETE FROM tickets WHERE expires_at < ?", new Date(Date.now() - KEEP_EXPIRED_MS).toISOString());
}

export function issueTicket(ctx: Ctx, purpose: Purpose, userId: string | null, data: object, ttlMs: number): string {
  const secret = newSecret();
  pruneTickets(ctx);
  ctx.db.run(
    "INSERT INTO tickets (hash, purpose, user_id, data, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?)",
    hashSecret(secret),
    purpose,
    userId,
    JSON.stringify(data),
    isoIn(ttlMs),
    nowIso(),
  );
  return secret;
}

/** The live ticket for a secret, or undefined when it is unknown, used, expired or of another kind. */
export function findTicket(ctx: Ctx, secret: unknown, purpose: Purpose): Ticket | undefined {
  if (typeof secret !== "string" || secret.length === 0 || secret.length > 200) return undefined;
  const row = ctx.db.one<TicketRow>("SELECT * FROM tickets WHERE hash = ?", hashSecret(secret));
  if (!row || row.purpose !== purpose || row.used_at || Date.parse(row.expires_at) <= Date.now()) return undefined;
  return { ...row, data: JSON.parse(row.data) as Record<string, unknown> };
}

export function useTicket(ctx: Ctx, ticket: Ticket): void {
  ctx.db.run("UPDATE tickets SET used_at = ? WHERE hash = ?", nowIso(), ticket.hash);
}

/** Ends every live ticket of this kind for the user, for example all reset links once one was used. */
export function endTickets(ctx: Ctx, purpose: Purpose, userId: string): void {
  ctx.db.run("UPDATE tickets SET used_at = ? WHERE purpose = ? AND user_id = ? AND used_at IS NULL", nowIso(), purpose, userId);
}

/** Counts a wrong guess; answers the count so the caller can end the ticket after too many. */
export function failTicket(ctx: Ctx, ticket: Ticket): number {
  ctx.db.run("UPDATE tickets SET attempts = attempts + 1 WHERE hash = ?", ticket.hash);
  return ticket.attempts + 1;
}

/** Whether a ticket of this kind was issued to the user within the last `ms` milliseconds. */
export function issuedRecently(ctx: Ctx, purpose: Purpose, userId: string, ms: number): boolean {
  return !!ctx.db.one(
    "SELECT 1 FROM tickets WHERE purpose = ? AND user_id = ? AND created_at > ?",
    purpose,
    userId,
    new Date(Date.now() - ms).toISOString(),
  );
}
