// Which new messages deserve a system notification on the desktop: worked out from the chat list
// alone, by comparing each chat's last message with the one seen at the previous change.
import type { ChatRecord, QuietHours } from "../api/types";
import { incomingLast, mayNotify, type SpaceSettingOf } from "./rules";

/** Per chat id, the id of the last message seen. */
export type SeenLast = ReadonlyMap<string, string>;

/**
 * The chats whose last message changed to a new message from someone else worth telling about.
 * `seen` is null on the first pass, which only records; after it, a chat new to the list counts
 * as changed too (a new chat's first message is news).
 */
export function newMessageChats(
  seen: SeenLast | null,
  chats: Iterable<ChatRecord>,
  me: string,
  now: number,
  quietHours: QuietHours | null = null,
  spaceOf?: SpaceSettingOf,
): { seen: Map<string, string>; candidates: string[] } {
  const next = new Map<string, string>();
  const candidates: string[] = [];
  for (const chat of chats) {
    const lastId = (chat.last_message as { id?: unknown } | null | undefined)?.id;
    next.set(chat.id, typeof lastId === "string" ? lastId : "");
    if (!seen || !lastId || seen.get(chat.id) === lastId) continue;
    if (!incomingLast(chat, me)) continue;
    if (!(typeof chat.unread === "number" && chat.unread > 0)) continue;
    if (!mayNotify(chat, now, quietHours, spaceOf)) continue;
    candidates.push(chat.id);
  }
  return { seen: next, candidates };
}
