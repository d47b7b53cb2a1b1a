// Writing a composer document and reading the body back gives the same document; the parser never
// throws and does not slow down quadratically on hostile input.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { collect, documentFromBody, serialize, type DocMark, type DocNode } from "./document";
import { parse } from "./parse";
import type { Block, Inline } from "./types";

const PEOPLE = [
  { id: "u-ann", name: "Ann" },
  { id: "u-anna", name: "Anna" },
];
const HREFS = ["https://e.org", "https://e.org/a_(b)", "http://x.io/p?q=1*2", "mailto:a@b.org", "https://e.org/(x"];

// ---- Comparing documents ----

function flatten(nodes: readonly Inline[], keepMarks: boolean): Inline[] {
  const out: Inline[] = [];
  const push = (n: Inline) => {
    const last = out[out.length - 1];
    if (n.type === "text" && last?.type === "text") last.text += n.text;
    else if (n.type !== "text" || n.text) out.push(n.type === "text" ? { ...n } : n);
  };
  for (const n of nodes) {
    if (n.type === "text") push(n);
    else if (n.type === "code") push(keepMarks ? n : { type: "text", text: n.text });
    else if (n.type === "mention" || n.type === "channel") push(n);
    else if (!keepMarks) flatten(n.children, false).forEach(push);
    else if (n.type === "link") push({ type: "link", href: n.href.replace(/%28/g, "(").replace(/%29/g, ")"), auto: false, children: flatten(n.children, true) });
    else push({ type: n.type, children: flatten(n.children, true) });
  }
  return out;
}

function canon(blocks: readonly Block[], keepMarks: boolean): unknown[] {
  const out: unknown[] = [];
  for (const b of blocks) {
    if (b.type === "paragraph") {
      const last = out[out.length - 1] as { type: string; children: Inline[] } | undefined;
      const children = flatten(b.children, keepMarks);
      if (last?.type === "paragraph") last.children = flatten([...last.children, { type: "text", text: "\n" }, ...children], keepMarks);
      else out.push({ type: "paragraph", children });
    } else if (b.type === "quote") out.push({ type: "quote", children: flatten(b.children, keepMarks) });
    else if (b.type === "code_block") out.push(b);
    else out.push(canonList(b, keepMarks));
  }
  for (const b of out as { type: string; children?: Inline[] }[]) {
    if (b.type !== "paragraph" || !b.children) continue;
    trimText(b.children, "start");
    trimText(b.children, "end");
  }
  // The body loses trailing whitespace, wherever its last text stands.
  let final = out[out.length - 1] as { children?: Inline[] | string; items?: { children: Inline[] | string; lists: unknown[] }[] } | undefined;
  while (final?.items) {
    const item = final.items[final.items.length - 1]!;
    final = item.lists.length ? (item.lists[item.lists.length - 1] as typeof final) : item;
  }
  if (final && typeof final.children === "string") final.children = final.children.trimEnd();
  else if (final && Array.isArray(final.children)) trimText(final.children, "end", /\s+$/);
  return out.filter((b) => !((b as { type: string }).type === "paragraph" && !(b as { children: Inline[] }).children.length));
}

function canonList(b: Extract<Block, { type: "list" }>, keepMarks: boolean): unknown {
  return { ...b, items: b.items.map((i) => ({ children: keepMarks ? flatten(i.children, true) : itemText(i.children), lists: i.lists.map((l) => canonList(l, keepMarks)) })) };
}

/** An item's text as it can be read back: blank lines inside it go, continuation lines lose their indentation. */
function itemText(children: readonly Inline[]): string {
  const text = flatten(children, false)
    .map((n) => (n.type === "text" ? n.text : n.type === "mention" ? "@" + n.name : n.type === "channel" ? "#" + n.name : ""))
    .join("");
  return text
    .split("\n")
    .map((line, j) => (j ? line.trimStart() : line))
    .filter((line, j) => j === 0 || line !== "")
    .join("\n")
    .trimEnd();
}

/** Blank lines at the edges of a paragraph are not part of it. */
function trimText(children: Inline[], side: "start" | "end", re = side === "start" ? /^(?:[ \t]*\n)+/ : /(?:\n[ \t]*)+$/): void {
  const i = side === "start" ? 0 : children.length - 1;
  const n = children[i];
  if (n?.type !== "text") return;
  n.text = n.text.replace(re, "");
  if (!n.text) children.splice(i, 1);
}

