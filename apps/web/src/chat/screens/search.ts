// What a search result shows, derived without React: the chat's name, who wrote it, when, and a
// short piece of its text with the searched words marked.
import type { ChatRecord } from "../../api/types";
import { chatTitle, rowTime } from "../texts";
import type { TimelineMessage } from "../types";
import { authorName, previewLine } from "./timeline";

/** How many characters of a message's text a result shows at most. */
export const SNIPPET_LENGTH = 140;
/** How many characters before the first match stay in view when the text is cut. */
const LEAD = 40;

/** The words a query searches for, as the engine splits them. */
export function searchWords(query: string): string[] {
  return query.toLowerCase().split(/\s+/).filter(Boolean);
}

export interface Piece {
  text: string;
  match: boolean;
}

/** The stretches of `text` where any of the words occur (case-insensitive), merged where they touch. */
function matchRanges(text: string, words: readonly string[]): [number, number][] {
  const lower = text.toLowerCase();
  const ranges: [number, number][] = [];
  for (const word of words) {
    for (let at = lower.indexOf(word); at >= 0; at = lower.indexOf(word, at + word.length)) ranges.push([at, at + word.length]);
  }
  ranges.sort((a, b) => a[0] - b[0]);
  const merged: [number, number][] = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([r[0], r[1]]);
  }
  return merged;
}

/**
 * A message's text on one line, cut to about `max` characters around the first match (with an
 * ellipsis where it was cut), split into pieces with the matches marked.
 */
export function snippet(text: string, words: readonly string[], max = SNIPPET_LENGTH): Piece[] {
  const line = text.replace(/\s+/g, " ").trim();
  const first = matchRanges(line, words)[0]?.[0] ?? 0;
  let start = 0;
  let end = line.length;
  if (line.length > max) {
    start = Math.max(0, Math.min(first - LEAD, line.length - max));
    // Start at a word rather than inside one.
    if (start > 0) {
      const space = line.indexOf(" ", start);
      if (space >= 0 && space < first) start = space + 1;
    }
    end = Math.min(line.length, start + max);
  }
  const cut = line.slice(start, end);
  const pieces: Piece[] = [];
  let at = 0;
  for (const [a, b] of matchRanges(cut, words)) {
    if (a > at) pieces.push({ text: cut.slice(at, a), match: false });
    pieces.push({ text: cut.slice(a, b), match: true });
    at = b;
  }
  if (at < cut.length) pieces.push({ text: cut.slice(at), match: false });
  if (start > 0) pieces.unshift({ text: "…", match: false });
  if (end < line.length) pieces.push({ text: "…", match: false });
  return pieces;
}

export interface SearchRow {
  id: string;
  chat: string;
  sender: string;
  time: string;
  pieces: Piece[];
  /** Where the result leads: the message in its chat, or in its thread. */
  href: string;
}

export function searchRow(m: TimelineMessage, chat: ChatRecord | undefined, me: string, words: readonly string[], now = Date.now()): SearchRow {
  const chatPath = `/chats/${encodeURIComponent(m.chatId)}`;
  const message = encodeURIComponent(m.id);
  return {
    id: m.id,
    chat: chat ? chatTitle(chat, me) : "",
    sender: m.senderId === me ? "You" : authorName(chat, m.senderId),
    time: rowTime(new Date(m.createdAt).toISOString(), now),
    pieces: snippet(previewLine(m, me), words),
    href: m.threadRoot ? `${chatPath}?thread=${encodeURIComponent(m.threadRoot)}&m=${message}` : `${chatPath}?m=${message}`,
  };
}

/** The chats a search can be narrowed to, by name, in list order. */
export function searchScopes(order: readonly string[], chats: ReadonlyMap<string, ChatRecord>, me: string): { id: string; name: string }[] {
  return order.flatMap((id) => {
    const chat = chats.get(id);
    if (!chat || chat.kind === "assistant") return [];
    return [{ id, name: chatTitle(chat, me) || "Unnamed chat" }];
  });
}
