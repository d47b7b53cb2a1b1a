// Character classes the markup rules are written in.

const WORDISH = /[\p{L}\p{N}\p{M}]/u;
const PUNCT_OR_SYMBOL = /[\p{P}\p{S}]/u;
const SPACE = /\s/u;

/** A letter, digit or combining mark. */
export function isWordish(c: string | undefined): boolean {
  if (c === undefined) return false;
  const code = c.charCodeAt(0);
  if (code < 128) return (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122);
  return WORDISH.test(c);
}

export function isPunctOrSymbol(c: string | undefined): boolean {
  if (c === undefined) return false;
  const code = c.charCodeAt(0);
  if (code < 128) return code > 32 && code < 127 && !isWordish(c);
  return PUNCT_OR_SYMBOL.test(c);
}
export function isSpace(c: string | undefined): boolean {
  if (c === undefined) return false;
  const code = c.charCodeAt(0);
  if (code < 128) return code === 32 || (code >= 9 && code <= 13);
  return SPACE.test(c);
}
export const ASCII_PUNCT = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
export const isAsciiPunct = (c: string | undefined): boolean => c !== undefined && c.length === 1 && ASCII_PUNCT.includes(c);

/** The character before index i, taking a surrogate pair whole. */
export function charBefore(s: string, i: number): string | undefined {
  if (i <= 0) return undefined;
  const low = s.charCodeAt(i - 1);
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) {
    const high = s.charCodeAt(i - 2);
    if (high >= 0xd800 && high <= 0xdbff) return s.slice(i - 2, i);
  }
  return s[i - 1];
}

/** The character at index i, taking a surrogate pair whole. */
export function charAt(s: string, i: number): string | undefined {
  if (i >= s.length) return undefined;
  const high = s.charCodeAt(i);
  if (high >= 0xd800 && high <= 0xdbff && i + 1 < s.length) {
    const low = s.charCodeAt(i + 1);
    if (low >= 0xdc00 && low <= 0xdfff) return s.slice(i, i + 2);
  }
  return s[i];
}