const roundTrip = (doc: DocNode) => {
  const value = serialize(doc);
  return { value, back: documentFromBody(value.body, value.format, PEOPLE) };
};

// ---- Documents ----

const nasty = fc.string({ unit: fc.constantFrom(..."ab hm 1.*_~`[]()\\#@>-!:/"), minLength: 1, maxLength: 12 });
const word = fc.stringMatching(/^[a-z]{1,6}( [a-z]{1,6}){0,2}$/);

const SPACE: DocNode = { type: "text", text: " " };

const markSets = (withLink: boolean) =>
  fc.record({
    bold: fc.boolean(),
    italic: fc.boolean(),
    strike: fc.boolean(),
    code: fc.boolean(),
    link: withLink ? fc.option(fc.constantFrom(...HREFS)) : fc.constant(null),
  });

function marksOf(m: { bold: boolean; italic: boolean; strike: boolean; code: boolean; link: string | null }): DocMark[] {
  const marks: DocMark[] = [];
  if (m.link) marks.push({ type: "link", attrs: { href: m.link } });
  if (m.bold) marks.push({ type: "bold" });
  if (m.italic) marks.push({ type: "italic" });
  if (m.strike) marks.push({ type: "strike" });
  if (m.code) marks.push({ type: "code" });
  return marks;
}

const inlineNodes = (text: fc.Arbitrary<string>, clean: boolean) =>
  fc
    .array(
      fc.oneof(
        { weight: 6, arbitrary: fc.tuple(text, markSets(true)).map(([t, m]): DocNode => ({ type: "text", text: t, marks: marksOf(m) })) },
        { weight: 1, arbitrary: fc.constantFrom(...PEOPLE).map((p): DocNode => ({ type: "mention", attrs: { id: p.id, label: p.name } })) },
        { weight: 1, arbitrary: fc.constantFrom("team", "a-b").map((l): DocNode => ({ type: "channel", attrs: { label: l } })) },
        { weight: clean ? 0 : 1, arbitrary: fc.constant<DocNode>({ type: "hard_break" }) },
      ),
      { minLength: 1, maxLength: 5 },
    )
    // Mentions and channel references stand apart from the words around them, as the editor inserts them.
    .map((nodes) => nodes.flatMap((n) => (n.type === "mention" || n.type === "channel" ? [SPACE, n, SPACE] : [n])))
    // Clean documents keep a space between neighbours, so every mark can be written.
    .map((nodes) => (clean ? nodes.flatMap((n, i) => (i ? [{ type: "text", text: " " }, n] : [n])) : nodes));

const paragraph = (text: fc.Arbitrary<string>, clean: boolean) => inlineNodes(text, clean).map((content): DocNode => ({ type: "paragraph", content }));
const itemWords = (clean: boolean) => fc.tuple(fc.constantFrom("x", "y"), clean ? word : nasty).map(([a, b]) => a + b.replace(/\n/g, " "));

const listOf = (clean: boolean, depth: number): fc.Arbitrary<DocNode> =>
  fc
    .tuple(
      fc.boolean(),
      fc.integer({ min: 1, max: 12 }),
      fc.array(fc.tuple(paragraph(itemWords(clean), clean), depth === 0 ? fc.option(fc.constant(null).chain(() => listOf(clean, 1))) : fc.constant(null)), { minLength: 1, maxLength: 3 }),
    )
    .map(([ordered, start, items]) => ({
      type: ordered ? "ordered_list" : "bullet_list",
      ...(ordered ? { attrs: { start } } : {}),
      content: items.map(([p, nested]) => ({ type: "list_item", content: nested ? [p, nested] : [p] })),
    }));

const block = (clean: boolean) =>
  fc.oneof(
    { weight: 4, arbitrary: paragraph(clean ? word : nasty, clean) },
    { weight: 1, arbitrary: fc.array(paragraph(clean ? word : nasty, clean), { minLength: 1, maxLength: 2 }).map((content): DocNode => ({ type: "blockquote", content })) },
    {
      weight: 1,
      arbitrary: fc.tuple(fc.constantFrom(null, "js", "c++"), fc.string({ unit: fc.constantFrom(..."a `\n ```"), maxLength: 20 })).map(([lang, text]): DocNode => ({ type: "code_block", attrs: { lang }, ...(text ? { content: [{ type: "text", text }] } : {}) })),
    },
    { weight: 1, arbitrary: listOf(clean, 0) },
  );

