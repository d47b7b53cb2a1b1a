// The inline level of the markup: escapes, code spans, links, bold, italic, strike, channel
// references, bare addresses and mentions. Searches that could rescan a line again and again are
// answered from tables built once per block (bracket pairs, parenthesis pairs, backtick runs, run
// ends) or from a memo of failed closer searches, so a block parses in close to linear time.
import { MAX_ADDRESS, trimAddress, validAddress } from "./address";
import { isAsciiPunct, isPunctOrSymbol, isSpace, isWordish } from "./chars";
import type { Inline, MarkType, MentionName } from "./types";

export const MAX_LINK_TEXT = 1000;
export const MAX_LINK_ADDRESS = 2048;
const MAX_CHANNEL = 80;
/** A run of address characters longer than this is never a link (the limit is 4096 after trimming). */
const MAX_ADDRESS_RUN = MAX_ADDRESS + 512;

const MARKS: Record<string, MarkType> = { "*": "bold", _: "italic", "~": "strike" };
const MARK_BIT: Record<string, number> = { "*": 1, _: 2, "~": 4 };
const ADDRESS_STOP = /[\s<>"\\`]/u;
const SCHEME = /^(?:https?:\/\/|mailto:)/i;

/** Mention names grouped by their first character, longest first, so "@" tries only likely names. */
export class MentionIndex {
  private readonly byFirst = new Map<string, MentionName[]>();

  constructor(mentions: readonly MentionName[]) {
    for (const m of mentions) {
      if (!m.name) continue;
      const list = this.byFirst.get(m.name[0]!) ?? [];
      list.push(m);
      this.byFirst.set(m.name[0]!, list);
    }
    for (const list of this.byFirst.values()) list.sort((a, b) => b.name.length - a.name.length);
  }

  /** The mention starting at the "@" at `at`, or null. */
  at(s: string, at: number, end: number): MentionName | null {
    if (isWordish(charBeforeAt(s, at))) return null;
    const list = this.byFirst.get(s[at + 1] ?? "");
    if (!list) return null;
    for (const m of list) {
      const after = at + 1 + m.name.length;
      if (after > end || !s.startsWith(m.name, at + 1)) continue;
      if (!isWordish(charAtOrUndefined(s, after))) return m;
    }
    return null;
  }
}

function charBeforeAt(s: string, i: number): string | undefined {
  if (i <= 0) return undefined;
  const c = s.charCodeAt(i - 1);
  if (c >= 0xdc00 && c <= 0xdfff && i >= 2) return s.slice(i - 2, i);
  return s[i - 1];
}

function charAtOrUndefined(s: string, i: number): string | undefined {
  if (i >= s.length) return undefined;
  const c = s.charCodeAt(i);
  if (c >= 0xd800 && c <= 0xdbff) return s.slice(i, i + 2);
  return s[i];
}

interface LinkMatch {
  textStart: number;
  textEnd: number;
  href: string;
  next: number;
}

/** One block's text with its tables. */
export class InlineParser {
  private readonly n: number;
  private lineEndTable: Int32Array | null = null;
  private runStopTable: Int32Array | null = null;
  private bracketTable: Int32Array | null = null;
  private parenTable: Int32Array | null = null;
  /** Start positions of maximal backtick runs, by run length. */
  private readonly runs = new Map<number, number[]>();
  private readonly failedCloser = new Map<string, { from: number; to: number }>();

  constructor(
    private readonly s: string,
    private readonly markup: boolean,
    private readonly mentions: MentionIndex,
  ) {
    this.n = s.length;
  }

  // The tables are built on first use: most bodies are short plain sentences that need none.
  private get lineEnd(): Int32Array {
    if (this.lineEndTable) return this.lineEndTable;
    const { s, n } = this;
    const t = new Int32Array(n + 1);
    let line = n;
    t[n] = n;
    for (let i = n - 1; i >= 0; i--) {
      if (s.charCodeAt(i) === 10) line = i;
      t[i] = line;
    }
    return (this.lineEndTable = t);
  }

  private get runStop(): Int32Array {
    if (this.runStopTable) return this.runStopTable;
    const { s, n } = this;
    const t = new Int32Array(n + 1);
    let stop = n;
    t[n] = n;
    for (let i = n - 1; i >= 0; i--) {
      const code = s.charCodeAt(i);
      if (code === 60 || code === 62 || code === 34 || code === 92 || code === 96 || (code < 128 ? code === 32 || (code >= 9 && code <= 13) : ADDRESS_STOP.test(s[i]!))) stop = i;
      t[i] = stop;
    }
    return (this.runStopTable = t);
  }

  private get bracket(): Int32Array {
    if (!this.bracketTable) this.buildTables();
    return this.bracketTable!;
  }

  private get paren(): Int32Array {
    if (!this.parenTable) this.buildTables();
    return this.parenTable!;
  }

  private buildTables(): void {
    const { s, n } = this;
    this.bracketTable = new Int32Array(n).fill(-1);
    this.parenTable = new Int32Array(n).fill(-1);
    const paren = this.parenTable;
    const bracket = this.bracketTable;
    for (let i = 0; i < n; ) {
      if (s[i] !== "`") {
        i++;
        continue;
      }
      let j = i;
      while (j < n && s[j] === "`") j++;
      const list = this.runs.get(j - i) ?? [];
      list.push(i);
      this.runs.set(j - i, list);
      i = j;
    }
    // Parentheses pair up within a stretch without whitespace, as an address cannot hold any.
    const parens: number[] = [];
    for (let i = 0; i < n; i++) {
      const c = s[i]!;
      if (c === "(") parens.push(i);
      else if (c === ")") {
        const open = parens.pop();
        if (open !== undefined) paren[open] = i;
      } else if (isSpace(c)) parens.length = 0;
    }
    // Brackets pair up on one line, skipping escapes and code spans.
    const brackets: number[] = [];
    for (let i = 0; i < n; ) {
      const c = s[i]!;
      if (c === "\n") {
        brackets.length = 0;
        i++;
      } else if (c === "\\" && isAsciiPunct(s[i + 1])) i += 2;
      else if (c === "`") {
        const k = this.runLength(i, n);
        const close = this.codeClose(i + k, k, this.lineEnd[i]!);
        i = close >= 0 ? close + k : i + k;
      } else {
        if (c === "[") brackets.push(i);
        else if (c === "]") {
          const open = brackets.pop();
          if (open !== undefined) bracket[open] = i;
        }
        i++;
      }
    }
  }

  private runLength(i: number, end: number): number {
    let j = i;
    while (j < end && this.s[j] === "`") j++;
    return j - i;
  }

  /** Where the code span opened by a run of k backticks ending at `from` closes, or -1. */
  private codeClose(from: number, k: number, limit: number): number {
    if (!this.bracketTable) this.buildTables();
    const list = this.runs.get(k);
    if (!list) return -1;
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (list[mid]! < from) lo = mid + 1;
      else hi = mid;
    }
    const at = list[lo];
    return at !== undefined && at + k <= limit ? at : -1;
  }

  parse(): Inline[] {
    return this.range(0, this.n, 0, false);
  }

  private range(start: number, end: number, open: number, inLink: boolean): Inline[] {
    const { s, markup } = this;
    const out: Inline[] = [];
    let text = "";
    let from = start;
    const flush = (to: number) => {
      text += s.slice(from, to);
      if (text) {
        const last = out[out.length - 1];
        if (last?.type === "text") last.text += text;
        else out.push({ type: "text", text });
      }
      text = "";
    };
    let i = start;
    while (i < end) {
      const c = s[i]!;
      if (markup && c === "\\" && i + 1 < end && isAsciiPunct(s[i + 1])) {
        text += s.slice(from, i) + s[i + 1];
        i += 2;
        from = i;
        continue;
      }
      if (markup && c === "`") {
        const k = this.runLength(i, end);
        const close = this.codeClose(i + k, k, Math.min(this.lineEnd[i]!, end));
        if (close < 0) {
          i += k;
          continue;
        }
        flush(i);
        let code = s.slice(i + k, close);
        if (code.length > 2 && code[0] === " " && code[code.length - 1] === " " && code.trim() !== "") code = code.slice(1, -1);
        out.push({ type: "code", text: code });
        i = close + k;
        from = i;
        continue;
      }
      if (markup && !inLink && c === "[") {
        const link = this.linkAt(i, end);
        if (link) {
          flush(i);
          out.push({ type: "link", href: link.href, auto: false, children: this.range(link.textStart, link.textEnd, open, true) });
          i = link.next;
          from = i;
          continue;
        }
      }
      if (markup && (c === "*" || c === "_" || c === "~") && !(open & MARK_BIT[c]!)) {
        const close = this.canOpen(i) ? this.closer(i, c, end, inLink) : -1;
        if (close >= 0) {
          flush(i);
          out.push({ type: MARKS[c]!, children: this.range(i + 1, close, open | MARK_BIT[c]!, inLink) });
          i = close + 1;
          from = i;
          continue;
        }
      }
      if (!inLink) {
        const skip = this.reference(i, end, markup);
        if (skip) {
          flush(i);
          out.push(skip.node);
          i += skip.length;
          from = i;
          continue;
        }
      }
      i++;
    }
    flush(end);
    return out;
  }

  /** A channel reference, bare address or mention starting at i (outside link text). */
  private reference(i: number, end: number, markup: boolean): { node: Inline; length: number } | null {
    const c = this.s[i]!;
    if (markup && c === "#") {
      const name = this.channelAt(i, end);
      return name ? { node: { type: "channel", name: name.name }, length: name.length } : null;
    }
    if (c === "h" || c === "H" || c === "m" || c === "M") {
      const url = this.addressAt(i, end);
      return url ? { node: { type: "link", href: url, auto: true, children: [{ type: "text", text: url }] }, length: url.length } : null;
    }
    if (c === "@") {
      const m = this.mentions.at(this.s, i, end);
      return m ? { node: { type: "mention", id: m.id, name: m.name }, length: 1 + m.name.length } : null;
    }
    return null;
  }

  private channelAt(i: number, end: number): { name: string; length: number } | null {
    const s = this.s;
    const before = charBeforeAt(s, i);
    if (isWordish(before) || before === "&" || before === "#" || before === "/") return null;
    const first = charAtOrUndefined(s, i + 1);
    if (first === undefined || i + 1 >= end || !/[\p{L}\p{N}]/u.test(first)) return null;
    let j = i + 1 + first.length;
    let count = 1;
    while (j < end && count < MAX_CHANNEL) {
      const ch = charAtOrUndefined(s, j)!;
      if (!(ch === "-" || isWordish(ch))) break;
      j += ch.length;
      count++;
    }
    let name = s.slice(i + 1, j);
    const trimmed = name.replace(/-+$/, "");
    name = trimmed;
    return { name, length: 1 + name.length };
  }

  private addressAt(i: number, end: number): string | null {
    const s = this.s;
    const before = s[i - 1];
    if (before !== undefined && (isWordish(charBeforeAt(s, i)) || before === "/" || before === "@")) return null;
    if (!SCHEME.test(s.slice(i, Math.min(end, i + 8)))) return null;
    const stop = Math.min(this.runStop[i]!, end);
    if (stop - i > MAX_ADDRESS_RUN) return null;
    const url = trimAddress(s.slice(i, stop));
    return validAddress(url) ? url : null;
  }

  private linkAt(i: number, end: number): LinkMatch | null {
    const s = this.s;
    const close = this.bracket[i]!;
    if (close < 0 || close >= end || close - i > MAX_LINK_TEXT || close === i + 1) return null;
    if (s[close + 1] !== "(") return null;
    const last = this.paren[close + 1]!;
    if (last < 0 || last >= end || last - close - 2 > MAX_LINK_ADDRESS) return null;
    const href = s.slice(close + 2, last);
    if (!validAddress(href)) return null;
    return { textStart: i + 1, textEnd: close, href, next: last + 1 };
  }

  private canOpen(i: number): boolean {
    const s = this.s;
    const c = s[i]!;
    const before = charBeforeAt(s, i);
    if (before === c) return false;
    if (before !== undefined && !isSpace(before) && !isPunctOrSymbol(before)) return false;
    const after = s[i + 1];
    return after !== undefined && after !== c && !isSpace(after);
  }

  /** The closing marker for the opener at i, or -1; failed searches are remembered. */
  private closer(i: number, marker: string, end: number, inLink: boolean): number {
    const s = this.s;
    const limit = Math.min(this.lineEnd[i]!, end);
    const key = marker + (inLink ? "L" : "") + end;
    const failed = this.failedCloser.get(key);
    if (failed && failed.to === limit && i >= failed.from) return -1;
    let j = i + 1;
    while (j < limit) {
      const c = s[j]!;
      if (c === "\\" && j + 1 < limit && isAsciiPunct(s[j + 1])) {
        j += 2;
        continue;
      }
      if (c === "`") {
        const k = this.runLength(j, limit);
        const close = this.codeClose(j + k, k, limit);
        j = close >= 0 ? close + k : j + k;
        continue;
      }
      if (!inLink) {
        if (c === "[") {
          const link = this.linkAt(j, limit);
          if (link) {
            j = link.next;
            continue;
          }
        } else if (c === "#" || c === "@" || c === "h" || c === "H" || c === "m" || c === "M") {
          const ref = this.reference(j, limit, true);
          if (ref) {
            j += ref.length;
            continue;
          }
        }
      }
      if (c === marker && j >= i + 2 && !isSpace(s[j - 1])) {
        const after = s[j + 1];
        if (after === undefined || (after !== marker && (isSpace(after) || isPunctOrSymbol(after)))) return j;
      }
      j++;
    }
    if (!failed || failed.to !== limit || i < failed.from) this.failedCloser.set(key, { from: i, to: limit });
    return -1;
  }
}

/** Parses one block's text into inline nodes. */
export function parseInline(text: string, markup: boolean, mentions: MentionIndex): Inline[] {
  return new InlineParser(text, markup, mentions).parse();
}
