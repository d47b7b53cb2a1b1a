import { createHash } from "node:crypto";
import type { FastifyInstance, FastifyReply, FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { requireOwnSite, startSession } from "../http/auth.ts";
import { ApiError, badRequest } from "../http/errors.ts";
import { accountKey, ClientCount, guess } from "../http/guesses.ts";
import { body, queryText, text } from "../http/validation.ts";
import { normaliseName } from "../lib/names.ts";
import { hashPassword, hashSecret, verifyPassword } from "../lib/secrets.ts";
import { EMAIL_RE, createUser, signedIn } from "../model/accounts.ts";
import { findTicket, issueTicket, useTicket } from "../model/tickets.ts";
import { findCurrentUser } from "../model/users.ts";

// A small local identity provider that stands in for Google, Apple and Microsoft. Its page asks
// for an email address, a name and a password: the first sign-in of an address at a provider sets
// that password, and later sign-ins need it, so nobody else can use the identity. Each provider
// identity is an account of its own and is never joined to an existing account by its address.
const PROVIDERS: Record<string, string> = { google: "Google", apple: "Apple", microsoft: "Microsoft" };
const STATE_TTL = 10 * 60_000;
const CODE_TTL = 5 * 60_000;
const FAILED = "That sign-in did not work. Try again, or use another way to sign in.";

function escapeHtml(value: string): string {
  return value.replace(/[&<>"']/g, (ch) => `&#${ch.charCodeAt(0)};`);
}

function page(reply: FastifyReply, status: number, title: string, inner: string) {
  return reply
    .status(status)
    .header("Content-Type", "text/html; charset=utf-8")
    .header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' tovel:")
    .header("Cache-Control", "no-store")
    .send(
      `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">` +
        `<title>${escapeHtml(title)}</title><style>body{font:16px system-ui,sans-serif;max-width:26rem;margin:3rem auto;padding:0 1rem}` +
        `label{display:block;margin:.8rem 0}input{display:block;width:100%;padding:.4rem;font:inherit}button{margin:1rem .5rem 0 0;padding:.4rem 1rem;font:inherit}</style>` +
        `</head><body><h1>${escapeHtml(title)}</h1>${inner}</body></html>`,
    );
}

/**
 * The path a browser sign-in returns to: only a path that resolves to this service's own origin, as
 * a browser would resolve it (browsers drop tabs and line breaks and read "\\" as "/", so "/\t/host"
 * means "//host", another site). Answers it in its serialised form, which holds no character that
 * could break the redirect's header; anything else answers "/chats".
 */
export function safeReturnPath(value: string | undefined, origin: string): string {
  const fallback = "/chats";
  if (!value || !value.startsWith("/")) return fallback;
  let own: URL;
  let url: URL;
  try {
    own = new URL(origin);
    url = new URL(value, own);
  } catch {
    return fallback;
  }
  if (url.origin !== own.origin) return fallback;
  return url.pathname + url.search + url.hash;
}

export const pkceChallenge = (verifier: string) => createHash("sha256").update(verifier, "utf8").digest("base64url");

const expired = (reply: FastifyReply) => page(reply, 400, "This sign-in has expired", "<p>Go back to Tovel and start the sign-in again.</p>");

export function registerProviderRoutes(app: FastifyInstance, ctx: Ctx): void {
  // The provider page's form is the one place that posts a form body; the parser is registered for
  // its route alone, so no other endpoint can be driven by a form on another site.
  app.register(async (formScope) => {
    formScope.addContentTypeParser("application/x-www-form-urlencoded", { parseAs: "string", bodyLimit: 16 * 1024 }, (_req, raw, done) => {
      done(null, Object.fromEntries(new URLSearchParams(raw as string)));
    });
    formScope.post("/auth/provider/:idp/complete", (req, reply) => completeSignIn(ctx, req, reply));
  });

  app.get("/auth/start", async (req, reply) => {
    const query = req.query as Record<string, unknown>;
    const idp = queryText(query, "idp", 40) ?? "";
    const client = queryText(query, "client", 20) ?? "web";
    const json = queryText(query, "format", 20) === "json";
    if (!PROVIDERS[idp]) {
      if (!json) return reply.redirect(`/sign-in?error=unknown_provider`, 303);
      throw badRequest("That sign-in provider is not offered by this server.", "unknown_provider");
    }
    if (client === "native") {
      const challenge = queryText(query, "code_challenge", 200) ?? "";
      if (queryText(query, "code_challenge_method", 20) !== "S256" || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
        throw badRequest("The sign-in request needs an S256 code challenge.", "invalid_challenge");
      }
      const state = issueTicket(ctx, "idp_state", null, { idp, client: "native", challenge }, STATE_TTL);
      const url = `${ctx.config.publicOrigin}/auth/provider/${idp}?state=${encodeURIComponent(state)}`;
      if (json) return { url, state };
      return reply.redirect(url, 303);
    }
    const returnTo = safeReturnPath(queryText(query, "return_to", 2000), ctx.config.publicOrigin);
    const state = issueTicket(ctx, "idp_state", null, { idp, client: "web", return_to: returnTo }, STATE_TTL);
    const url = `/auth/provider/${idp}?state=${encodeURIComponent(state)}`;
    if (json) return { url: ctx.config.publicOrigin + url, state };
    return reply.redirect(url, 303);
  });

  app.get("/auth/provider/:idp", async (req, reply) => {
    const { idp } = req.params as { idp: string };
    const state = queryText(req.query as Record<string, unknown>, "state", 200) ?? "";
    const ticket = findTicket(ctx, state, "idp_state");
    const name = PROVIDERS[idp];
    if (!name || !ticket || ticket.data.idp !== idp) {
      return page(reply, 400, "This sign-in has expired", "<p>Go back to Tovel and start the sign-in again.</p>");
    }
    return page(
      reply,
      200,
      `Sign in with ${name}`,
      `<p>This is the local test provider of a Tovel development server. It vouches for the address you type.</p>` +
        `<form method="post" action="/auth/provider/${idp}/complete">` +
        `<input type="hidden" name="state" value="${escapeHtml(state)}">` +
        `<label>Email <input name="email" type="email" required maxlength="320" autocomplete="email"></label>` +
        `<label>Name <input name="name" maxlength="80" autocomplete="name"></label>` +
        `<label>Password <input name="password" type="password" required minlength="8" maxlength="1024" autocomplete="current-password"></label>` +
        `<button name="action" value="continue">Continue</button><button name="action" value="cancel" formnovalidate>Cancel</button></form>`,
    );
  });

  app.post(
    "/auth/native/exchange",
    { schema: body({ code: text(200, 1), state: text(200, 1), code_verifier: text(200, 43) }, ["code", "state", "code_verifier"]) },
    async (req, reply) => {
      const b = req.body as { code: string; state: string; code_verifier: string };
      const ticket = findTicket(ctx, b.code, "idp_code");
      if (!ticket) throw badRequest(FAILED, "invalid_code");
      // A code is good for one try, right or wrong, so a stolen code cannot be tried against guesses.
      useTicket(ctx, ticket);
      if (ticket.data.state !== hashSecret(b.state) || ticket.data.challenge !== pkceChallenge(b.code_verifier)) {
        throw badRequest(FAILED, "invalid_code");
      }
      const user = findCurrentUser(ctx, ticket.user_id!);
      if (!user || user.deleted) throw badRequest(FAILED, "invalid_code");
      return signedIn(ctx, req, reply, user, "native");
    },
  );
}

/**
 * The provider page's answer: checks the address's password (counted like every sign-in guess),
 * then ends in the desktop's tovel: link or, for a browser, in the session cookie and a redirect to
 * the path the sign-in began from. Only the provider page itself may post here.
 */
async function completeSignIn(ctx: Ctx, req: FastifyRequest, reply: FastifyReply) {
  const { idp } = req.params as { idp: string };
  const form = (req.body ?? {}) as Record<string, unknown>;
  const state = typeof form.state === "string" ? form.state : "";
  const ticket = findTicket(ctx, state, "idp_state");
  if (!PROVIDERS[idp] || !ticket || ticket.data.idp !== idp) return expired(reply);
  try {
    requireOwnSite(ctx, req);
  } catch {
    return page(reply, 403, "This sign-in came from another site", "<p>Start the sign-in again from Tovel.</p>");
  }
  const native = ticket.data.client === "native";
  const callback = (params: Record<string, string>) => `tovel:auth/callback?${new URLSearchParams({ ...params, state })}`;
  if (form.action === "cancel") {
    useTicket(ctx, ticket);
    return reply.redirect(native ? callback({ error: "access_denied" }) : "/sign-in?error=access_denied", 303);
  }
  // Where a browser returns is settled before anything is made, so a bad path cannot leave a
  // session or an account behind a failed answer.
  const returnTo = safeReturnPath(String(ticket.data.return_to ?? "/chats"), ctx.config.publicOrigin);
  const retry = `<p><a href="/auth/provider/${idp}?state=${encodeURIComponent(state)}">Try again</a></p>`;
  const email = typeof form.email === "string" ? form.email.trim().toLowerCase() : "";
  const name = normaliseName(typeof form.name === "string" ? form.name : "");
  if (!EMAIL_RE.test(email)) return page(reply, 400, "Check the address", `<p>Enter a valid email address.</p>${retry}`);
  if (name === null) return page(reply, 400, "Check the name", `<p>Use a name made of letters or other visible characters, without line breaks or control characters.</p>${retry}`);
  const password = typeof form.password === "string" ? form.password : "";
  const identity = ctx.db.one<{ user_id: string; secret_hash: string | null }>(
    "SELECT user_id, secret_hash FROM identities WHERE provider = ? AND subject = ?",
    idp,
    email,
  );
  let user = identity ? findCurrentUser(ctx, identity.user_id) : undefined;
  if (user && !user.deleted) {
    // Guesses at an identity's password are counted like those at an email address's.
    let right: boolean;
    try {
      right = await guess(ctx, req, [accountKey(`idp:${idp}:${email}`)], ClientCount.Failures, async (reservation, network) => {
        const ok = await verifyPassword(password, identity!.secret_hash, network);
        if (ok) reservation.succeeded();
        else reservation.failed();
        return ok;
      });
    } catch (error) {
      if (error instanceof ApiError && error.status === 429) return page(reply, 429, "Too many tries", `<p>${escapeHtml(error.detail)}</p>`);
      throw error;
    }
    if (!right) return page(reply, 401, "Check the password", `<p>The password is not right for this address.</p>${retry}`);
  } else {
    if (password.length < 8 || password.length > 1024) {
      return page(reply, 400, "Choose a password", `<p>Use at least 8 characters for the password of this address.</p>${retry}`);
    }
    const secretHash = await guess(ctx, req, [], ClientCount.PlacesOnly, (_r, network) => hashPassword(password, network));
    if (!findTicket(ctx, state, "idp_state")) return expired(reply);
    user = createUser(ctx, { displayName: Array.from(name || email.split("@")[0]).slice(0, 80).join(""), handleWish: email.split("@")[0], verified: true });
    ctx.db.run("INSERT OR REPLACE INTO identities (provider, subject, user_id, secret_hash) VALUES (?, ?, ?, ?)", idp, email, user.id, secretHash);
  }
  // The state is checked again, since the password check waited: a state is good for one sign-in.
  if (!findTicket(ctx, state, "idp_state")) return expired(reply);
  useTicket(ctx, ticket);
  if (native) {
    const code = issueTicket(ctx, "idp_code", user.id, { challenge: ticket.data.challenge, state: hashSecret(state) }, CODE_TTL);
    return reply.redirect(callback({ code }), 303);
  }
  startSession(ctx, req, reply, user.id, "web");
  return reply.redirect(returnTo, 303);
}
