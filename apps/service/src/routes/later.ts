import type { FastifyInstance, FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { ApiError, notFound } from "../http/errors.ts";
import { requireMember } from "../model/chats.ts";

// Areas this service does not offer yet. Lists the client reads at start-up answer empty, lookups
// answer the 404 that means absence, and actions say plainly that they are not available; nothing
// pretends to have been done.
const unavailable = (what: string) => new ApiError(501, `${what} are not available on this server yet.`, "not_available");

export function registerLaterRoutes(app: FastifyInstance, ctx: Ctx): void {
  const emptyList = async () => [];
  app.get("/api/spaces", emptyList);
  app.get("/api/calls", emptyList);
  app.get("/api/scheduled", emptyList);
  app.get("/api/reminders", emptyList);
  app.get("/api/stars", async () => ({ items: [], next: null }));

  const memberList = async (req: FastifyRequest) => {
    requireMember(ctx, (req.params as { id: string }).id, requireAuth(req).userId);
    return [];
  };
  app.get("/api/chats/:id/pins", memberList);
  app.get("/api/chats/:id/stars", memberList);
  app.get("/api/chats/:id/calls/active", async (req) => {
    requireMember(ctx, (req.params as { id: string }).id, requireAuth(req).userId);
    return null;
  });

  app.post("/api/keys/backup/prompts", async (_req, reply) => reply.status(204).send());

  const noBackup = async () => {
    throw notFound("Key backup is not available on this server yet.", "no_backup");
  };
  for (const method of ["GET", "POST", "PUT", "DELETE"] as const) {
    app.route({ method, url: "/api/keys/backup", handler: noBackup });
    app.route({ method, url: "/api/keys/backup/*", handler: noBackup });
    app.route({ method, url: "/api/keys/escrow/*", handler: noBackup });
    app.route({ method, url: "/api/devices/signing-key/backup", handler: noBackup });
  }

  app.get("/api/spaces/:id", async () => {
    throw notFound("That space does not exist.", "space_not_found");
  });
  app.get("/api/calls/:call", async () => {
    throw notFound("That call does not exist.", "call_not_found");
  });
  app.post("/api/chats/:id/calls", async () => {
    throw unavailable("Calls");
  });
  app.post("/api/media/uploads", async () => {
    throw unavailable("Attachments");
  });
  app.post("/api/media/multipart", async () => {
    throw unavailable("Attachments");
  });
  app.get("/api/media/url", async () => {
    throw notFound("That file is not stored on this server.", "file_not_found");
  });
  app.post("/api/chats/:id/scheduled", async () => {
    throw unavailable("Scheduled messages");
  });
  app.post("/api/chats/:id/reminders", async () => {
    throw unavailable("Reminders");
  });
}
