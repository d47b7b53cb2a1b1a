// The composer's document, as the editor stores it (paragraphs, quotes, code blocks, two levels of
// lists; text with the marks bold, italic, strike, code and link; hard breaks, mentions and channel
// references), and its conversion to and from message bodies.
import { parse } from "./parse";
import type { Block, Inline, ListBlock, MarkType, MentionName } from "./types";
import { writeBlocks } from "./writer";

export interface DocMark {
  type: "bold" | "italic" | "strike" | "code" | "link";
  attrs?: { href: string };
}

export interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
  text?: string;
  marks?: DocMark[];
}

export interface ComposerValue {
  body: string;
  format?: "md";
  mentions: string[];
}

type Leaf =
  | { kind: "text"; text: string; marks: DocMark[] }
  | { kind: "mention"; id: string; label: string; marks: DocMark[] }
  | { kind: "channel"; label: string; marks: DocMark[] };

const LEVELS = ["link", "bold", "italic", "strike"] as const;

function leavesOf(nodes: readonly DocNode[] | undefined, mentions: string[]): Leaf[] {
  const out: Leaf[] = [];
  for (const n of nodes ?? []) {
    const marks = n.marks ?? [];
    if (n.type === "text" && n.text) out.push({ kind: "text", text: n.text, marks });
    else if (n.type === "hard_break") out.push({ kind: "text", text: "\n", marks: [] });
    else if (n.type === "mention") {
      const id = String(n.attrs?.id ?? "");
      if (id && !mentions.includes(id)) mentions.push(id);
      out.push({ kind: "mention", id, label: String(n.attrs?.label ?? ""), marks });
    } else if (n.type === "channel") out.push({ kind: "channel", label: String(n.attrs?.label ?? ""), marks });
  }
  return out;
}

const markValue = (leaf: Leaf, level: (typeof LEVELS)[number]): string | null => {
  const m = leaf.marks.find((x) => x.type === level);
  if (!m) return null;
  return level === "link" ? "link:" + String(m.attrs?.href ?? "") : level;
};

const isCode = (leaf: Leaf) => leaf.kind === "text" && leaf.marks.some((m) => m.type === "code");

function plainLeaves(leaves: Leaf[]): Inline[] {
  const out: Inline[] = [];
  for (const leaf of leaves) {
    if (leaf.kind === "mention") out.push({ type: "mention", id: leaf.id, name: leaf.label });
    else if (leaf.kind === "channel") out.push({ type: "channel", name: leaf.label });
    else {
      const type = isCode(leaf) ? "code" : "text";
      const last = out[out.length - 1];
      if (last && last.type === type) (last as { text: string }).text += leaf.text;
      else out.push({ type, text: leaf.text });
    }
  }
  return out;
}

/** Splits whitespace off the edges of a marked run, so the mark starts and ends on visible text. */
function trimEdges(run: Leaf[]): { before: Leaf[]; inner: Leaf[]; after: Leaf[] } {
  const inner = run.map((l) => ({ ...l }));
  const before: Leaf[] = [];
  const after: Leaf[] = [];
  while (inner.length) {
    const first = inner[0]!;
    if (first.kind !== "text" || isCode(first)) break;
    const ws = /^\s*/.exec(first.text)![0];
    if (!ws) break;
    before.push({ kind: "text", text: ws, marks: [] });
    if (ws.length === first.text.length) inner.shift();
    else {
      first.text = first.text.slice(ws.length);
      break;
    }
  }
  while (inner.length) {
    const last = inner[inner.length - 1]!;
    if (last.kind !== "text" || isCode(last)) break;
    const ws = /\s*$/.exec(last.text)![0];
    if (!ws) break;
    after.unshift({ kind: "text", text: ws, marks: [] });
    if (ws.length === last.text.length) inner.pop();
    else {
      last.text = last.text.slice(0, -ws.length);
      break;
    }
  }
  return { before, inner, after };
}

/** Nests marked runs: link outermost, then bold, italic and strike. */
function group(leaves: Leaf[], level: number): Inline[] {
  if (level >= LEVELS.length) return plainLeaves(leaves);
  const name = LEVELS[level]!;
  const out: Inline[] = [];
  let i = 0;
  while (i < leaves.length) {
    const value = markValue(leaves[i]!, name);
    let j = i + 1;
    while (j < leaves.length && markValue(leaves[j]!, name) === value) j++;
    const run = leaves.slice(i, j);
    i = j;
    if (value === null) {
      out.push(...group(run, level + 1));
      continue;
    }
    const { before, inner, after } = trimEdges(run);
    out.push(...plainLeaves(before));
    if (inner.length) {
      const children = group(inner, level + 1);
      if (name === "link") out.push({ type: "link", href: value.slice(5), auto: false, children });
      else out.push({ type: name as MarkType, children });
    }
    out.push(...plainLeaves(after));
  }
  return merge(out);
}

