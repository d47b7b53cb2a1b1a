// The rules behind forwarding and new polls, without React: which messages can be forwarded,
// which chats they can go to and how the picker's filter matches them, and what a poll form may send.
import type { ChatRecord } from "../../api/types";
import type { Content } from "../content";
import type { MessagingState } from "../engine";
import { chatTitle } from "../texts";
import type { TimelineMessage } from "../types";

export const CANNOT_FORWARD = "This message cannot be forwarded.";
const FORWARDABLE = new Set(["text", "media", "location", "contact"]);

/** Whether a message offers "Forward" at all: something stored that still has its content. */
export const offersForward = (m: TimelineMessage): boolean => m.kind === "message" && m.seq > 0 && !m.deleted && m.content !== null;

/**
 * Why these messages cannot be forwarded, or null when all of them can. A message that was
 * deleted, could not be read, was never stored, or is of a type that has no forwarded form
 * refuses the whole set, so that nothing goes out with a gap in it.
 */
export function forwardRefusal(messages: readonly TimelineMessage[]): string | null {
  if (!messages.length) return CANNOT_FORWARD;
  for (const m of messages) if (!offersForward(m) || !FORWARDABLE.has(String(m.content!.type))) return CANNOT_FORWARD;
  return null;
}

/** Who may post: a direct chat always; otherwise when only admins may not post, or the user is one. */
export function mayPost(chat: ChatRecord): boolean {
  return chat.kind === "direct" || chat.only_admins_post !== true || chat.role === "owner" || chat.role === "admin";
}

export interface Target {
  id: string;
  title: string;
  /** "Channel in {space}" for a channel, else null. */
  detail: string | null;
}

export function targetOf(chat: ChatRecord, me: string): Target {
  if (chat.kind === "channel") {
    const space = typeof chat.space_name === "string" && chat.space_name ? chat.space_name : "a space";
    return { id: chat.id, title: "#" + (chat.title ?? ""), detail: `Channel in ${space}` };
  }
  return { id: chat.id, title: chatTitle(chat, me), detail: null };
}

/**
 * The chats a message can be forwarded to, in the list's order: those the user may post in,
 * without the assistant's chat. A filter must occur, ignoring case, in the title or the detail.
 */
export function forwardTargets(state: Pick<MessagingState, "chats" | "chatOrder">, me: string, filter = ""): Target[] {
  const needle = filter.trim().toLowerCase();
  const out: Target[] = [];
  for (const id of state.chatOrder) {
    const chat = state.chats.get(id);
    if (!chat || chat.kind === "assistant" || !mayPost(chat)) continue;
    const t = targetOf(chat, me);
    if (needle && !t.title.toLowerCase().includes(needle) && !(t.detail ?? "").toLowerCase().includes(needle)) continue;
    out.push(t);
  }
  return out;
}

export const forwardedText = (targets: number): string => (targets === 1 ? "Forwarded." : `Forwarded to ${targets} chats.`);

// ---- Polls ----

export const QUESTION_MAX = 200;
export const OPTION_MAX = 100;
export const OPTIONS_MIN = 2;
export const OPTIONS_MAX = 12;

/** Length in characters as a person counts them: an emoji or other astral character is one. */
const length = (s: string) => Array.from(s).length;

/**
 * The poll content a form gives, or the one sentence that says what to fix. The question and
 * the options are trimmed; blank options are dropped and at least two must remain.
 */
export function pollContent(question: string, options: readonly string[], multiple: boolean): { content: Content } | { error: string } {
  const q = question.trim();
  if (!q) return { error: "Write a question for the poll." };
  if (length(q) > QUESTION_MAX) return { error: `The question can have at most ${QUESTION_MAX} characters.` };
  const kept = options.map((o) => o.trim()).filter(Boolean);
  if (kept.some((o) => length(o) > OPTION_MAX)) return { error: `Each option can have at most ${OPTION_MAX} characters.` };
  if (kept.length < OPTIONS_MIN) return { error: "Give at least two options." };
  if (kept.length > OPTIONS_MAX) return { error: `A poll can have at most ${OPTIONS_MAX} options.` };
  return { content: { type: "poll", question: q, options: kept, multiple } };
}
