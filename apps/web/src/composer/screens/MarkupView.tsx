// A message body on screen: the markup parser's tree built into React elements (never an HTML
// string), with "www." addresses linked inside plain text, mentions and channel references marked,
// and long texts folded behind "Read more".
import { Fragment, useMemo, useState, type ReactNode } from "react";
import { validAddress, wwwAddresses } from "../markup/address";
import { parseCached } from "../markup/parse";
import { FOLD_LINE_CHARS, FOLD_LINES, foldsLongText, treeText } from "../markup/render";
import type { Block, Inline, ListBlock, MentionName } from "../markup/types";

// The tree is built by plain functions rather than one component per node: a long timeline holds
// thousands of nodes, and each component costs more than the element it returns.

function link(key: number, href: string, children: ReactNode): ReactNode {
  if (!validAddress(href)) return <Fragment key={key}>{children}</Fragment>;
  return (
    <a key={key} href={href.trim()} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

/** Plain text with its "www." addresses as links. */
function text(key: number, value: string): ReactNode {
  if (!/www\./i.test(value)) return value;
  const found = wwwAddresses(value);
  if (!found.length) return value;
  const parts: ReactNode[] = [];
  let at = 0;
  found.forEach((m, i) => {
    if (m.index > at) parts.push(value.slice(at, m.index));
    parts.push(link(i, m.href, m.text));
    at = m.index + m.text.length;
  });
  if (at < value.length) parts.push(value.slice(at));
  return <Fragment key={key}>{parts}</Fragment>;
}

function inlines(nodes: readonly Inline[], inLink = false): ReactNode[] {
  return nodes.map((n, i) => {
    switch (n.type) {
      case "text":
        return inLink ? n.text : text(i, n.text);
      case "code":
        return <code key={i}>{n.text}</code>;
      case "bold":
        return <strong key={i}>{inlines(n.children, inLink)}</strong>;
      case "italic":
        return <em key={i}>{inlines(n.children, inLink)}</em>;
      case "strike":
        return <s key={i}>{inlines(n.children, inLink)}</s>;
      case "link":
        return link(i, n.href, inlines(n.children, true));
      case "mention":
        return (
          <span key={i} className="mention" data-user={n.id}>
            @{n.name}
          </span>
        );
      case "channel":
        return (
          <span key={i} className="channel">
            #{n.name}
          </span>
        );
    }
  });
}

function list(key: number, l: ListBlock): ReactNode {
  const items = l.items.map((item, i) => (
    <li key={i}>
      {inlines(item.children)}
      {item.lists.map((nested, j) => list(j, nested))}
    </li>
  ));
  return l.ordered ? (
    <ol key={key} start={l.start === 1 ? undefined : l.start}>
      {items}
    </ol>
  ) : (
    <ul key={key}>{items}</ul>
  );
}

function blocks(all: readonly Block[]): ReactNode[] {
  return all.map((b, i) => {
    switch (b.type) {
      case "paragraph":
        return <p key={i}>{inlines(b.children)}</p>;
      case "quote":
        return <blockquote key={i}>{inlines(b.children)}</blockquote>;
      case "code_block":
        return (
          <pre key={i}>
            <code className={b.lang ? "language-" + b.lang : undefined}>{b.text}</code>
          </pre>
        );
      case "list":
        return list(i, b);
    }
  });
}

export interface MarkupProps {
  body: string;
  format?: string | null;
  mentions?: readonly MentionName[];
  className?: string;
}

const EMOJI_ONLY = /^[\p{Extended_Pictographic}\p{Emoji_Modifier}\p{Regional_Indicator}\u200D\uFE0F\u20E3\s]+$/u;
const PICTOGRAPH = /\p{Extended_Pictographic}|\p{Regional_Indicator}{2}/gu;

/** Whether a body is one to five emoji and nothing else, which the timeline shows large. */
export function isEmojiOnly(body: string): boolean {
  if (!body.trim() || !EMOJI_ONLY.test(body)) return false;
  const count = body.match(PICTOGRAPH)?.length ?? 0;
  return count > 0 && count <= 5;
}

/** One message body, folded behind "Read more" when it is long. */
export function Markup({ body, format, mentions = [], className = "body" }: MarkupProps) {
  const [open, setOpen] = useState(false);
  const md = format === "md" ? "md" : undefined;
  const tree = useMemo(() => parseCached(body, { format: md, mentions }), [body, md, mentions]);
  // A short body cannot fold: each line counts at most its length over 42, plus one.
  const folds = useMemo(() => (body.length / FOLD_LINE_CHARS + body.split("\n", FOLD_LINES + 2).length > FOLD_LINES ? foldsLongText(treeText(tree)) : false), [tree, body]);
  const folded = folds && !open;
  return (
    <div className={`${className} markup${folded ? " folded" : ""}${!format && isEmojiOnly(body) ? " emoji-only" : ""}`} dir="auto">
      {blocks(tree)}
      {folds && (
        <button type="button" className="link read-more" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
          {open ? "Show less" : "Read more"}
        </button>
      )}
    </div>
  );
}

/** The member names of the ids a message mentions, in the order given (ids without a member are dropped). */
export function mentionNames(ids: unknown, members: readonly { user: { id: string; display_name?: string | null } }[] | undefined): MentionName[] {
  if (!Array.isArray(ids)) return [];
  const out: MentionName[] = [];
  for (const id of ids) {
    if (typeof id !== "string") continue;
    const name = members?.find((m) => m.user.id === id)?.user.display_name;
    if (name) out.push({ id, name });
  }
  return out;
}