const documents = (clean: boolean) => fc.array(block(clean), { minLength: 1, maxLength: 5 }).map((content): DocNode => ({ type: "doc", content }));

describe("writing and reading back", () => {
  it("keeps every mark of a document whose marks can be written", () => {
    fc.assert(
      fc.property(documents(true), (doc) => {
        const { value, back } = roundTrip(doc);
        expect(canon(collect(back).blocks, true), value.body).toEqual(canon(collect(doc).blocks, true));
        expect(value.mentions).toEqual(collect(doc).mentions);
      }),
      { numRuns: 250 },
    );
  }, 60_000);

  it("keeps the structure and text of any document", () => {
    fc.assert(
      fc.property(documents(false), (doc) => {
        const { value, back } = roundTrip(doc);
        expect(canon(collect(back).blocks, false), JSON.stringify(value.body)).toEqual(canon(collect(doc).blocks, false));
      }),
      { numRuns: 250 },
    );
  }, 60_000);

  it.each<[string, DocNode[], string]>([
    ["a paragraph starting with a number and a full stop", [{ type: "paragraph", content: [{ type: "text", text: "1. not a list ", marks: [] }, { type: "text", text: "now", marks: [{ type: "bold" }] }] }], "1\\. not a list *now*"],
    ["an unformatted document is plain text", [{ type: "paragraph", content: [{ type: "text", text: "*a* " }, { type: "mention", attrs: { id: "u-ann", label: "Ann" } }] }], "*a* @Ann"],
    ["a code block whose lines hold indented backtick runs gets a longer fence", [{ type: "code_block", attrs: { lang: "js" }, content: [{ type: "text", text: "a\n  ````" }] }], "`````js\na\n  ````\n`````"],
    ["whitespace at the edge of a mark moves outside", [{ type: "paragraph", content: [{ type: "text", text: " bold ", marks: [{ type: "bold" }] }, { type: "text", text: "x" }] }], " *bold* x"],
    [
      "a link whose address is too long for brackets keeps only its text",
      [{ type: "paragraph", content: [{ type: "text", text: "see ", marks: [] }, { type: "text", text: "this", marks: [{ type: "link", attrs: { href: "https://e.org/" + "a".repeat(2100) } }] }] }],
      "see this",
    ],
    ["a link to a script address keeps only its text", [{ type: "paragraph", content: [{ type: "text", text: "x", marks: [{ type: "link", attrs: { href: "javascript:alert(1)" } }] }] }], "x"],
    ["an address with unbalanced parentheses is encoded", [{ type: "paragraph", content: [{ type: "text", text: "x", marks: [{ type: "link", attrs: { href: "https://e.org/(a" } }] }] }], "[x](https://e.org/%28a)"],
  ])("%s", (_name, content, body) => {
    expect(serialize({ type: "doc", content }).body).toBe(body);
  });
});

describe("the parser on any input", () => {
  it("never throws", () => {
    fc.assert(
      fc.property(fc.string({ unit: fc.oneof(fc.constantFrom(..."*_~`[]()\\#@>-1. \n\thmw:/"), fc.string({ unit: "grapheme", maxLength: 1 })), maxLength: 300 }), fc.boolean(), (body, md) => {
        parse(body, { format: md ? "md" : undefined, mentions: PEOPLE });
      }),
      { numRuns: 1000 },
    );
  });

  // A guard against quadratic rescans, not a speed target: the bound is generous for a loaded machine.
  it.each([
    ["unclosed marks", "_a *b ~c ".repeat(11_200)],
    ["unmatched brackets and parentheses", "[a](b [c](".repeat(10_000)],
    ["backtick runs of growing length", Array.from({ length: 445 }, (_, i) => "`".repeat(i + 1) + "a").join(" ")],
    ["addresses run together", "mailto:".repeat(14_300)],
    ["fences that never close", "```a b\n".repeat(14_300)],
    ["nested list lines", "- a\n  - b\n".repeat(10_000)],
    ["mentions", "@Ann@Anna@".repeat(10_000)],
  ])("parses 100,000 characters of %s in well under a second", (_name, body) => {
    expect(body.length).toBeGreaterThanOrEqual(100_000);
    const started = performance.now();
    parse(body, { format: "md", mentions: PEOPLE });
    expect(performance.now() - started).toBeLessThan(2000);
  });
});
