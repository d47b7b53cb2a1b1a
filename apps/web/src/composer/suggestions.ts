// What the composer suggests while typing: people after "@", channels after "#", emoji after ":".
// Pure rules, so they are tested without an editor.
import { EMOJI } from "./emoji";

export const MAX_SUGGESTIONS = 8;
export const MAX_QUERY = 40;

export type SuggestionKind = "mention" | "channel" | "emoji";

export interface Trigger {
  kind: SuggestionKind;
  query: string;
  /** Offset of the trigger character in the text before the cursor. */
  at: number;
}

/** The trigger being typed at the end of `before` (the text of the line up to the cursor), if any. */
export function triggerAt(before: string): Trigger | null {
  const mention = /(?:^|[\s(])@([^@\n\ufffc]*)$/u.exec(before);
  if (mention) {
    const query = mention[1]!;
    if (query.length > MAX_QUERY || /^\s/.test(query) || /\s{2}/.test(query)) return null;
    return { kind: "mention", query, at: before.length - query.length - 1 };
  }
  const channel = /(?:^|[\s(])#([\p{L}\p{N}\p{M}-]*)$/u.exec(before);
  if (channel && channel[1]!.length <= MAX_QUERY) return { kind: "channel", query: channel[1]!, at: before.length - channel[1]!.length - 1 };
  const emoji = /(?:^|[\s(]):([\w+-]{2,})$/u.exec(before);
  if (emoji && emoji[1]!.length <= MAX_QUERY) return { kind: "emoji", query: emoji[1]!, at: before.length - emoji[1]!.length - 1 };
  return null;
}

export interface Suggestion {
  kind: SuggestionKind;
  /** What is inserted: a person's id, a channel's name, or the emoji. */
  value: string;
  label: string;
  detail?: string;
}

function rank<T>(items: readonly T[], query: string, fields: (item: T) => string[], name: (item: T) => string): T[] {
  const q = query.toLowerCase();
  return items
    .filter((item) => fields(item).some((f) => f.toLowerCase().includes(q)))
    .sort((a, b) => {
      const sa = fields(a).some((f) => f.toLowerCase().startsWith(q)) ? 0 : 1;
      const sb = fields(b).some((f) => f.toLowerCase().startsWith(q)) ? 0 : 1;
      return sa - sb || name(a).localeCompare(name(b));
    })
    .slice(0, MAX_SUGGESTIONS);
}

export interface Person {
  id: string;
  name: string;
  handle?: string | null;
}

export function suggestPeople(people: readonly Person[], me: string, query: string): Suggestion[] {
  return rank(
    people.filter((p) => p.id !== me && p.name),
    query,
    (p) => [p.name, p.handle ?? ""].filter(Boolean),
    (p) => p.name,
  ).map((p) => ({ kind: "mention", value: p.id, label: p.name, ...(p.handle ? { detail: "@" + p.handle } : {}) }));
}

export interface Channel {
  name: string;
  detail?: string;
}

/**
 * A channel name as a reference can hold it: letters, digits, marks and hyphens, lower case, with
 * other runs turned into one hyphen, so "#" + the name reads back as the whole name.
 */
export function channelName(title: string): string {
  return title
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\p{M}]+/gu, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 80);
}

export function suggestChannels(channels: readonly Channel[], query: string): Suggestion[] {
  return rank(channels, query, (c) => [c.name], (c) => c.name).map((c) => ({ kind: "channel", value: c.name, label: "#" + c.name, ...(c.detail ? { detail: c.detail } : {}) }));
}

export function suggestEmoji(query: string): Suggestion[] {
  const q = query.toLowerCase();
  const starts = EMOJI.filter(([code]) => code.startsWith(q)).sort((a, b) => a[0].length - b[0].length || a[0].localeCompare(b[0]));
  const inner = EMOJI.filter(([code]) => !code.startsWith(q) && code.includes("_" + q));
  return [...starts, ...inner].slice(0, MAX_SUGGESTIONS).map(([code, emoji]) => ({ kind: "emoji", value: emoji, label: emoji, detail: ":" + code + ":" }));
}

/** The emoji for a complete shortcode typed between colons, if it is one. */
export function emojiFor(code: string): string | null {
  return EMOJI.find(([c]) => c === code.toLowerCase())?.[1] ?? null;
}
