import type { FastifyInstance, FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { ApiError } from "../http/errors.ts";
import { body } from "../http/validation.ts";
import { requireMember } from "../model/chats.ts";
import {
  announceCall,
  callHistory,
  callRecord,
  declineCall,
  joinCall,
  leaveCall,
  markRinging,
  openCallOf,
  requireVisibleCall,
  startCall,
  type CallRow,
} from "../model/calls.ts";
import { pushCallEnd, pushCallRing } from "../model/callPush.ts";
import { findUser } from "../model/users.ts";

const NO_MEDIA_SERVER = "Calls are not available on this server, because it has no media server.";

const callParam = (req: FastifyRequest) => (req.params as { call: string }).call;

export function registerCallRoutes(app: FastifyInstance, ctx: Ctx): void {
  /** The grant for one person and one call: its record, the media server's address and a token. */
  const grantFor = async (call: CallRow, userId: string, created = false) => {
    const server = ctx.mediaServer;
    if (!server) throw new ApiError(503, NO_MEDIA_SERVER, "no_media_server");
    const name = findUser(ctx, userId)?.display_name ?? "";
    // `created` tells the caller's device that this very request made the call, so exactly one
    // device generates and posts the call key; every other device waits for that key.
    return { call: callRecord(ctx, call), livekit_url: server.config.url, token: await server.grant(call.id, userId, name), created };
  };

  /** Tells everyone concerned about the change, and pushes the end to those whose pages are closed. */
  const changed = (before: CallRow, after: CallRow) => {
    const record = announceCall(ctx, after);
    if (!before.ended_at && after.ended_at) pushCallEnd(ctx, after);
    return record;
  };

  app.post(
    "/api/chats/:id/calls",
    { schema: body({ media: { type: "string", enum: ["voice", "video"] } }, ["media"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
      if (!ctx.mediaServer) throw new ApiError(503, NO_MEDIA_SERVER, "no_media_server");
      const { media } = req.body as { media: "voice" | "video" };
      const started = startCall(ctx, chat, userId, media);
      const grant = await grantFor(started.call, userId, started.created);
      if (started.ring.length > 0) {
        ctx.bus.toUsers(started.ring, "call.ring", grant.call);
        pushCallRing(ctx, started.call, started.ring);
      }
      announceCall(ctx, started.call);
      return grant;
    },
  );

  app.post("/api/calls/:call/join", async (req) => {
    const { userId } = requireAuth(req);
    const call = requireVisibleCall(ctx, callParam(req), userId);
    if (!ctx.mediaServer) throw new ApiError(503, NO_MEDIA_SERVER, "no_media_server");
    const joined = joinCall(ctx, call, userId);
    const grant = await grantFor(joined, userId);
    changed(call, joined);
    return grant;
  });

  app.post("/api/calls/:call/leave", async (req) => {
    const { userId } = requireAuth(req);
    const call = requireVisibleCall(ctx, callParam(req), userId);
    const after = leaveCall(ctx, call, userId);
    return after === call ? callRecord(ctx, after) : changed(call, after);
  });

  app.post("/api/calls/:call/decline", async (req) => {
    const { userId } = requireAuth(req);
    const call = requireVisibleCall(ctx, callParam(req), userId);
    const after = declineCall(ctx, call, userId);
    return after === call ? callRecord(ctx, after) : changed(call, after);
  });

  app.post("/api/calls/:call/ringing", async (req, reply) => {
    const { userId } = requireAuth(req);
    const call = requireVisibleCall(ctx, callParam(req), userId);
    if (call.ended_at) throw new ApiError(409, "This call has ended.", "call_ended");
    if (markRinging(ctx, call, userId)) announceCall(ctx, call);
    return reply.status(204).send();
  });

  app.get("/api/calls", async (req) => callHistory(ctx, requireAuth(req).userId));

  app.get("/api/calls/:call", async (req) => {
    const { userId } = requireAuth(req);
    return callRecord(ctx, requireVisibleCall(ctx, callParam(req), userId));
  });

  app.get("/api/chats/:id/calls/active", async (req) => {
    const { userId } = requireAuth(req);
    const { chat } = requireMember(ctx, (req.params as { id: string }).id, userId);
    const call = openCallOf(ctx, chat.id);
    return call && call.huddle ? callRecord(ctx, call) : null;
  });
}
