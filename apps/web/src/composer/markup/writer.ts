// The writer: turns a tree collected from the composer's document into markup that the parser
// reads back as the same tree. Every decision looks at the characters really written around it; a
// mark whose markers would not be read back is written without them, after a check of the whole
// line, repeated until nothing changes.
import { trimAddress, validAddress } from "./address";
import { isAsciiPunct, isPunctOrSymbol, isSpace, isWordish } from "./chars";
import { MAX_LINK_ADDRESS, MAX_LINK_TEXT } from "./inline";
import type { Block, Inline, ListBlock } from "./types";

const MARKER: Record<string, string> = { bold: "*", italic: "_", strike: "~" };
const LANG = /^[A-Za-z0-9_#+.-]{1,32}$/;
const ADDRESS_STOP = /[\s<>"\\`]/u;
const SCHEME = /^(?:https?:\/\/|mailto:)/i;
const MAX_ROUNDS = 12;
const ESCAPABLE = "\\`*_~[]#@";

type LineStart = "escape-line-starts" | "no-line-starts";

function canOpenAt(out: string, o: number, marker: string): boolean {
  const before = out[o - 1];
  if (before === marker) return false;
  if (before !== undefined && !isSpace(before) && !isPunctOrSymbol(before)) return false;
  const after = out[o + 1];
  return after !== undefined && after !== marker && !isSpace(after);
}

function canCloseAt(out: string, c: number, marker: string): boolean {
  if (isSpace(out[c - 1])) return false;
  const after = out[c + 1];
  return after === undefined || (after !== marker && (isSpace(after) || isPunctOrSymbol(after)));
}

function plainOf(nodes: readonly Inline[]): string {
  let s = "";
  for (const n of nodes) {
    if (n.type === "text" || n.type === "code") s += n.text;
    else if (n.type === "mention") s += "@" + n.name;
    else if (n.type === "channel") s += "#" + n.name;
    else s += plainOf(n.children);
  }
  return s;
}

/** Percent-encodes parentheses when they do not balance, so the address ends where it should. */
function linkAddress(href: string): string {
  let depth = 0;
  for (const c of href) {
    if (c === "(") depth++;
    else if (c === ")" && --depth < 0) break;
  }
  return depth === 0 ? href : href.replace(/\(/g, "%28").replace(/\)/g, "%29");
}

/** Writes one block's inline content. */
class InlineWriter {
  /** Marks written without markers, links written as explicit links or as their text only. */
  private readonly unmarked = new Set<Inline>();
  private readonly explicit = new Set<Inline>();
  private readonly textOnly = new Set<Inline>();
  /** Text nodes whose trailing address must be written as an explicit link. */
  private readonly tailLinks = new Set<Inline>();
  private out = "";
  private lineMarkers = "";
  /** Whether the current output line holds anything but indentation. */
  private lineHasContent = false;
  private changed = false;
  private checks: (() => void)[] = [];

  constructor(
    private readonly nodes: readonly Inline[],
    private readonly lineStart: LineStart,
    private readonly labels: readonly string[],
  ) {}

  write(): string {
    for (let round = 0; round < MAX_ROUNDS; round++) {
      this.out = "";
      this.lineMarkers = "";
      this.lineHasContent = false;
      this.changed = false;
      this.checks = [];
      this.seq(this.nodes, { inLink: false, open: "", follow: () => undefined });
      for (const check of this.checks) check();
      if (!this.changed) break;
    }
    return this.out;
  }

  private emit(s: string): void {
    this.out += s;
    for (const c of s) {
      if (c === "\n") {
        this.lineMarkers = "";
        this.lineHasContent = false;
        continue;
      }
      if (c !== " " && c !== "\t") this.lineHasContent = true;
      if ((c === "*" || c === "_" || c === "~") && !this.lineMarkers.includes(c)) this.lineMarkers += c;
    }
  }

  private fail(set: Set<Inline>, node: Inline): void {
    if (set.has(node)) return;
    set.add(node);
    this.changed = true;
  }

  /** The first character a node will be written with, as far as can be known before writing it. */
  private lead(nodes: readonly Inline[], k: number, follow: () => string | undefined): string | undefined {
    for (let i = k; i < nodes.length; i++) {
      const n = nodes[i]!;
      switch (n.type) {
        case "text":
          if (n.text) return "\\`*_~[]#@>".includes(n.text[0]!) ? "\\" : n.text[0];
          continue;
        case "code":
          if (n.text) return "`";
          continue;
        case "mention":
          return "@";
        case "channel":
          return "#";
        case "link":
          if (this.textOnly.has(n)) return this.lead(n.children, 0, () => this.lead(nodes, i + 1, follow));
          return this.explicit.has(n) ? "[" : n.href[0];
        default:
          if (!this.unmarked.has(n)) return MARKER[n.type];
          return this.lead(n.children, 0, () => this.lead(nodes, i + 1, follow));
      }
    }
    return follow();
  }

  private seq(nodes: readonly Inline[], ctx: { inLink: boolean; open: string; follow: () => string | undefined }): void {
    nodes.forEach((n, i) => {
      const follow = () => this.lead(nodes, i + 1, ctx.follow);
      this.node(n, { ...ctx, follow });
    });
  }

  private node(n: Inline, ctx: { inLink: boolean; open: string; follow: () => string | undefined }): void {
    switch (n.type) {
      case "text":
        this.text(n, ctx);
        return;
      case "code":
        this.code(n.text, ctx);
        return;
      case "mention":
        this.emit("@" + n.name);
        return;
      case "channel":
        this.emit("#" + n.name);
        return;
      case "link":
        this.link(n, ctx);
        return;
      default:
        this.mark(n, ctx);
    }
  }

  private mark(n: Extract<Inline, { children: Inline[] }>, ctx: { inLink: boolean; open: string; follow: () => string | undefined }): void {
    const marker = MARKER[n.type]!;
    const plain = plainOf(n.children);
    const fits = plain !== "" && !plain.includes("\n") && !isSpace(plain[0]) && !isSpace(plain[plain.length - 1]) && plain[0] !== marker && plain[plain.length - 1] !== marker;
    if (!fits || this.unmarked.has(n) || ctx.open.includes(marker)) {
      this.seq(n.children, ctx);
      return;
    }
    const open = this.out.length;
    this.emit(marker);
    this.seq(n.children, { ...ctx, open: ctx.open + marker, follow: () => marker });
    const close = this.out.length;
    this.emit(marker);
    this.checks.push(() => {
      if (!canOpenAt(this.out, open, marker) || !canCloseAt(this.out, close, marker) || close < open + 2) this.fail(this.unmarked, n);
    });
  }

  private code(content: string, ctx: { inLink: boolean; open: string; follow: () => string | undefined }): void {
    const text = content.replace(/\n/g, " ");
    if (!text) return;
    let longest = 0;
    for (const m of text.matchAll(/`+/g)) longest = Math.max(longest, m[0].length);
    const fence = "`".repeat(longest + 1);
    // A fence of three at a line start would open a code block, and a span right after another
    // would join it: both go out as escaped text.
    if ((fence.length >= 3 && !this.lineHasContent) || this.out.endsWith("`")) {
      this.text({ type: "text", text }, ctx);
      return;
    }
    const pad = text.startsWith("`") || text.endsWith("`") || (text.length > 1 && text.startsWith(" ") && text.endsWith(" ") && text.trim() !== "") ? " " : "";
    this.emit(fence + pad + text + pad + fence);
  }

  private link(n: Extract<Inline, { type: "link" }>, ctx: { inLink: boolean; open: string; follow: () => string | undefined }): void {
    const href = n.href.trim();
    if (ctx.inLink || !validAddress(href) || this.textOnly.has(n)) {
      this.seq(n.children, ctx);
      return;
    }
    const text = plainOf(n.children);
    const bareCandidate = (n.auto || text === href) && SCHEME.test(href);
    if (bareCandidate && !this.explicit.has(n)) {
      const start = this.out.length;
      this.emit(href);
      this.checks.push(() => {
        if (this.readsAddress(start) !== href) this.fail(href.length > MAX_LINK_ADDRESS ? this.textOnly : this.explicit, n);
      });
      return;
    }
    if (href.length > MAX_LINK_ADDRESS || !text) {
      this.fail(this.textOnly, n);
      this.seq(n.children, ctx);
      return;
    }
    const open = this.out.length;
    this.emit("[");
    const children = n.children.map((c) => (c.type === "text" ? { ...c, text: c.text.replace(/\n/g, " ") } : c));
    this.seq(children, { inLink: true, open: ctx.open, follow: () => "]" });
    const close = this.out.length;
    this.emit("](" + linkAddress(href) + ")");
    if (close - open > MAX_LINK_TEXT) this.fail(this.textOnly, n);
  }

  /** The address the parser reads at `start` of the output written so far, or null. */
  private readsAddress(start: number): string | null {
    const out = this.out;
    const before = out[start - 1];
    if (before !== undefined && (isWordish(before) || before === "/" || before === "@")) return null;
    let stop = start;
    while (stop < out.length && !ADDRESS_STOP.test(out[stop]!)) stop++;
    const url = trimAddress(out.slice(start, stop));
    return validAddress(url) ? url : null;
  }

  private text(n: Extract<Inline, { type: "text" }>, ctx: { inLink: boolean; open: string; follow: () => string | undefined }): void {
    const t = n.text;
    const tail = this.tailLinks.has(n) ? tailAddress(t) : null;
    const plainEnd = tail ? t.length - tail.length : t.length;
    let k = 0;
    while (k < plainEnd) {
      const c = t[k]!;
      const prev = this.out[this.out.length - 1];
      const raw = k + 1 < t.length ? t[k + 1] : ctx.follow();
      // A character that may be escaped is written after a backslash; decisions see that backslash.
      const next = raw !== undefined && ESCAPABLE.includes(raw) ? "\\" : raw;
      const atLineStart = this.lineStart === "escape-line-starts" && !this.lineHasContent;
      if (atLineStart) {
        const num = /^(\d{1,9})\.(?=[ \t]|$)/.exec(t.slice(k, k + 12));
        if (num && (num[0].length < t.length - k || next === " " || next === "\t" || next === undefined)) {
          this.emit(num[1] + "\\.");
          k += num[0].length;
          continue;
        }
        if ((c === "-" || c === "*") && (next === " " || next === "\t")) {
          this.emit("\\" + c);
          k++;
          continue;
        }
        if (c === ">" && (next === " " || next === undefined || next === "\n")) {
          this.emit("\\>");
          k++;
          continue;
        }
      }
      this.emit(this.escapeChar(t, k, c, prev, next, ctx));
      k++;
    }
    if (tail) {
      this.emit("[");
      this.text({ type: "text", text: tail }, { inLink: true, open: ctx.open, follow: () => "]" });
      this.emit("](" + linkAddress(tail) + ")");
    } else if (!ctx.inLink) {
      // An address at the end of this text that the next node would lengthen goes out as a link.
      const address = tailAddress(t);
      if (address) {
        const after = this.out.length;
        this.checks.push(() => {
          const next = this.out[after];
          if (next !== undefined && !ADDRESS_STOP.test(next) && trimAddress(address + this.out.slice(after, after + 1)) !== address) this.fail(this.tailLinks, n);
        });
      }
    }
  }

  private escapeChar(t: string, k: number, c: string, prev: string | undefined, next: string | undefined, ctx: { inLink: boolean; open: string }): string {
    switch (c) {
      case "\\":
        return k === t.length - 1 || isAsciiPunct(next) || (next !== undefined && "hHmM".includes(next)) ? "\\\\" : "\\";
      case "`":
        return "\\`";
      case "*":
      case "_":
      case "~": {
        const couldOpen = prev !== c && (prev === undefined || isSpace(prev) || isPunctOrSymbol(prev)) && next !== undefined && next !== c && !isSpace(next);
        const couldClose = prev !== undefined && !isSpace(prev) && (next === undefined || (next !== c && (isSpace(next) || isPunctOrSymbol(next))));
        const later = k === t.length - 1 || this.markerLater(t, k, c);
        if ((couldOpen && later) || (couldClose && (ctx.open.includes(c) || this.lineMarkers.includes(c)))) return "\\" + c;
        return c;
      }
      case "]":
        return ctx.inLink || next === "(" ? "\\]" : c;
      case "[":
        return ctx.inLink ? "\\[" : c;
      case "#":
        if (ctx.inLink || isWordish(prev) || prev === "&" || prev === "#" || prev === "/") return c;
        return next !== undefined && /[\p{L}\p{N}]/u.test(next) ? "\\#" : c;
      case "@":
        if (ctx.inLink || isWordish(prev)) return c;
        return this.labels.some((l) => t.startsWith(l, k + 1) && !isWordish(t[k + 1 + l.length])) ? "\\@" : c;
      default:
        return c;
    }
  }

  /** Whether a marker character appears in a later node of this line (conservatively: any later node). */
  private markerLater(t: string, k: number, c: string): boolean {
    const again = t.indexOf(c, k + 1);
    if (again >= 0) return t.lastIndexOf("\n", again) < k;
    return t.indexOf("\n", k) < 0 && this.hasLaterMarker(c);
  }

  private laterMarkers: string | null = null;

  private hasLaterMarker(c: string): boolean {
    // The whole block's text stands in for what follows; a marker anywhere in it makes the
    // writer escape, which the parser reads back the same way.
    this.laterMarkers ??= plainOf(this.nodes) + Object.values(MARKER).join("");
    return this.laterMarkers.includes(c);
  }
}

/** A bare address ending a text, as the parser would read it there. */
function tailAddress(t: string): string | null {
  const m = /(?:https?:\/\/|mailto:)[^\s<>"\\`]*$/i.exec(t);
  if (!m) return null;
  const before = t[m.index - 1];
  if (before !== undefined && (isWordish(before) || before === "/" || before === "@")) return null;
  const url = trimAddress(m[0]);
  return url === m[0] && validAddress(url) ? url : null;
}

function writeInline(nodes: readonly Inline[], lineStart: LineStart, labels: readonly string[]): string {
  return new InlineWriter(nodes, lineStart, labels).write();
}

function fenceFor(text: string): string {
  let longest = 0;
  for (const line of text.split("\n")) {
    const m = /^\s*(`+)/.exec(line);
    if (m) longest = Math.max(longest, m[1]!.length);
  }
  return "`".repeat(Math.max(3, longest + 1));
}

function writeList(list: ListBlock, level: number, labels: readonly string[]): string[] {
  const lines: string[] = [];
  list.items.forEach((item, i) => {
    const marker = list.ordered ? `${list.start + i}.` : "-";
    const indent = "  ".repeat(level);
    // Continuation lines are read back without their own indentation and blank ones are dropped.
    const text = writeInline(item.children, "escape-line-starts", labels)
      .split("\n")
      .map((line, j) => (j ? line.trimStart() : line))
      .filter((line, j) => j === 0 || line !== "")
      .join("\n" + indent + "  ");
    lines.push(indent + marker + " " + text);
    for (const nested of item.lists) lines.push(...writeList(nested, level + 1, labels));
  });
  return lines;
}

function writeBlock(b: Block, labels: readonly string[]): string {
  switch (b.type) {
    case "paragraph":
      return writeInline(b.children, "escape-line-starts", labels);
    case "quote":
      return writeInline(b.children, "no-line-starts", labels)
        .split("\n")
        .map((line) => (line ? "> " + line : ">"))
        .join("\n");
    case "code_block": {
      const fence = fenceFor(b.text);
      const lang = b.lang && LANG.test(b.lang) ? b.lang : "";
      return fence + lang + "\n" + (b.text ? b.text + "\n" : "") + fence;
    }
    case "list":
      return writeList(b, 0, labels).join("\n");
  }
}

/** Writes blocks as markup; `labels` are the names of the people the document mentions. */
export function writeBlocks(blocks: readonly Block[], labels: readonly string[]): string {
  let out = "";
  const written = blocks.map((b) => writeBlock(b, labels));
  // A run of paragraphs reads back as one paragraph without blank lines at its edges.
  blocks.forEach((b, i) => {
    if (b.type !== "paragraph") return;
    if (blocks[i - 1]?.type !== "paragraph") written[i] = written[i]!.replace(/^(?:[ \t]*\n)+/, "");
    if (blocks[i + 1]?.type !== "paragraph") written[i] = written[i]!.replace(/(?:\n[ \t]*)+$/, "");
  });
  blocks.forEach((b, i) => {
    const text = written[i]!;
    if (i > 0) {
      const prev = blocks[i - 1]!;
      const blank = (prev.type === "list" && b.type === "list") || (prev.type === "quote" && b.type === "quote") || (prev.type === "list" && /^\s/.test(text));
      out += blank ? "\n\n" : "\n";
    }
    out += text;
  });
  return out;
}