function merge(nodes: Inline[]): Inline[] {
  const out: Inline[] = [];
  for (const n of nodes) {
    const last = out[out.length - 1];
    if (n.type === "text" && last?.type === "text") last.text += n.text;
    else if (n.type !== "text" || n.text) out.push(n);
  }
  return out;
}

const NL: DocNode = { type: "hard_break" };

function inlineOfParagraphs(paragraphs: readonly DocNode[], mentions: string[]): Inline[] {
  const leaves: Leaf[] = [];
  paragraphs.forEach((p, i) => {
    if (i > 0) leaves.push(...leavesOf([NL], mentions));
    leaves.push(...leavesOf(p.content, mentions));
  });
  return group(leaves, 0);
}

function listOf(node: DocNode, mentions: string[], depth: number): ListBlock {
  const ordered = node.type === "ordered_list";
  const raw = node.attrs?.start;
  const start = ordered && typeof raw === "number" && Number.isInteger(raw) && raw >= 0 && raw <= 999_999_999 ? raw : 1;
  return {
    type: "list",
    ordered,
    start,
    items: (node.content ?? []).map((item) => {
      const paragraphs = (item.content ?? []).filter((c) => c.type === "paragraph");
      const lists = (item.content ?? []).filter((c) => c.type === "bullet_list" || c.type === "ordered_list");
      // Only two levels exist: deeper lists join the second level.
      const nested = depth === 0 ? lists.map((l) => listOf(l, mentions, 1)).filter((l) => l.items.length > 0) : [];
      const flattened = depth === 0 ? [] : lists.flatMap((l) => listOf(l, mentions, 1).items);
      return { children: inlineOfParagraphs(paragraphs, mentions), lists: nested, extra: flattened };
    })
      .flatMap(({ children, lists, extra }) => [{ children, lists }, ...extra])
      // An item with nothing in it has nothing to send.
      .filter((item) => !blank(item.children) || item.lists.length > 0),
  };
}

/** The document as a tree, with the ids of the people it mentions in order of appearance. */
export function collect(doc: DocNode): { blocks: Block[]; mentions: string[] } {
  const mentions: string[] = [];
  const blocks: Block[] = [];
  for (const node of doc.content ?? []) {
    switch (node.type) {
      case "paragraph":
        blocks.push({ type: "paragraph", children: group(leavesOf(node.content, mentions), 0) });
        break;
      case "blockquote":
        blocks.push({ type: "quote", children: inlineOfParagraphs((node.content ?? []).filter((c) => c.type === "paragraph"), mentions) });
        break;
      case "code_block":
        blocks.push({ type: "code_block", lang: typeof node.attrs?.lang === "string" && node.attrs.lang ? node.attrs.lang : null, text: (node.content ?? []).map((c) => c.text ?? "").join("") });
        break;
      case "bullet_list":
      case "ordered_list": {
        const list = listOf(node, mentions, 0);
        if (list.items.length) blocks.push(list);
        break;
      }
    }
  }
  const empty = (b: Block) => b.type === "paragraph" && blank(b.children);
  while (blocks.length && empty(blocks[0]!)) blocks.shift();
  while (blocks.length && empty(blocks[blocks.length - 1]!)) blocks.pop();
  return { blocks, mentions };
}

/** Inline content with nothing but whitespace in it. */
function blank(nodes: readonly Inline[]): boolean {
  return nodes.every((n) => n.type === "text" && n.text.trim() === "");
}

function hasMarks(nodes: readonly Inline[]): boolean {
  return nodes.some((n) => n.type !== "text" && n.type !== "mention");
}

/** Whether the tree needs markup: any mark, channel reference, code block, quote or list. */
export function isFormatted(blocks: readonly Block[]): boolean {
  return blocks.some((b) => b.type !== "paragraph" || hasMarks(b.children));
}

function plainInline(nodes: readonly Inline[]): string {
  return nodes.map((n) => (n.type === "text" ? n.text : n.type === "mention" ? "@" + n.name : "")).join("");
}

