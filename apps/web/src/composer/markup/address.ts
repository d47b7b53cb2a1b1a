// Addresses in message bodies: which ones may become links, where a bare address ends, and the
// "www." addresses that the display and the link card recognise inside plain text.
import { isWordish } from "./chars";

export const MAX_ADDRESS = 4096;

// Control characters, zero-width and direction marks, angle brackets, double quote and backslash
// never appear in an address that is offered as a link.
const FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2060-\u2064\ufeff<>"\\]/;
const WEB = /^https?:\/\/[^/?#\s]+\S*$/i;
const MAIL = /^mailto:[^@\s]+@\S+$/i;

/** Whether an address may be a link: http, https or mailto, short enough and free of hidden characters. */
export function validAddress(raw: string): boolean {
  const url = raw.trim();
  if (!url || url.length > MAX_ADDRESS || FORBIDDEN.test(url)) return false;
  return WEB.test(url) || MAIL.test(url);
}

const TRAILING = new Set([".", ",", ":", ";", "!", "?", "'", '"', "*", "_", "~", "`", "…"]);
const PAIRS: Record<string, string> = { ")": "(", "]": "[", "}": "{" };

/** Drops the punctuation that ends a sentence rather than the address. */
export function trimAddress(raw: string): string {
  let s = raw;
  for (;;) {
    const last = s[s.length - 1];
    if (last === undefined) return s;
    if (TRAILING.has(last)) {
      s = s.slice(0, -1);
      continue;
    }
    const opener = PAIRS[last];
    if (opener) {
      let open = 0;
      let close = 0;
      for (const c of s) {
        if (c === opener) open++;
        else if (c === last) close++;
      }
      if (close > open) {
        s = s.slice(0, -1);
        continue;
      }
    }
    return s;
  }
}

const SCHEME = /^(?:https?:\/\/|mailto:)/i;
const STOP = /[\s<>"\\`]/u;

/**
 * The bare address starting at `at`, or null. The character before must not be part of a word, a
 * path or an address ("/" or "@"), and the text must continue with http://, https:// or mailto:.
 */
export function bareAddressAt(s: string, at: number, end = s.length): string | null {
  const c = s[at];
  if (c !== "h" && c !== "H" && c !== "m" && c !== "M") return null;
  const before = s[at - 1];
  if (before !== undefined && (isWordish(before) || before === "/" || before === "@")) return null;
  if (!SCHEME.test(s.slice(at, Math.min(end, at + 8)))) return null;
  let stop = at;
  while (stop < end && !STOP.test(s[stop]!)) stop++;
  const url = trimAddress(s.slice(at, stop));
  return validAddress(url) ? url : null;
}

const WWW = /www\.[\p{L}\p{N}-]+(?:\.[\p{L}\p{N}-]+)+(?:[/?#][^\s<>"\\`]*)?/giu;

export interface WwwMatch {
  index: number;
  text: string;
  href: string;
}

/** "www." addresses inside a plain text run, as the display and the link card see them. */
export function wwwAddresses(text: string): WwwMatch[] {
  if (!/www\./i.test(text)) return [];
  const out: WwwMatch[] = [];
  for (const m of text.matchAll(WWW)) {
    const index = m.index!;
    const before = text[index - 1];
    if (before !== undefined && (/[\p{L}\p{N}\p{M}_]/u.test(before) || "@/.-".includes(before))) continue;
    const found = trimAddress(m[0]);
    const href = "https://" + found;
    if (!validAddress(href) || !found.slice(4).includes(".")) continue;
    out.push({ index, text: found, href });
  }
  return out;
}
