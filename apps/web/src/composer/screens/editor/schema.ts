// The composer's document model: paragraphs, quotes, code blocks and two levels of lists; text with
// the marks link, bold, italic, strike and code (in that nesting order); hard breaks, mentions and
// channel references. Pasted HTML keeps only these, and links only with addresses that may be links.
import { Schema, type DOMOutputSpec } from "prosemirror-model";
import { validAddress } from "../../markup/address";

export const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { content: "inline*", group: "block", parseDOM: [{ tag: "p" }, { tag: "div" }], toDOM: (): DOMOutputSpec => ["p", 0] },
    blockquote: { content: "paragraph+", group: "block", defining: true, parseDOM: [{ tag: "blockquote" }], toDOM: (): DOMOutputSpec => ["blockquote", 0] },
    code_block: {
      content: "text*",
      marks: "",
      group: "block",
      code: true,
      defining: true,
      attrs: { lang: { default: null } },
      parseDOM: [{ tag: "pre", preserveWhitespace: "full" }],
      toDOM: (): DOMOutputSpec => ["pre", ["code", 0]],
    },
    bullet_list: { content: "list_item+", group: "block", parseDOM: [{ tag: "ul" }], toDOM: (): DOMOutputSpec => ["ul", 0] },
    ordered_list: {
      content: "list_item+",
      group: "block",
      attrs: { start: { default: 1 } },
      parseDOM: [{ tag: "ol", getAttrs: (d) => ({ start: Math.max(0, parseInt((d as HTMLElement).getAttribute("start") ?? "1", 10) || 1) }) }],
      toDOM: (n): DOMOutputSpec => ["ol", n.attrs.start === 1 ? {} : { start: String(n.attrs.start) }, 0],
    },
    list_item: { content: "paragraph (paragraph | bullet_list | ordered_list)*", defining: true, parseDOM: [{ tag: "li" }], toDOM: (): DOMOutputSpec => ["li", 0] },
    text: { group: "inline" },
    hard_break: { inline: true, group: "inline", selectable: false, parseDOM: [{ tag: "br" }], toDOM: (): DOMOutputSpec => ["br"] },
    mention: {
      inline: true,
      group: "inline",
      atom: true,
      selectable: false,
      attrs: { id: {}, label: {} },
      parseDOM: [{ tag: "span.mention[data-user]", getAttrs: (d) => ({ id: (d as HTMLElement).getAttribute("data-user"), label: ((d as HTMLElement).textContent ?? "").replace(/^@/, "") }) }],
      toDOM: (n): DOMOutputSpec => ["span", { class: "mention", "data-user": String(n.attrs.id) }, "@" + String(n.attrs.label)],
    },
    channel: {
      inline: true,
      group: "inline",
      atom: true,
      selectable: false,
      attrs: { label: {} },
      parseDOM: [{ tag: "span.channel", getAttrs: (d) => ({ label: ((d as HTMLElement).textContent ?? "").replace(/^#/, "") }) }],
      toDOM: (n): DOMOutputSpec => ["span", { class: "channel" }, "#" + String(n.attrs.label)],
    },
  },
  marks: {
    link: {
      attrs: { href: {} },
      inclusive: false,
      parseDOM: [
        {
          tag: "a[href]",
          getAttrs: (d) => {
            const href = (d as HTMLElement).getAttribute("href") ?? "";
            return validAddress(href) ? { href } : false;
          },
        },
      ],
      toDOM: (m): DOMOutputSpec => ["a", { href: String(m.attrs.href), rel: "noopener noreferrer", target: "_blank" }, 0],
    },
    bold: { parseDOM: [{ tag: "strong" }, { tag: "b" }], toDOM: (): DOMOutputSpec => ["strong", 0] },
    italic: { parseDOM: [{ tag: "em" }, { tag: "i" }], toDOM: (): DOMOutputSpec => ["em", 0] },
    strike: { parseDOM: [{ tag: "s" }, { tag: "del" }, { tag: "strike" }], toDOM: (): DOMOutputSpec => ["s", 0] },
    code: { parseDOM: [{ tag: "code" }], toDOM: (): DOMOutputSpec => ["code", 0] },
  },
});
