// A message body on screen: the markup parser's tree built into React elements (never an HTML
// string), with "www." addresses linked inside plain text, mentions and channel references marked,
// and long texts folded behind "Read more".
import { Fragment, useMemo, useState, type ReactNode } from "react";
import { validAddress, wwwAddresses } from "../markup/address";
import { parseCached } from "../markup/parse";
import { foldsLongText, treeText } from "../markup/render";
import type { Block, Inline, ListBlock, MentionName } from "../markup/types";
import "./composer.css";

function Link({ href, children }: { href: string; children: ReactNode }) {
  if (!validAddress(href)) return <>{children}</>;
  return (
    <a href={href.trim()} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

/** Plain text with its "www." addresses as links. */
function Text({ text }: { text: string }) {
  const found = wwwAddresses(text);
  if (!found.length) return <>{text}</>;
  const parts: ReactNode[] = [];
  let at = 0;
  found.forEach((m, i) => {
    if (m.index > at) parts.push(text.slice(at, m.index));
    parts.push(
      <Link key={i} href={m.href}>
        {m.text}
      </Link>,
    );
    at = m.index + m.text.length;
  });
  if (at < text.length) parts.push(text.slice(at));
  return <>{parts}</>;
}

function Inlines({ nodes, inLink = false }: { nodes: readonly Inline[]; inLink?: boolean }) {
  return (
    <>
      {nodes.map((n, i) => {
        switch (n.type) {
          case "text":
            return inLink ? <Fragment key={i}>{n.text}</Fragment> : <Text key={i} text={n.text} />;
          case "code":
            return <code key={i}>{n.text}</code>;
          case "bold":
            return (
              <strong key={i}>
                <Inlines nodes={n.children} inLink={inLink} />
              </strong>
            );
          case "italic":
            return (
              <em key={i}>
                <Inlines nodes={n.children} inLink={inLink} />
              </em>
            );
          case "strike":
            return (
              <s key={i}>
                <Inlines nodes={n.children} inLink={inLink} />
              </s>
            );
          case "link":
            return (
              <Link key={i} href={n.href}>
                <Inlines nodes={n.children} inLink />
              </Link>
            );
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
      })}
    </>
  );
}

function List({ list }: { list: ListBlock }) {
  const items = list.items.map((item, i) => (
    <li key={i}>
      <Inlines nodes={item.children} />
      {item.lists.map((l, j) => (
        <List key={j} list={l} />
      ))}
    </li>
  ));
  return list.ordered ? <ol start={list.start === 1 ? undefined : list.start}>{items}</ol> : <ul>{items}</ul>;
}

function Blocks({ blocks }: { blocks: readonly Block[] }) {
  return (
    <>
      {blocks.map((b, i) => {
        switch (b.type) {
          case "paragraph":
            return (
              <p key={i}>
                <Inlines nodes={b.children} />
              </p>
            );
          case "quote":
            return (
              <blockquote key={i}>
                <Inlines nodes={b.children} />
              </blockquote>
            );
          case "code_block":
            return (
              <pre key={i}>
                <code className={b.lang ? "language-" + b.lang : undefined}>{b.text}</code>
              </pre>
            );
          case "list":
            return <List key={i} list={b} />;
        }
      })}
    </>
  );
}

export interface MarkupProps {
  body: string;
  format?: string | null;
  mentions?: readonly MentionName[];
  className?: string;
}

/** One message body, folded behind "Read more" when it is long. */
export function Markup({ body, format, mentions = [], className = "body" }: MarkupProps) {
  const [open, setOpen] = useState(false);
  const md = format === "md" ? "md" : undefined;
  const blocks = useMemo(() => parseCached(body, { format: md, mentions }), [body, md, mentions]);
  const folds = useMemo(() => foldsLongText(treeText(blocks)), [blocks]);
  const folded = folds && !open;
  return (
    <div className={`${className} markup${folded ? " folded" : ""}`} dir="auto">
      <Blocks blocks={blocks} />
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