const LEADING_BLANK_LINES = /^(?:[ \t]*\n)+/;

/** The composer's value for a document: plain text when nothing is formatted, else markup. */
export function serialize(doc: DocNode): ComposerValue {
  const { blocks, mentions } = collect(doc);
  if (!isFormatted(blocks)) {
    const body = blocks.map((b) => (b.type === "paragraph" ? plainInline(b.children) : "")).join("\n").replace(LEADING_BLANK_LINES, "").trimEnd();
    return { body, mentions };
  }
  const labels = [...new Set(blocks.flatMap(mentionNames))];
  // Blank lines before the first text are not read back, so they are not written.
  const body = writeBlocks(blocks, labels).replace(LEADING_BLANK_LINES, "").trimEnd();
  return { body, format: "md", mentions };
}

function mentionNames(b: Block): string[] {
  const of = (nodes: readonly Inline[]): string[] =>
    nodes.flatMap((n) => (n.type === "mention" ? [n.name] : n.type === "bold" || n.type === "italic" || n.type === "strike" || n.type === "link" ? of(n.children) : []));
  if (b.type === "paragraph" || b.type === "quote") return of(b.children);
  if (b.type === "list") return b.items.flatMap((i) => [...of(i.children), ...i.lists.flatMap(mentionNames)]);
  return [];
}

// ---- Document from body ----

function docInline(nodes: readonly Inline[], marks: DocMark[], plainLinks: boolean): DocNode[] {
  const out: DocNode[] = [];
  for (const n of nodes) {
    switch (n.type) {
      case "text":
        if (n.text) out.push(marks.length ? { type: "text", text: n.text, marks } : { type: "text", text: n.text });
        break;
      case "code":
        out.push({ type: "text", text: n.text, marks: [...marks, { type: "code" }] });
        break;
      case "bold":
      case "italic":
      case "strike":
        out.push(...docInline(n.children, [...marks, { type: n.type }], plainLinks));
        break;
      case "link":
        out.push(...docInline(n.children, plainLinks ? marks : [{ type: "link", attrs: { href: n.href } }, ...marks], plainLinks));
        break;
      case "mention":
        out.push({ type: "mention", attrs: { id: n.id, label: n.name } });
        break;
      case "channel":
        out.push({ type: "channel", attrs: { label: n.name } });
        break;
    }
  }
  return out;
}

/** Splits inline content at line feeds into editor paragraphs. */
function paragraphsOf(nodes: DocNode[]): DocNode[] {
  const paragraphs: DocNode[] = [{ type: "paragraph" }];
  for (const n of nodes) {
    const parts = n.type === "text" ? n.text!.split("\n") : [null];
    parts.forEach((part, i) => {
      if (i > 0) paragraphs.push({ type: "paragraph" });
      const p = paragraphs[paragraphs.length - 1]!;
      const node = part === null ? n : part ? { ...n, text: part } : null;
      if (node) (p.content ??= []).push(node);
    });
  }
  return paragraphs;
}

function docList(list: ListBlock, plainLinks: boolean): DocNode {
  return {
    type: list.ordered ? "ordered_list" : "bullet_list",
    ...(list.ordered ? { attrs: { start: list.start } } : {}),
    content: list.items.map((item) => ({
      type: "list_item",
      content: [...paragraphsOf(docInline(item.children, [], plainLinks)), ...item.lists.map((l) => docList(l, plainLinks))],
    })),
  };
}

/** The editor document for a body, for editing a sent message or restoring a draft. */
export function documentFromBody(body: string, format: string | null | undefined, mentions: readonly MentionName[] = []): DocNode {
  const md = format === "md";
  const blocks = parse(body, { format: md ? "md" : undefined, mentions });
  const content: DocNode[] = [];
  for (const b of blocks) {
    switch (b.type) {
      case "paragraph":
        content.push(...paragraphsOf(docInline(b.children, [], !md)));
        break;
      case "quote":
        content.push({ type: "blockquote", content: paragraphsOf(docInline(b.children, [], !md)) });
        break;
      case "code_block":
        content.push({ type: "code_block", attrs: { lang: b.lang }, ...(b.text ? { content: [{ type: "text", text: b.text }] } : {}) });
        break;
      case "list":
        content.push(docList(b, !md));
        break;
    }
  }
  if (!content.length) content.push({ type: "paragraph" });
  return { type: "doc", content };
}
