// The block level of the markup: fenced code, quotes, two-level lists and paragraphs, read line by
// line. Each block's text then goes through the inline parser.
import { MentionIndex, parseInline } from "./inline";
import type { Block, ListBlock, ListItem } from "./types";

const FENCE_OPEN = /^ {0,3}(`{3,})(.*)$/;
const LANG = /^ *([A-Za-z0-9_#+.-]{0,32}) *$/;
const QUOTE = /^ {0,3}>(?: (.*)|$)/;
const LIST = /^([ \t]*)(-|\*|\d{1,9}\.) (.*)$/;
const CONTINUATION = /^[ \t]{2,}\S/;

/** The indentation of a line: a tab counts four. */
function indentOf(ws: string): number {
  let n = 0;
  for (const c of ws) n += c === "\t" ? 4 : 1;
  return n;
}

/** The trailing run of at least n backticks, or null. */
function trailingFence(line: string, n: number): { before: string } | null {
  const m = /`+$/.exec(line);
  if (!m || m[0].length < n) return null;
  return { before: line.slice(0, m.index) };
}

interface FenceMatch {
  block: Block;
  next: number;
}

/** For each line, the longest trailing backtick run on it or any later line. */
function trailingRuns(lines: string[]): Int32Array {
  const out = new Int32Array(lines.length + 1);
  for (let j = lines.length - 1; j >= 0; j--) {
    const m = /`+$/.exec(lines[j]!);
    out[j] = Math.max(out[j + 1]!, m ? m[0].length : 0);
  }
  return out;
}

function fenceAt(lines: string[], i: number, later: Int32Array): FenceMatch | null {
  const m = FENCE_OPEN.exec(lines[i]!);
  if (!m) return null;
  const n = m[1]!.length;
  const info = m[2]!;
  const lang = LANG.exec(info);
  if (lang) {
    const close = new RegExp("^ {0,3}`{" + n + ",} *$");
    const body: string[] = [];
    let j = i + 1;
    while (j < lines.length && !close.test(lines[j]!)) body.push(lines[j++]!);
    return { block: { type: "code_block", lang: lang[1] ? lang[1].toLowerCase() : null, text: body.join("\n") }, next: Math.min(j + 1, lines.length) };
  }
  const oneLine = trailingFence(info, n);
  if (oneLine && oneLine.before !== "") return { block: { type: "code_block", lang: null, text: oneLine.before }, next: i + 1 };
  // Without a later line that could close it the line is no fence; the table says so at once.
  if (later[i + 1]! < n) return null;
  const body = [info];
  for (let j = i + 1; j < lines.length; j++) {
    const end = trailingFence(lines[j]!, n);
    if (end) {
      if (end.before !== "") body.push(end.before);
      return { block: { type: "code_block", lang: null, text: body.join("\n") }, next: j + 1 };
    }
    body.push(lines[j]!);
  }
  return null;
}

function listAt(lines: string[], i: number, mentions: MentionIndex): { block: ListBlock; next: number } | null {
  const first = LIST.exec(lines[i]!);
  if (!first) return null;
  const ordered = first[2] !== "-" && first[2] !== "*";
  const top: { lines: string[]; lists: { ordered: boolean; start: number; items: string[][] }[] }[] = [];
  const block = { ordered, start: ordered ? parseInt(first[2]!, 10) : 1 };
  top.push({ lines: [first[3]!], lists: [] });
  let last: string[] = top[0]!.lines;
  let j = i + 1;
  for (; j < lines.length; j++) {
    const line = lines[j]!;
    const m = LIST.exec(line);
    if (m) {
      const itemOrdered = m[2] !== "-" && m[2] !== "*";
      const parent = top[top.length - 1]!;
      if (indentOf(m[1]!) >= 2) {
        let nested = parent.lists[parent.lists.length - 1];
        if (!nested || nested.ordered !== itemOrdered) {
          nested = { ordered: itemOrdered, start: itemOrdered ? parseInt(m[2]!, 10) : 1, items: [] };
          parent.lists.push(nested);
        }
        last = [m[3]!];
        nested.items.push(last);
        continue;
      }
      if (itemOrdered !== ordered) break;
      last = [m[3]!];
      top.push({ lines: last, lists: [] });
      continue;
    }
    if (CONTINUATION.test(line) && !FENCE_OPEN.test(line) && !QUOTE.test(line)) {
      last.push(line.replace(/^[ \t]+/, ""));
      continue;
    }
    break;
  }
  const inline = (text: string[]) => parseInline(text.join("\n"), true, mentions);
  const items: ListItem[] = top.map((item) => ({
    children: inline(item.lines),
    lists: item.lists.map((l) => ({ type: "list", ordered: l.ordered, start: l.start, items: l.items.map((t) => ({ children: inline(t), lists: [] })) })),
  }));
  return { block: { type: "list", ...block, items }, next: j };
}

/** Parses a markup body into blocks. */
export function parseBlocks(body: string, mentions: MentionIndex): Block[] {
  const lines = body.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  const later = trailingRuns(lines);
  let paragraph: string[] = [];
  const endParagraph = () => {
    let a = 0;
    let b = paragraph.length;
    while (a < b && paragraph[a]!.trim() === "") a++;
    while (b > a && paragraph[b - 1]!.trim() === "") b--;
    if (a < b) blocks.push({ type: "paragraph", children: parseInline(paragraph.slice(a, b).join("\n"), true, mentions) });
    paragraph = [];
  };
  for (let i = 0; i < lines.length; ) {
    const line = lines[i]!;
    const fence = line.includes("```") ? fenceAt(lines, i, later) : null;
    if (fence) {
      endParagraph();
      blocks.push(fence.block);
      i = fence.next;
      continue;
    }
    if (QUOTE.test(line)) {
      endParagraph();
      const text: string[] = [];
      let m: RegExpExecArray | null;
      while (i < lines.length && (m = QUOTE.exec(lines[i]!))) {
        text.push(m[1] ?? "");
        i++;
      }
      blocks.push({ type: "quote", children: parseInline(text.join("\n"), true, mentions) });
      continue;
    }
    const list = listAt(lines, i, mentions);
    if (list) {
      endParagraph();
      blocks.push(list.block);
      i = list.next;
      continue;
    }
    paragraph.push(line);
    i++;
  }
  endParagraph();
  return blocks;
}
