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
  app.get("/api/scheduled", emptyList);
  app.get("/api/reminders", emptyList);
  app.get("/api/stars", async () => ({ items: [], next: null }));

  const memberList = async (req: FastifyRequest) => {
    requireMember(ctx, (req.params as { id: string }).id, requireAuth(req).userId);
    return [];
  };
  app.get("/api/chats/:id/pins", memberList);
  app.get("/api/chats/:id/stars", memberList);

  app.get("/api/spaces/:id", async () => {
    throw notFound("That space does not exist.", "space_not_found");
  });
  app.post("/api/chats/:id/scheduled", async () => {
    throw unavailable("Scheduled messages");
  });
  app.post("/api/chats/:id/reminders", async () => {
    throw unavailable("Reminders");
  });
}
