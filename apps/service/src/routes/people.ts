import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, notFound } from "../http/errors.ts";
import { body, bool, queryText, text, uuid, UUID_RE } from "../http/validation.ts";
import { nowIso } from "../lib/time.ts";
import { allows, findCurrentUser, presenceVisible, privacyOf, userRecord, type UserRow } from "../model/users.ts";

const NOT_ON_TOVEL = "That person is not on Tovel.";
/** People whose presence one request may ask for. */
export const MAX_PRESENCE_IDS = 500;

function findableByPhone(ctx: Ctx, owner: UserRow, viewerId: string): boolean {
  return owner.id !== viewerId && allows(ctx, owner, viewerId, privacyOf(owner).findable_by_phone);
}

function requirePerson(ctx: Ctx, id: string): UserRow {
  const user = UUID_RE.test(id) ? findCurrentUser(ctx, id) : undefined;
  if (!user || user.deleted) throw notFound(NOT_ON_TOVEL, "user_not_found");
  return user;
}

/** What presence `viewerId` may see of `owner`: nothing when the owner hides their last seen or blocked the viewer. */
export function presenceOf(ctx: Ctx, owner: UserRow, viewerId: string) {
  if (!presenceVisible(ctx, owner, viewerId)) return { online: false, last_seen: null };
  const online = ctx.presence.isUserOnline(owner.id);
  return { online, last_seen: online ? nowIso() : owner.last_seen_at };
}

