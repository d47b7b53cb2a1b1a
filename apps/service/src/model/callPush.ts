// Web pushes about calls, for people whose Tovel pages are all closed: the ring, and its end (a
// missed call, or the word that another device answered or declined). Calls ring through quiet
// hours, as the settings promise; a silenced caller never rings.
import type { Ctx } from "../context.ts";
import { findChat } from "./chats.ts";
import { participants, type CallRow } from "./calls.ts";
import { deliverPush } from "./push.ts";
import { findUser } from "./users.ts";

function titles(ctx: Ctx, call: CallRow): { title: string; caller: string } {
  const caller = findUser(ctx, call.started_by)?.display_name || "Someone";
  const chat = findChat(ctx, call.chat_id);
  return { title: chat?.kind === "direct" ? caller : chat?.title || "Tovel", caller };
}

export function pushCallRing(ctx: Ctx, call: CallRow, userIds: readonly string[]): void {
  const { title, caller } = titles(ctx, call);
  for (const userId of userIds) {
    if (ctx.presence.isUserOnline(userId)) continue;
    deliverPush(ctx, userId, {
      type: "call",
      chat_id: call.chat_id,
      call_id: call.id,
      media: call.media,
      title,
      body: `Incoming ${call.media} call`,
      caller,
    });
  }
}

export function pushCallEnd(ctx: Ctx, call: CallRow): void {
  if (call.huddle) return;
  const { title, caller } = titles(ctx, call);
  for (const p of participants(ctx, call.id)) {
    if (p.user_id === call.started_by || ctx.presence.isUserOnline(p.user_id)) continue;
    const reason = p.state === "missed" || p.state === "silenced" ? "missed" : p.state === "declined" ? "declined_elsewhere" : "answered_elsewhere";
    deliverPush(ctx, p.user_id, { type: "call_end", chat_id: call.chat_id, call_id: call.id, media: call.media, title, caller, reason });
  }
}
