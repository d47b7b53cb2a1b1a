import type { FastifyReply, FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { hashSecret, newSecret } from "../lib/secrets.ts";
import { nowIso } from "../lib/time.ts";
import { ApiError, forbidden, unauthorized } from "./errors.ts";

export const SESSION_COOKIE = "tovel_session";
const COOKIE_MAX_AGE = 180 * 24 * 3600;
const TOUCH_EVERY_MS = 60_000;

export interface Auth {
  userId: string;
  sessionId: string;
  kind: string;
  viaCookie: boolean;
}

declare module "fastify" {
  interface FastifyRequest {
    auth: Auth | null;
  }
}

interface SessionLookup {
  id: string;
  user_id: string;
  kind: string;
  last_used_at: string;
}

/**
 * The live session a token opens. Sessions are kept in memory by the hash of their token; any
 * write to a session (but its use time) or to whether its account was deleted or merged empties
 * that cache, so a revoked session or a deleted account is refused from the next request on.
 */
export function lookupToken(ctx: Ctx, token: string): SessionLookup | undefined {
  if (!token || token.length > 200) return undefined;
  const hash = hashSecret(token);
  const row = sessionCache(ctx).get(hash, () =>
    ctx.db.one<SessionLookup>(
      `SELECT s.id, s.user_id, s.kind, s.last_used_at FROM sessions s JOIN users u ON u.id = s.user_id
       WHERE s.token_hash = ? AND s.revoked_at IS NULL AND u.deleted = 0 AND u.merged_into IS NULL`,
      hash,
    ),
  );
  if (row && Date.now() - Date.parse(row.last_used_at) > TOUCH_EVERY_MS) {
    const now = nowIso();
    ctx.db.run("UPDATE sessions SET last_used_at = ? WHERE id = ?", now, row.id);
    row.last_used_at = now;
  }
  return row;
}

const sessionCache = (ctx: Ctx) =>
  ctx.db.cache<string, SessionLookup>("sessions by token", [
    { table: "sessions", except: ["last_used_at", "reauth_at"] },
    { table: "users", columns: ["deleted", "merged_into"] },
  ]);

export function bearerToken(header: string | undefined): string | null {
  if (!header) return null;
  const match = /^Bearer\s+(\S+)$/i.exec(header);
  return match ? match[1] : null;
}

/** The origin this request was addressed to, as a browser would write it in `Origin`. */
export function ownOrigin(req: FastifyRequest): string {
  return `${req.protocol}://${req.host}`;
}

/**
 * A cookie is sent by the browser whatever page started the request, so requests that change
 * something and carry only the cookie must come from the service's own pages (or an origin the
 * operator allowed for development).
 */
export function cookieRequestAllowed(ctx: Ctx, origin: string | undefined, fetchSite: string | undefined, own: string): boolean {
  if (origin) return origin === own || origin === ctx.config.publicOrigin || ctx.config.corsOrigins.includes(origin);
  return fetchSite === undefined || fetchSite === "same-origin" || fetchSite === "none";
}

/**
 * Refuses a request that sets or clears the session cookie when another site started it: a page
 * elsewhere could otherwise sign a visitor's browser in to the page's own account (and read what
 * the visitor then sends there), or sign them out. Browsers name the starting page in `Origin` (or
 * at least `Sec-Fetch-Site`); programs that send neither are not browsers and carry no cookie.
 */
export function requireOwnSite(ctx: Ctx, req: FastifyRequest): void {
  const site = req.headers["sec-fetch-site"];
  if (!cookieRequestAllowed(ctx, req.headers.origin, typeof site === "string" ? site : undefined, ownOrigin(req))) {
    throw forbidden("This request came from another site, so it was refused.", "cross_site");
  }
}

const SAFE_METHODS = new Set(["GET", "HEAD", "OPTIONS"]);

/** Reads the bearer token or the session cookie; answers null when neither is present. */
export function authenticate(ctx: Ctx, req: FastifyRequest): Auth | null {
  const token = bearerToken(req.headers.authorization);
  if (token) {
    const session = lookupToken(ctx, token);
    if (!session) throw unauthorized();
    return { userId: session.user_id, sessionId: session.id, kind: session.kind, viaCookie: false };
  }
  const cookie = req.cookies?.[SESSION_COOKIE];
  if (!cookie) return null;
  const session = lookupToken(ctx, cookie);
  if (!session) throw unauthorized();
  if (!SAFE_METHODS.has(req.method)) {
    const site = req.headers["sec-fetch-site"];
    if (!cookieRequestAllowed(ctx, req.headers.origin, typeof site === "string" ? site : undefined, ownOrigin(req))) {
      throw forbidden("This request came from another site, so it was refused.", "cross_site");
    }
  }
  return { userId: session.user_id, sessionId: session.id, kind: session.kind, viaCookie: true };
}

export function requireAuth(req: FastifyRequest): Auth {
  if (!req.auth) throw unauthorized("Sign in to continue.");
  return req.auth;
}

export type ClientKind = "native" | "web";

export function createSession(ctx: Ctx, userId: string, kind: string, userAgent: string): { token: string; sessionId: string } {
  const token = newSecret();
  const sessionId = crypto.randomUUID();
  const now = nowIso();
  ctx.db.run(
    "INSERT INTO sessions (id, user_id, token_hash, kind, user_agent, created_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
    sessionId,
    userId,
    hashSecret(token),
    kind,
    userAgent.slice(0, 300),
    now,
    now,
  );
  return { token, sessionId };
}

/**
 * Starts a session after a successful sign-in. A browser (`client` = web) gets the token only as an
 * HttpOnly cookie, so page scripts never hold it; other clients get it in the answer.
 */
export function startSession(ctx: Ctx, req: FastifyRequest, reply: FastifyReply, userId: string, client: string | undefined): { token?: string } {
  const kind = client === "web" ? "web" : client === "native" || client === undefined ? "native" : client;
  if (kind === "web") requireOwnSite(ctx, req);
  const { token } = createSession(ctx, userId, kind, String(req.headers["user-agent"] ?? ""));
  if (kind === "web") {
    reply.setCookie(SESSION_COOKIE, token, {
      httpOnly: true,
      sameSite: "lax",
      secure: req.protocol === "https",
      path: "/",
      maxAge: COOKIE_MAX_AGE,
    });
    return {};
  }
  return { token };
}

export function clearSessionCookie(reply: FastifyReply, req: FastifyRequest): void {
  reply.clearCookie(SESSION_COOKIE, { path: "/", httpOnly: true, sameSite: "lax", secure: req.protocol === "https" });
}

export function assertClient(client: unknown): void {
  if (client !== undefined && client !== "native" && client !== "web") {
    throw new ApiError(400, 'The field "client" must be native or web.', "bad_request");
  }
}
