// Which new messages deserve a system notification on the desktop: worked out from the chat list
// alone, by comparing each chat's last message with the one seen at the previous change.
import type { ChatRecord } from "../api/types";
import { isMuted } from "../chat/texts";

/** Per chat id, the id of the last message seen. */
export type SeenLast = ReadonlyMap<string, string>;

/**
 * The chats whose last message changed to a new message from someone else worth telling about.
 * `seen` is null on the first pass, which only records; after it, a chat new to the list counts
 * as changed too (a new chat's first message is news).
 */
export function newMessageChats(seen: SeenLast | null, chats: Iterable<ChatRecord>, me: string, now: number): { seen: Map<string, string>; candidates: string[] } {
  const next = new Map<string, string>();
  const candidates: string[] = [];
  for (const chat of chats) {
    const last = chat.last_message as { id?: unknown; kind?: unknown; sender_id?: unknown } | null | undefined;
    const id = last && typeof last.id === "string" ? last.id : "";
    next.set(chat.id, id);
    if (!seen || !last || !id || seen.get(chat.id) === id) continue;
    if (last.kind !== "message" || last.sender_id === me) continue;
    if (!(typeof chat.unread === "number" && chat.unread > 0)) continue;
    if (isMuted(chat, now) || (chat.mentions_only === true && chat.mentioned !== true)) continue;
    candidates.push(chat.id);
  }
  return { seen: next, candidates };
}
