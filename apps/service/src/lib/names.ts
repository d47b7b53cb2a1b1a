// People's names as others see them: in chat titles, member lists, notifications and mentions. A name
// is one line of visible text; characters that break lines, hide text or reverse its direction could
// make it pose as something else (another person, a system line, a message), so they are refused.

export const NAME_REFUSED = "Use a name made of letters or other visible characters, without line breaks, control characters or direction marks.";

// Control characters (NUL, line feeds, escapes), line and paragraph separators, and the direction
// embeddings, overrides and isolates.
const FORBIDDEN = /[\p{Cc}\u2028\u2029\u202A-\u202E\u2066-\u2069]/u;
// A character someone can see: a letter, digit, mark on one, symbol (emoji) or punctuation.
const VISIBLE = /[\p{L}\p{N}\p{S}\p{P}]/u;
// Spaces of every width, and the invisible characters that may pad a name at either end.
const SPACES = /[\p{Zs}]+/gu;
const INVISIBLE_EDGES = /^[\p{Zs}\p{Cf}]+|[\p{Zs}\p{Cf}]+$/gu;

/**
 * Answers the name as stored: composed (NFC), spaces collapsed to one and trimmed, invisible padding
 * removed from both ends. Answers null when the name is not acceptable; an empty name answers "".
 */
export function normaliseName(value: string): string | null {
  const name = value.normalize("NFC");
  if (FORBIDDEN.test(name)) return null;
  const tidy = name.replace(SPACES, " ").replace(INVISIBLE_EDGES, "");
  if (tidy === "") return name.trim() === "" ? "" : null;
  return VISIBLE.test(tidy) ? tidy : null;
}
