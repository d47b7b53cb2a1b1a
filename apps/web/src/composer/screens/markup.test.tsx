// @vitest-environment happy-dom
// Message bodies on screen and on the clipboard: hostile bodies stay text, and the copied HTML
// holds only the elements and attributes the clipboard form allows.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { parseFragment } from "parse5";
import fc from "fast-check";
import { afterEach, describe, expect, it } from "vitest";
import { toHtml } from "../markup/render";
import { Markup } from "./Markup";
import { isEmojiOnly } from "./MarkupView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const HOSTILE = [
  `<img src=x onerror="alert(1)">`,
  `<script>alert(1)</script>`,
  `[click](javascript:alert(1))`,
  `[x](https://e.org/" onmouseover="alert(1))`,
  `"><svg onload=alert(1)>`,
  `*<b>bold</b>* \`<i>\` @<u>Eve</u> #<p>`,
  `abc\u202Eexe.txt [x](https://e.org/\u202Eevil)`,
  "```html\n<script>alert(1)</script>\n```",
];

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function render(body: string, format?: string) {
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<Markup body={body} format={format} mentions={[{ id: "e", name: "<u>Eve</u>" }]} />));
  return host;
}

describe("hostile bodies", () => {
  it.each(HOSTILE.flatMap((b) => [[b, "md"], [b, undefined]] as const))("%j (format %s) renders as text", (body, format) => {
    const host = render(body, format);
    expect(host.querySelectorAll("script, img, svg, iframe, u, b, i")).toHaveLength(0);
    for (const a of host.querySelectorAll("a")) expect(a.getAttribute("href")).toMatch(/^https?:\/\//);
    for (const el of host.querySelectorAll("*")) for (const attr of el.getAttributeNames()) expect(attr).not.toMatch(/^on/);
  });
});

const ALLOWED: Record<string, string[]> = { p: [], br: [], blockquote: [], pre: [], code: ["class"], ol: ["start"], ul: [], li: [], strong: [], em: [], s: [], a: ["href"] };

interface P5Node {
  nodeName: string;
  tagName?: string;
  attrs?: { name: string; value: string }[];
  childNodes?: P5Node[];
}

function check(node: P5Node) {
  if (node.tagName) {
    expect(Object.keys(ALLOWED)).toContain(node.tagName);
    for (const a of node.attrs ?? []) {
      expect(ALLOWED[node.tagName]).toContain(a.name);
      if (a.name === "href") expect(a.value).toMatch(/^(https?:\/\/|mailto:)/);
    }
  }
  for (const c of node.childNodes ?? []) check(c);
}

describe("copied HTML", () => {
  it.each(HOSTILE)("%j holds only the allowed elements and attributes", (body) => {
    check(parseFragment(toHtml(body, { format: "md", mentions: [{ id: "e", name: "<u>Eve</u>" }] })) as unknown as P5Node);
  });

  it("holds only them for any body", () => {
    fc.assert(
      fc.property(fc.string({ unit: fc.constantFrom(..."<>\"'&=/ abc*_~`[]()#@\n-1.:javascript"), maxLength: 120 }), (body) => {
        check(parseFragment(toHtml(body, { format: "md", mentions: [{ id: "e", name: "a<b" }] })) as unknown as P5Node);
      }),
      { numRuns: 300 },
    );
  });
});

describe("bodies of emoji alone", () => {
  it.each([
    ["three emoji", "🎉🥳🎂", true],
    ["emoji with skin tones, joiners and spaces", "👍🏽 👩‍👩‍👧 ❤️", true],
    ["a flag", "🇳🇱", true],
    ["six emoji are a message, not a reaction", "🎉🎉🎉🎉🎉🎉", false],
    ["text with an emoji", "well done 🎉", false],
    ["digits, which are emoji components too", "123", false],
    ["a keycap digit alone is not a pictograph", "1️⃣", false],
    ["an empty body", "  ", false],
  ])("%s", (_, body, large) => {
    expect(isEmojiOnly(body)).toBe(large);
  });
});
