import { describe, expect, it } from "vitest";
import { ParseCache, parse } from "./parse";
import { foldsLongText, mentionedIds, toHtml, toPlainText, treeText } from "./render";
import type { Block, Inline } from "./types";

const md = (body: string, mentions: { id: string; name: string }[] = []) => parse(body, { format: "md", mentions });
const inline = (body: string, mentions: { id: string; name: string }[] = []): Inline[] => {
  const blocks = md(body, mentions);
  expect(blocks).toHaveLength(1);
  return (blocks[0] as { children: Inline[] }).children;
};
const t = (text: string): Inline => ({ type: "text", text });

describe("inline markup", () => {
  it.each<[string, string, Inline[]]>([
    ["a word with an asterisk pair inside stays text", "a*b*c", [t("a*b*c")]],
    ["an asterisk pair around a word is bold", "say *hi* now", [t("say "), { type: "bold", children: [t("hi")] }, t(" now")]],
    ["an asterisk and a space open nothing", "a * hi*", [t("a * hi*")]],
    ["two asterisks in a row are text", "**", [t("**")]],
    ["italic and strike", "_a_ ~b~", [{ type: "italic", children: [t("a")] }, t(" "), { type: "strike", children: [t("b")] }]],
    ["marks nest but not in themselves", "*a _b_ c*", [{ type: "bold", children: [t("a "), { type: "italic", children: [t("b")] }, t(" c")] }]],
    ["a closer needs a non-space before it", "*a *b", [t("*a *b")]],
    ["marks stay on one line", "*a\nb*", [t("*a\nb*")]],
    ["a backtick pair is code", "`x`", [{ type: "code", text: "x" }]],
    ["double backticks with padded content lose one space each side", "`` `a` ``", [{ type: "code", text: "`a`" }]],
    ["a lone backtick is text", "a ` b", [t("a ` b")]],
    ["a run closes only on a run of the same length", "``a`b``", [{ type: "code", text: "a`b" }]],
    ["markers inside code are literal", "`*a*`", [{ type: "code", text: "*a*" }]],
    ["an escape gives the character", "\\*a\\*", [t("*a*")]],
    ["a backslash before a letter stays", "a\\b", [t("a\\b")]],
    ["explicit link with balanced parentheses", "[w](https://e.org/a_(b))", [{ type: "link", href: "https://e.org/a_(b)", auto: false, children: [t("w")] }]],
    ["empty brackets are not a link", "[](https://e.org)", [t("[]("), { type: "link", href: "https://e.org", auto: true, children: [t("https://e.org")] }, t(")")]],
    ["a javascript address is not a link", "[x](javascript:alert(1))", [t("[x](javascript:alert(1))")]],
    ["link text is parsed with marks", "[*b*](https://e.org)", [{ type: "link", href: "https://e.org", auto: false, children: [{ type: "bold", children: [t("b")] }] }]],
    ["channel drops trailing hyphens", "see #team-a--", [t("see "), { type: "channel", name: "team-a" }, t("--")]],
    ["a hash after a letter is text", "a#b &#x", [t("a#b &#x")]],
    ["a bare address drops a full stop", "go https://e.org.", [t("go "), { type: "link", href: "https://e.org", auto: true, children: [t("https://e.org")] }, t(".")]],
    ["a bare address inside parentheses drops the closer", "(https://e.org/a)", [t("("), { type: "link", href: "https://e.org/a", auto: true, children: [t("https://e.org/a")] }, t(")")]],
    ["bold around an address", "*https://e.org*", [{ type: "bold", children: [{ type: "link", href: "https://e.org", auto: true, children: [t("https://e.org")] }] }]],
    ["mailto addresses", "mailto:a@b.org", [{ type: "link", href: "mailto:a@b.org", auto: true, children: [t("mailto:a@b.org")] }]],
  ])("%s", (_name, body, expected) => {
    expect(inline(body)).toEqual(expected);
  });

  it("mentions take the longest name and never part of a word", () => {
    const people = [
      { id: "ann", name: "Ann" },
      { id: "anna", name: "Anna" },
    ];
    expect(inline("hi @Anna and @Ann", people)).toEqual([t("hi "), { type: "mention", id: "anna", name: "Anna" }, t(" and "), { type: "mention", id: "ann", name: "Ann" }]);
    expect(inline("@Annabel x@Ann", people)).toEqual([t("@Annabel x@Ann")]);
  });

  it("the people a message notifies are the ones the parser finds", () => {
    const people = [
      { id: "ann", name: "Ann" },
      { id: "anna", name: "Anna" },
      { id: "bo", name: "Bo Lee" },
    ];
    expect(mentionedIds("hi @Anna", undefined, people)).toEqual(["anna"]);
    expect(mentionedIds("@Annabel and mail@Ann", undefined, people)).toEqual([]);
    expect(mentionedIds("*@Bo Lee* then @Ann, @Bo Lee\n- @Anna", "md", people)).toEqual(["bo", "ann", "anna"]);
    expect(mentionedIds("`@Ann` [@Anna](https://e.org)", "md", people)).toEqual([]);
  });

  it("a plain body shows asterisks and still finds addresses and mentions", () => {
    const blocks = parse("*a* https://e.org @Bo", { mentions: [{ id: "b", name: "Bo" }] });
    expect(blocks).toEqual([
      { type: "paragraph", children: [t("*a* "), { type: "link", href: "https://e.org", auto: true, children: [t("https://e.org")] }, t(" "), { type: "mention", id: "b", name: "Bo" }] },
    ]);
  });
});

