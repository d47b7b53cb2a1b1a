import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest } from "../http/errors.ts";
import { body, text } from "../http/validation.ts";
import { endpointAllowed, saveSubscription, vapidKeys } from "../model/push.ts";

const BASE64URL = "^[A-Za-z0-9_-]+={0,2}$";

export function registerPushRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/push/config", async (req) => {
    requireAuth(req);
    return { vapid_public_key: vapidKeys(ctx).publicKey };
  });

  app.post(
    "/api/push/subscriptions",
    {
      schema: body(
        {
          kind: { type: "string", enum: ["webpush", "apns", "fcm"] },
          token: text(2048, 1),
          keys: {
            type: "object",
            additionalProperties: false,
            required: ["p256dh", "auth"],
            properties: { p256dh: { type: "string", maxLength: 200, pattern: BASE64URL }, auth: { type: "string", maxLength: 100, pattern: BASE64URL } },
          },
        },
        ["kind", "token"],
      ),
    },
    async (req, reply) => {
      const { userId, sessionId } = requireAuth(req);
      const b = req.body as { kind: string; token: string; keys?: { p256dh: string; auth: string } };
      if (b.kind !== "webpush") throw badRequest("This server sends only web push notifications.", "push_kind");
      if (!b.keys) throw badRequest("A web push subscription needs its keys.", "push_keys");
      if (!endpointAllowed(ctx, b.token)) throw badRequest("That push address is not one this server can use.", "push_endpoint");
      saveSubscription(ctx, userId, sessionId, { endpoint: b.token, keys: b.keys });
      return reply.status(204).send();
    },
  );

  // Turning notifications off in one browser removes that browser's subscriptions, not the others'.
  app.delete("/api/push/subscriptions", async (req, reply) => {
    const { sessionId } = requireAuth(req);
    ctx.db.run("DELETE FROM push_subscriptions WHERE session_id = ?", sessionId);
    return reply.status(204).send();
  });
}
