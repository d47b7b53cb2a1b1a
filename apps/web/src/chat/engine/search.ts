// Local search: messages are end-to-end encrypted, so the service cannot search them; this device
// searches the lists it holds, in memory and in its sealed store.
import { chatOfKey, type TimelineMessage } from "../types";
import type { MessagingContext } from "./context";
import { cleanStored, searchText } from "./relations";

export interface SearchOptions {
  chatId?: string;
  limit?: number;
}

/** Messages whose text holds every word of the query, newest first. */
export async function searchMessages(ctx: MessagingContext, query: string, options: SearchOptions = {}): Promise<TimelineMessage[]> {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const keys = new Set<string>();
  const inScope = (key: string) => !options.chatId || chatOfKey(key) === options.chatId;
  const prefix = options.chatId ? `msgs:${options.chatId}` : "msgs:";
  for (const k of await ctx.store.keys(prefix).catch(() => [] as string[])) {
    const key = k.slice("msgs:".length);
    if (inScope(key)) keys.add(key);
  }
  for (const key of ctx.state.messages.keys()) if (inScope(key)) keys.add(key);
  const found = new Map<string, TimelineMessage>();
  for (const key of keys) {
    const list = ctx.state.messages.get(key) ?? cleanStored(await ctx.store.get(`msgs:${key}`).catch(() => undefined));
    for (const m of list) {
      if (m.kind !== "message" || found.has(m.id) || !ctx.chat(m.chatId)) continue;
      const text = searchText(m).toLowerCase();
      if (text && words.every((w) => text.includes(w))) found.set(m.id, m);
    }
  }
  return [...found.values()].sort((a, b) => b.createdAt - a.createdAt).slice(0, options.limit ?? 50);
}