describe("blocks", () => {
  it.each<[string, string, Block[]]>([
    ["fenced code with a language", "```JS\nlet a;\n```\nafter", [{ type: "code_block", lang: "js", text: "let a;" }, { type: "paragraph", children: [t("after")] }]],
    ["an unclosed fence runs to the end", "```\na\nb", [{ type: "code_block", lang: null, text: "a\nb" }]],
    ["a one-line code block", "```a b```", [{ type: "code_block", lang: null, text: "a b" }]],
    ["a fence whose info is not a language runs to a line ending in backticks", "```a b\nc```", [{ type: "code_block", lang: null, text: "a b\nc" }]],
    ["such a fence without a closing line is text", "```a b\nc", [{ type: "paragraph", children: [t("```a b\nc")] }]],
    ["quote lines join", "> a\n> *b*\nc", [{ type: "quote", children: [t("a\n"), { type: "bold", children: [t("b")] }] }, { type: "paragraph", children: [t("c")] }]],
    [
      "two-level lists",
      "3. a\n4. b\n  - c\n  - d\n    more\n5. e",
      [
        {
          type: "list",
          ordered: true,
          start: 3,
          items: [
            { children: [t("a")], lists: [] },
            { children: [t("b")], lists: [{ type: "list", ordered: false, start: 1, items: [{ children: [t("c")], lists: [] }, { children: [t("d\nmore")], lists: [] }] }] },
            { children: [t("e")], lists: [] },
          ],
        },
      ],
    ],
    [
      "deeper indentation stays on the second level",
      "- a\n  - b\n      - c",
      [{ type: "list", ordered: false, start: 1, items: [{ children: [t("a")], lists: [{ type: "list", ordered: false, start: 1, items: [{ children: [t("b")], lists: [] }, { children: [t("c")], lists: [] }] }] }] }],
    ],
    ["a marker of the other kind ends the list", "- a\n1. b", [{ type: "list", ordered: false, start: 1, items: [{ children: [t("a")], lists: [] }] }, { type: "list", ordered: true, start: 1, items: [{ children: [t("b")], lists: [] }] }]],
    ["blank lines inside a paragraph stay, at its edges they go", "\n\na\n\nb\n\n", [{ type: "paragraph", children: [t("a\n\nb")] }]],
    ["carriage returns become line feeds", "a\r\nb", [{ type: "paragraph", children: [t("a\nb")] }]],
  ])("%s", (_name, body, expected) => {
    expect(md(body)).toEqual(expected);
  });

  it("an empty body has no blocks", () => {
    expect(md("")).toEqual([]);
    expect(parse("")).toEqual([]);
  });
});

describe("renderings", () => {
  it("plain text of a tree", () => {
    const body = "*Hi* [site](https://e.org) https://f.org\n1. one\n  - two\n```\ncode\n```";
    expect(toPlainText(body, "md")).toBe("Hi site https://f.org\n1. one\n  • two\ncode");
    expect(toPlainText(body, "md", "with-urls")).toBe("Hi site (https://e.org) https://f.org\n1. one\n  • two\ncode");
    expect(toPlainText("*raw*", undefined)).toBe("*raw*");
  });

  it("HTML escapes every text and attribute", () => {
    expect(toHtml("<b>&'\"\n*x*", { format: "md" })).toBe("<p>&lt;b&gt;&amp;&#39;&quot;<br><strong>x</strong></p>");
    expect(toHtml("[a](https://e.org/?a=1&b='x')", { format: "md" })).toBe('<p><a href="https://e.org/?a=1&amp;b=&#39;x&#39;">a</a></p>');
    expect(toHtml("@<i>", { format: "md", mentions: [{ id: "1", name: "<i>" }] })).toBe("<p>@&lt;i&gt;</p>");
    expect(toHtml("```c\"><x\na\n```", { format: "md" })).toBe('<pre><code>a</code></pre>'.replace("<pre><code>a", '<pre><code>c&quot;&gt;&lt;x\na'));
    expect(toHtml("2. a\n3. b", { format: "md" })).toBe('<ol start="2"><li>a</li><li>b</li></ol>');
  });

  it("long texts fold past eighteen lines of forty-two characters", () => {
    expect(foldsLongText("a\n".repeat(18).trim())).toBe(false);
    expect(foldsLongText("a\n".repeat(19).trim())).toBe(true);
    expect(foldsLongText("x".repeat(42 * 18))).toBe(false);
    expect(foldsLongText("x".repeat(42 * 18 + 1))).toBe(true);
  });
});

describe("the cache", () => {
  it("keeps the newest entries and stops at its character budget", () => {
    const cache = new ParseCache(3, 100);
    const a = cache.parse("a");
    cache.parse("b");
    cache.parse("c");
    expect(cache.parse("a")).toBe(a);
    cache.parse("d");
    expect(cache.size).toBe(3);
    expect(cache.parse("a")).toBe(a);
    cache.parse("x".repeat(96));
    expect(cache.size).toBeLessThanOrEqual(2);
    expect(treeText(cache.parse("y".repeat(200)))).toBe("y".repeat(200));
  });

  it("keys by format and mention list", () => {
    const cache = new ParseCache();
    expect(cache.parse("*a*", { format: "md" })).not.toEqual(cache.parse("*a*"));
    expect(cache.parse("@A", { mentions: [{ id: "1", name: "A" }] })).not.toEqual(cache.parse("@A", { mentions: [] }));
  });
});
