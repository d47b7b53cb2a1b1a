import type { FastifyInstance } from "fastify";
import { existsSync } from "node:fs";
import { join } from "node:path";
import fastifyStatic from "@fastify/static";
import { SERVICE_VERSION } from "../config.ts";
import type { Ctx } from "../context.ts";
import { ApiError, notFound } from "../http/errors.ts";

export function registerServiceRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/health", async () => ({ status: "ok", version: SERVICE_VERSION }));
  app.get("/api/features", async () => ({ phone: true, sms_invites: true, dictation: false, native_call_media: false }));
}

const NOT_BUILT = "The web client has not been built yet. Run ./tovel build, then reload this page.";

// The built web client is served from the service's own origin so that a browser can use Tovel
// (and the end-to-end tests can drive it) without a second server. Paths the client routes itself
// (/chats/..., /sign-in) answer its start page.
export function registerWebClient(app: FastifyInstance, ctx: Ctx): void {
  const root = ctx.config.webRoot;
  const built = () => !!root && existsSync(join(root, "index.html"));
  if (root && existsSync(root)) {
    app.register(fastifyStatic, { root, wildcard: true, index: "index.html", serve: true, prefix: "/", decorateReply: true, cacheControl: false });
  }

  const isServicePath = (path: string) => path.startsWith("/api/") || path.startsWith("/auth/") || path.startsWith("/socket.io") || path.startsWith("/media/");

  app.setNotFoundHandler(async (req, reply) => {
    const path = req.url.split("?", 1)[0];
    if (isServicePath(path) || (req.method !== "GET" && req.method !== "HEAD")) {
      throw notFound("There is no such endpoint on this server.", "no_endpoint");
    }
    if (!built()) throw new ApiError(503, NOT_BUILT, "web_client_not_built");
    const last = path.split("/").pop() ?? "";
    if (last.includes(".")) throw notFound("There is no such file.", "no_file");
    reply.header("Cache-Control", "no-cache");
    return reply.sendFile("index.html", root!);
  });
}
