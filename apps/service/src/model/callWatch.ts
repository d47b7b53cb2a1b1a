// Keeps call records true when a device goes away without saying so: an unanswered call whose
// caller vanished ends after the ring time-out, and someone who is no longer in a call's media
// room (a closed tab, a crashed app, a desktop that could not send its leave) is taken out of the
// call, which then ends by the usual rules. Without this a call could ring on or show someone
// "in call" for ever.
import type { Ctx } from "../context.ts";
import { announceCall, endCall, leaveCall, occupiedCalls, staleUnanswered, type CallRow } from "./calls.ts";
import { pushCallEnd } from "./callPush.ts";

function ended(ctx: Ctx, before: CallRow, after: CallRow): void {
  announceCall(ctx, after);
  if (!before.ended_at && after.ended_at) pushCallEnd(ctx, after);
}

/** One pass of the watch; the service runs it every few seconds. */
export async function watchCalls(ctx: Ctx, now = Date.now()): Promise<void> {
  for (const call of staleUnanswered(ctx, now)) ended(ctx, call, endCall(ctx, call));
  const server = ctx.mediaServer;
  if (!server) return;
  for (const { call, present } of occupiedCalls(ctx)) {
    // Someone who joined moments ago may still be connecting to the media room.
    const grace = ctx.config.callWatch.connectGraceMs;
    const settled = present.filter((p) => !p.joined_at || now - Date.parse(p.joined_at) > grace);
    if (settled.length === 0) continue;
    const inRoom = await server.roomMembers(call.id);
    if (!inRoom) continue;
    let current = call;
    for (const p of settled) {
      if (inRoom.has(p.user_id)) continue;
      const after = leaveCall(ctx, current, p.user_id);
      ended(ctx, current, after);
      current = after;
      if (current.ended_at) break;
    }
  }
}