export function registerPeopleRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/users/search", async (req) => {
    const { userId } = requireAuth(req);
    const q = (queryText(req.query as Record<string, unknown>, "q", 320) ?? "").trim().toLowerCase();
    if (!q.includes("@")) return [];
    // Only an exact address finds someone, so the directory cannot be listed by guessing prefixes.
    const rows = ctx.db.all<UserRow>("SELECT * FROM users WHERE email = ? AND email_verified = 1 AND deleted = 0 AND merged_into IS NULL", q);
    return rows.map((row) => userRecord(ctx, row, userId));
  });

  app.get("/api/users/by-phone/:digits", async (req) => {
    const { userId } = requireAuth(req);
    const digits = (req.params as { digits: string }).digits;
    if (!/^[0-9]{7,15}$/.test(digits)) throw badRequest("Check the number. It does not look like a phone number.", "invalid_phone");
    const row = ctx.db.one<UserRow>("SELECT * FROM users WHERE phone = ? AND deleted = 0 AND merged_into IS NULL", `+${digits}`);
    if (!row || !findableByPhone(ctx, row, userId)) throw notFound("Nobody on Tovel has that number.", "user_not_found");
    return userRecord(ctx, row, userId);
  });

  app.get("/api/users/:id", async (req) => {
    const { userId } = requireAuth(req);
    // A deleted account still answers, as "Deleted account", so chats can show who sent what.
    const id = (req.params as { id: string }).id;
    const user = UUID_RE.test(id) ? findCurrentUser(ctx, id) : undefined;
    if (!user) throw notFound(NOT_ON_TOVEL, "user_not_found");
    return userRecord(ctx, user, userId);
  });

  app.post(
    "/api/contacts/match",
    { schema: body({ numbers: { type: "array", maxItems: 1000, items: text(32, 1) } }, ["numbers"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const found = new Map<string, ReturnType<typeof userRecord>>();
      for (const raw of (req.body as { numbers: string[] }).numbers) {
        const digits = raw.replace(/[^0-9]/g, "");
        if (digits.length < 7 || digits.length > 15) continue;
        const row = ctx.db.one<UserRow>("SELECT * FROM users WHERE phone = ? AND deleted = 0 AND merged_into IS NULL", `+${digits}`);
        if (row && findableByPhone(ctx, row, userId)) found.set(row.id, userRecord(ctx, row, userId));
      }
      return [...found.values()];
    },
  );

  app.get("/api/contacts", async (req) => {
    const { userId } = requireAuth(req);
    return ctx.db
      .all<UserRow>(
        "SELECT u.* FROM contacts c JOIN users u ON u.id = c.contact_id WHERE c.user_id = ? AND u.deleted = 0 AND u.merged_into IS NULL ORDER BY u.display_name",
        userId,
      )
      .map((row) => userRecord(ctx, row, userId));
  });

  app.put("/api/contacts/:userId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const other = requirePerson(ctx, (req.params as { userId: string }).userId);
    if (other.id === userId) throw badRequest("You cannot add yourself as a contact.", "self_contact");
    ctx.db.run("INSERT OR IGNORE INTO contacts (user_id, contact_id, created_at) VALUES (?, ?, ?)", userId, other.id, nowIso());
    // Contacts can see more of each other's profile, so the other person's devices refresh it.
    ctx.bus.toUsers([other.id], "user.updated", { user_id: userId });
    return reply.status(204).send();
  });

  app.delete("/api/contacts/:userId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const other = requirePerson(ctx, (req.params as { userId: string }).userId);
    ctx.db.run("DELETE FROM contacts WHERE user_id = ? AND contact_id = ?", userId, other.id);
    ctx.bus.toUsers([other.id], "user.updated", { user_id: userId });
    return reply.status(204).send();
  });

  app.put("/api/blocks/:userId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const other = requirePerson(ctx, (req.params as { userId: string }).userId);
    if (other.id === userId) throw badRequest("You cannot block yourself.", "self_block");
    ctx.db.run("INSERT OR IGNORE INTO blocks (user_id, blocked_id, created_at) VALUES (?, ?, ?)", userId, other.id, nowIso());
    ctx.bus.toUsers([userId], "user.updated", { user_id: other.id });
    return reply.status(204).send();
  });

  app.delete("/api/blocks/:userId", async (req, reply) => {
    const { userId } = requireAuth(req);
    const other = requirePerson(ctx, (req.params as { userId: string }).userId);
    ctx.db.run("DELETE FROM blocks WHERE user_id = ? AND blocked_id = ?", userId, other.id);
    ctx.bus.toUsers([userId], "user.updated", { user_id: other.id });
    return reply.status(204).send();
  });

  app.post(
    "/api/reports",
    {
      bodyLimit: 128 * 1024,
      schema: body({
        user_id: uuid,
        chat_id: uuid,
        reason: { type: "string", enum: ["spam", "harassment", "threat", "impersonation", "illegal", "other"] },
        note: text(2000),
        messages: {
          type: "array",
          maxItems: 10,
          items: {
            type: "object",
            additionalProperties: false,
            properties: { message_id: uuid, sender_id: uuid, text: text(4000), sent_at: text(40) },
          },
        },
        block: bool,
        message_id: uuid,
        message_text: text(4000),
      }, ["reason"]),
    },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const b = req.body as { user_id?: string; chat_id?: string; block?: boolean };
      if (!b.user_id && !b.chat_id) throw badRequest("Say whom or which chat you are reporting.", "no_target");
      const target = b.user_id ? requirePerson(ctx, b.user_id) : undefined;
      ctx.db.run("INSERT INTO reports (id, reporter_id, body, created_at) VALUES (?, ?, ?, ?)", crypto.randomUUID(), userId, JSON.stringify(b), nowIso());
      if (b.block && target && target.id !== userId) {
        ctx.db.run("INSERT OR IGNORE INTO blocks (user_id, blocked_id, created_at) VALUES (?, ?, ?)", userId, target.id, nowIso());
      }
      return reply.status(204).send();
    },
  );

  const presenceOfIds = (viewerId: string, ids: string[]) => {
    if (ids.length > MAX_PRESENCE_IDS) throw badRequest(`Ask for at most ${MAX_PRESENCE_IDS} people at a time.`, "too_many_ids");
    const answer: Record<string, { online: boolean; last_seen: string | null }> = {};
    for (const id of new Set(ids)) {
      const row = UUID_RE.test(id) ? findCurrentUser(ctx, id) : undefined;
      if (row && !row.deleted) answer[id] = presenceOf(ctx, row, viewerId);
    }
    return answer;
  };

  // A few ids fit in the query; hundreds of them make a request line longer than web servers take,
  // so clients send longer lists in the body of the POST below.
  app.get("/api/presence", async (req) => {
    const { userId } = requireAuth(req);
    const ids = (queryText(req.query as Record<string, unknown>, "ids", 40_000) ?? "").split(",").map((s) => s.trim()).filter(Boolean);
    return presenceOfIds(userId, ids);
  });

  app.post(
    "/api/presence",
    { schema: body({ ids: { type: "array", maxItems: MAX_PRESENCE_IDS, items: text(64, 1) } }, ["ids"]) },
    async (req) => presenceOfIds(requireAuth(req).userId, (req.body as { ids: string[] }).ids),
  );
}
