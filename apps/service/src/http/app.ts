import cookie from "@fastify/cookie";
import cors from "@fastify/cors";
import Fastify, { type FastifyError, type FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { BusyError } from "../lib/gate.ts";
import { authenticate } from "./auth.ts";
import { ApiError } from "./errors.ts";
import { validationSentence } from "./validation.ts";

export const BODY_LIMIT = 1024 * 1024;
const BODY_METHODS = new Set(["POST", "PUT", "PATCH"]);

// Paths under /api/ that anyone may call without signing in.
const PUBLIC_API = new Set(["/api/health", "/api/features"]);

const SECRET_NAMES = new Set(["token", "state", "code", "code_verifier", "start_token", "pin_token", "mfa_token", "password", "pin"]);

/** A query member's name as a query parser might read it: decoded, lower-case, without "[...]". */
function memberName(raw: string): string | null {
  try {
    return decodeURIComponent(raw.replace(/\+/g, " ")).trim().toLowerCase().replace(/\[.*$/, "");
  } catch {
    return null;
  }
}

/**
 * The request line as logs may show it. Mailed links and sign-in steps carry one-use secrets in the
 * query, so the value of every member whose name, decoded, names a secret is hidden, however the
 * name is spelt ("%74oken", "Token", "token[]"); a name that does not decode is hidden too.
 */
export function redactUrl(url: string): string {
  const mark = url.indexOf("?");
  if (mark < 0) return url;
  const hash = url.indexOf("#", mark);
  const query = url.slice(mark + 1, hash < 0 ? undefined : hash);
  const members = query.split(/([&;])/).map((part) => {
    if (part === "&" || part === ";" || part === "") return part;
    const eq = part.indexOf("=");
    const name = memberName(eq < 0 ? part : part.slice(0, eq));
    if (eq < 0) return name === null ? "[hidden]" : part;
    return name === null || SECRET_NAMES.has(name) ? `${part.slice(0, eq)}=[hidden]` : part;
  });
  return url.slice(0, mark + 1) + members.join("") + (hash < 0 ? "" : "#[hidden]");
}

function errorBody(status: number, detail: string, code: string, retryAt: string | null = null) {
  return retryAt ? { detail, error: code, retry_at: retryAt } : { detail, error: code };
}

export function buildApp(ctx: Ctx): FastifyInstance {
  const app = Fastify({
    logger: ctx.config.logRequests
      ? {
          level: "info",
          ...(ctx.config.logStream ? { stream: ctx.config.logStream } : {}),
          serializers: {
            // Mailed links and sign-in steps carry one-use secrets in the query; logs never show them.
            req: (req: { method: string; url: string }) => ({ method: req.method, url: redactUrl(req.url) }),
          },
        }
      : false,
    bodyLimit: BODY_LIMIT,
    forceCloseConnections: true,
    // Bodies are checked as sent: no coercion of "5" into 5 and no silent removal of unknown members.
    ajv: { customOptions: { removeAdditional: false, coerceTypes: false, useDefaults: false, allErrors: false } },
  });

  app.decorateRequest("auth", null);
  app.register(cookie);
  app.register(cors, {
    // Pages on other origins may call with a bearer token; only origins the operator named may
    // send the session cookie along.
    origin: (origin, cb) => cb(null, origin ? (ctx.config.corsOrigins.includes(origin) ? origin : "*") : false),
    credentials: ctx.config.corsOrigins.length > 0,
    methods: ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"],
    allowedHeaders: ["Authorization", "Content-Type", "Accept", "Range"],
    exposedHeaders: ["Content-Length", "Content-Range"],
    maxAge: 600,
  });

  // The desktop host attaches a body only to POST, PUT and PATCH; any other method's body is
  // ignored rather than parsed, and an empty body is simply no body.
  app.removeContentTypeParser(["application/json", "text/plain"]);
  app.addContentTypeParser("application/json", { parseAs: "string" }, (req, raw, done) => {
    const textBody = raw as string;
    if (!BODY_METHODS.has(req.method) || textBody.trim() === "") return done(null, undefined);
    try {
      done(null, JSON.parse(textBody));
    } catch {
      done(new ApiError(400, "The request body is not valid JSON.", "malformed_json"), undefined);
    }
  });

  // Both hooks run for every request, so they take a callback rather than returning a promise:
  // nothing in them waits, and a promise and a turn of the microtask queue per request show in
  // the cost of every message under load.
  app.addHook("onRequest", (req, _reply, done) => {
    try {
      const path = req.url.split("?", 1)[0];
      const needsAuth = path.startsWith("/api/") && !PUBLIC_API.has(path) && req.method !== "OPTIONS";
      const wantsAuth = needsAuth || path === "/auth/logout";
      if (!wantsAuth) return done();
      if (!needsAuth) {
        // Signing out with a session that already ended still clears the cookie and succeeds.
        try {
          req.auth = authenticate(ctx, req);
        } catch {
          req.auth = null;
        }
        return done();
      }
      req.auth = authenticate(ctx, req);
      if (needsAuth && !req.auth) return done(new ApiError(401, "Sign in to continue.", "unauthorized"));
      done();
    } catch (error) {
      done(error as Error);
    }
  });

  app.addHook("onSend", (_req, reply, payload, done) => {
    reply.header("X-Content-Type-Options", "nosniff");
    done(null, payload);
  });

  app.setErrorHandler((error: FastifyError | ApiError, req, reply) => {
    if (error instanceof ApiError) {
      return reply.status(error.status).send(errorBody(error.status, error.detail, error.code, error.retryAt));
    }
    if (error instanceof BusyError) {
      return reply.status(503).header("Retry-After", "1").send(errorBody(503, error.message, "busy"));
    }
    if (error.validation) {
      return reply.status(400).send(errorBody(400, validationSentence(error.validation), "invalid_request"));
    }
    switch (error.code) {
      case "FST_ERR_CTP_BODY_TOO_LARGE":
        return reply.status(413).send(errorBody(413, "The request body is too large.", "body_too_large"));
      case "FST_ERR_CTP_INVALID_MEDIA_TYPE":
        return reply.status(415).send(errorBody(415, "Send the request body as JSON.", "unsupported_media_type"));
      case "FST_ERR_CTP_INVALID_CONTENT_LENGTH":
        return reply.status(400).send(errorBody(400, "The request body does not match its stated length.", "bad_request"));
    }
    const status = error.statusCode ?? 500;
    if (status >= 400 && status < 500) {
      return reply.status(status).send(errorBody(status, "The request could not be understood.", "bad_request"));
    }
    req.log.error(error);
    if (!ctx.config.logRequests) console.error(error);
    return reply.status(500).send(errorBody(500, "Something went wrong on the server. Try again.", "internal"));
  });

  return app;
}
