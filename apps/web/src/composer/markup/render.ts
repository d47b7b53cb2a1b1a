// Plain-text and HTML renderings of a parse tree, for previews, notifications, search and copying.
// The HTML is built for the clipboard only: every text and every attribute is escaped, and links
// keep only addresses that pass the address check.
import { validAddress } from "./address";
import { parse } from "./parse";
import type { Block, Inline, ListBlock, ParseOptions } from "./types";

export type Urls = "with-urls" | "text-only";

function inlineText(nodes: readonly Inline[], urls: Urls): string {
  let out = "";
  for (const n of nodes) {
    switch (n.type) {
      case "text":
      case "code":
        out += n.text;
        break;
      case "bold":
      case "italic":
      case "strike":
        out += inlineText(n.children, urls);
        break;
      case "link": {
        const text = inlineText(n.children, urls);
        out += urls === "with-urls" && !n.auto && text !== n.href ? `${text} (${n.href})` : text;
        break;
      }
      case "mention":
        out += "@" + n.name;
        break;
      case "channel":
        out += "#" + n.name;
        break;
    }
  }
  return out;
}

function listText(list: ListBlock, level: number, urls: Urls): string[] {
  const lines: string[] = [];
  list.items.forEach((item, i) => {
    const marker = list.ordered ? `${list.start + i}.` : "•";
    lines.push("  ".repeat(level) + marker + " " + inlineText(item.children, urls));
    for (const nested of item.lists) lines.push(...listText(nested, level + 1, urls));
  });
  return lines;
}

/** The text of a tree: what search, notifications and plain copying read. */
export function treeText(blocks: readonly Block[], urls: Urls = "text-only"): string {
  return blocks
    .map((b) => {
      switch (b.type) {
        case "paragraph":
        case "quote":
          return inlineText(b.children, urls);
        case "code_block":
          return b.text;
        case "list":
          return listText(b, 0, urls).join("\n");
      }
    })
    .join("\n");
}

/** A body as plain text: for markup the tree's text, for plain bodies the body itself. */
export function toPlainText(body: string, format: string | null | undefined, urls: Urls = "text-only", mentions: ParseOptions["mentions"] = []): string {
  if (format !== "md") return body;
  return treeText(parse(body, { format, mentions }), urls);
}

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const escapeHtml = (s: string): string => s.replace(/[&<>"']/g, (c) => ESCAPES[c]!);
const escapeText = (s: string): string => escapeHtml(s).replace(/\n/g, "<br>");

function inlineHtml(nodes: readonly Inline[]): string {
  let out = "";
  for (const n of nodes) {
    switch (n.type) {
      case "text":
        out += escapeText(n.text);
        break;
      case "code":
        out += `<code>${escapeText(n.text)}</code>`;
        break;
      case "bold":
        out += `<strong>${inlineHtml(n.children)}</strong>`;
        break;
      case "italic":
        out += `<em>${inlineHtml(n.children)}</em>`;
        break;
      case "strike":
        out += `<s>${inlineHtml(n.children)}</s>`;
        break;
      case "link":
        out += validAddress(n.href) ? `<a href="${escapeHtml(n.href.trim())}">${inlineHtml(n.children)}</a>` : inlineHtml(n.children);
        break;
      case "mention":
        out += escapeText("@" + n.name);
        break;
      case "channel":
        out += escapeText("#" + n.name);
        break;
    }
  }
  return out;
}

function listHtml(list: ListBlock): string {
  const items = list.items.map((item) => `<li>${inlineHtml(item.children)}${item.lists.map(listHtml).join("")}</li>`).join("");
  if (!list.ordered) return `<ul>${items}</ul>`;
  return list.start === 1 ? `<ol>${items}</ol>` : `<ol start="${escapeHtml(String(list.start))}">${items}</ol>`;
}

/** A tree as HTML for the clipboard. */
export function treeHtml(blocks: readonly Block[]): string {
  return blocks
    .map((b) => {
      switch (b.type) {
        case "paragraph":
          return `<p>${inlineHtml(b.children)}</p>`;
        case "quote":
          return `<blockquote>${inlineHtml(b.children)}</blockquote>`;
        case "code_block":
          return b.lang ? `<pre><code class="language-${escapeHtml(b.lang)}">${escapeHtml(b.text)}</code></pre>` : `<pre><code>${escapeHtml(b.text)}</code></pre>`;
        case "list":
          return listHtml(b);
      }
    })
    .join("");
}

export function toHtml(body: string, options: ParseOptions = {}): string {
  return treeHtml(parse(body, options));
}

/** Lines of a text counted at 42 characters per visual line; more than 18 fold behind "Read more". */
export const FOLD_LINE_CHARS = 42;
export const FOLD_LINES = 18;

export function foldsLongText(text: string): boolean {
  let lines = 0;
  for (const line of text.split("\n")) {
    lines += Math.max(1, Math.ceil([...line].length / FOLD_LINE_CHARS));
    if (lines > FOLD_LINES) return true;
  }
  return false;
}

/**
 * The ids of the people a body mentions, as the parser finds them among the given names, each once
 * in order of appearance. What is sent as `mentions` is exactly what receivers will show.
 */
export function mentionedIds(body: string, format: string | null | undefined, people: ParseOptions["mentions"] = []): string[] {
  const ids: string[] = [];
  const walk = (nodes: readonly Inline[]) => {
    for (const n of nodes) {
      if (n.type === "mention") {
        if (!ids.includes(n.id)) ids.push(n.id);
      } else if (n.type === "bold" || n.type === "italic" || n.type === "strike" || n.type === "link") walk(n.children);
    }
  };
  const lists = (l: ListBlock) => l.items.forEach((i) => (walk(i.children), i.lists.forEach(lists)));
  for (const b of parse(body, { format, mentions: people })) {
    if (b.type === "paragraph" || b.type === "quote") walk(b.children);
    else if (b.type === "list") lists(b);
  }
  return ids;
}
