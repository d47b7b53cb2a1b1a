// One message of a timeline (the chat's or a thread's): its body, quote, poll, thread summary,
// status and actions. The list around it decides which actions it offers.
import { Ticks } from "./Ticks";
import { useMemo, useState, type ReactNode } from "react";
import { callLine } from "../../calls/engine/rules";
import type { ChatRecord } from "../../api/types";
import { MediaBody } from "../../media/screens/MediaBody";
import { Markup, mentionNames } from "../../composer/screens/Markup";
import { LinkCard } from "../../composer/screens/LinkCard";
import { placeholderText, previewOf } from "../texts";
import type { Status, TimelineMessage } from "../types";
import { authorName, clockTime, pollTally, previewLine, threadSummary } from "./timeline";

export const REACTIONS = ["👍", "❤️", "😂", "🎉"];

function Text({ body, format, mentions, chat }: { body: string; format: unknown; mentions: unknown; chat: ChatRecord | undefined }) {
  const names = useMemo(() => mentionNames(mentions, chat?.members), [mentions, chat?.members]);
  return <Markup body={body} format={typeof format === "string" ? format : undefined} mentions={names} />;
}

/** The quoted message above a reply, or a stand-in while it is not loaded; either opens it. */
function Quote({ id, list, chat, me, onOpen }: { id: string; list: readonly TimelineMessage[]; chat: ChatRecord | undefined; me: string; onOpen: (id: string) => void }) {
  const quoted = list.find((x) => x.id === id);
  return (
    <button type="button" className="quote" onClick={() => onOpen(id)}>
      {quoted ? (
        <>
          <strong>{quoted.senderId === me ? "You" : authorName(chat, quoted.senderId)}</strong>
          <span>{quoted.edited ?? previewOf(quoted.content, quoted.problem ?? null, quoted.senderId, me)}</span>
        </>
      ) : (
        <>
          <strong>Earlier message</strong>
          <span>Scroll up to load it.</span>
        </>
      )}
    </button>
  );
}

/** Next choice list after picking an option: toggled for a multiple-choice poll, else replaced or cleared. */
export function nextVote(mine: readonly number[], option: number, multiple: boolean): number[] {
  if (multiple) return mine.includes(option) ? mine.filter((o) => o !== option) : [...mine, option].sort((a, b) => a - b);
  return mine.length === 1 && mine[0] === option ? [] : [option];
}

function Poll({ m, chat, list, me, onVote }: { m: TimelineMessage; chat: ChatRecord | undefined; list: readonly TimelineMessage[]; me: string; onVote?: (options: number[]) => void }) {
  const [showVoters, setShowVoters] = useState(false);
  const options = (m.content!.options as string[]) ?? [];
  const tally = pollTally(m, list, me);
  const name = (id: string) => (id === me ? "You" : authorName(chat, id));
  return (
    <div className="poll">
      <p className="poll-question">{String(m.content!.question)}</p>
      <ul>
        {options.map((o, i) => (
          <li key={i}>
            <button
              type="button"
              className={tally.mine.includes(i) ? "chosen" : ""}
              aria-pressed={tally.mine.includes(i)}
              disabled={!onVote || m.seq === 0}
              onClick={() => onVote?.(nextVote(tally.mine, i, m.content!.multiple === true))}
            >
              {o} <span className="count">{tally.counts[i]}</span>
            </button>
          </li>
        ))}
      </ul>
      {tally.people === 0 ? (
        <small className="poll-summary">{tally.summary}</small>
      ) : (
        <small className="poll-summary">
          {tally.summary.slice(0, -"See who.".length)}
          <button type="button" className="link" aria-expanded={showVoters} onClick={() => setShowVoters((v) => !v)}>
            See who.
          </button>
        </small>
      )}
      {showVoters && (
        <dl className="poll-voters">
          {options.map((o, i) =>
            tally.voters[i]!.length ? (
              <div key={i}>
                <dt>{o}</dt>
                <dd>{tally.voters[i]!.map(name).join(", ")}</dd>
              </div>
            ) : null,
          )}
        </dl>
      )}
    </div>
  );
}

export function Body({ m, chat, list, me, onQuote, onVote }: { m: TimelineMessage; chat: ChatRecord | undefined; list: readonly TimelineMessage[]; me: string; onQuote: (id: string) => void; onVote?: (options: number[]) => void }) {
  if (!m.content) return <p className="placeholder">{placeholderText(m.problem)}</p>;
  const c = m.content;
  const quote = typeof c.reply_to === "string" ? <Quote id={c.reply_to} list={list} chat={chat} me={me} onOpen={onQuote} /> : null;
  let body: ReactNode;
  if (c.type === "text" || (c.type !== "media" && m.edited !== null)) {
    const card = c.type === "text" && c.preview && typeof c.preview === "object" ? (c.preview as Record<string, unknown>) : null;
    body = (
      <>
        <Text body={m.edited ?? String(c.body ?? "")} format={m.edited !== null ? m.editedFormat : c.format} mentions={c.mentions} chat={chat} />
        {card && m.edited === null && <LinkCard card={card} />}
      </>
    );
  }
  else if (c.type === "poll") body = <Poll m={m} chat={chat} list={list} me={me} onVote={onVote} />;
  else if (c.type === "call") body = <p className="body call-line">{callLine(c, m.senderId, me)}</p>;
  else if (c.type === "media") {
    const caption = m.edited ?? c.caption;
    body = (
      <>
        <MediaBody m={m} />
        {caption ? <Text body={String(caption)} format={m.edited !== null ? m.editedFormat : undefined} mentions={c.mentions} chat={chat} /> : null}
      </>
    );
  }
  // Types whose own screens come later show their one-line description.
  else body = <p className="body fallback">{previewOf(c, null, m.senderId, me)}</p>;
  return (
    <>
      {c.forwarded === true && <small className="forwarded">Forwarded</small>}
      {quote}
      {body}
    </>
  );
}

export function StatusMark({ status, group }: { status: Status; group: boolean }) {
  return <Ticks status={status} readText={group ? "Read by everyone" : undefined} />;
}

export interface MessageProps {
  m: TimelineMessage;
  chat: ChatRecord | undefined;
  me: string;
  /** The conversation the message is in, for quotes and poll votes. */
  list: readonly TimelineMessage[];
  showAuthor: boolean;
  highlighted: boolean;
  selected: boolean;
  /** Set while a selection is being made: a click then picks the message instead. */
  selecting: boolean;
  onToggleSelect?: () => void;
  onQuote: (id: string) => void;
  onOpenThread?: () => void;
  onVote?: (options: number[]) => void;
  onReact?: (key: string, remove: boolean) => void;
  /** The actions row; empty when the message offers none. */
  actions: ReactNode;
  /** A confirmation shown in place, under the message it is about. */
  confirmation?: ReactNode;
}

export function MessageBubble(p: MessageProps) {
  const { m, chat, me } = p;
  const group = chat?.kind === "group" || chat?.kind === "channel";
  const thread = threadSummary(m);
  return (
    <article
      className={`bubble ${m.senderId === me ? "mine" : "theirs"}${p.highlighted ? " highlighted" : ""}${p.selected ? " selected" : ""}`}
      data-seq={m.seq}
      data-status={m.status}
      data-id={m.id}
      data-row={m.id}
      data-row-seq={m.seq}
      tabIndex={0}
      aria-selected={p.selecting ? p.selected : undefined}
      onClick={(e) => {
        if (!p.onToggleSelect || (e.target as HTMLElement).closest("button, a, textarea, input")) return;
        if (e.ctrlKey || e.metaKey || p.selecting) {
          e.preventDefault();
          p.onToggleSelect();
        }
      }}
    >
      {p.showAuthor && group && m.senderId !== me && <div className="author">{authorName(chat, m.senderId)}</div>}
      <Body m={m} chat={chat} list={p.list} me={me} onQuote={p.onQuote} onVote={p.onVote} />
      {m.unverified && <small className="unverified">Not verified</small>}
      <footer>
        {m.edited !== null && <span className="edited">edited </span>}
        <time>{clockTime(m.createdAt)}</time>
        {m.senderId === me && <StatusMark status={m.status} group={group} />}
      </footer>
      {Object.keys(m.reactions).length > 0 && (
        <div className="reactions">
          {Object.entries(m.reactions).map(([k, users]) => (
            <button type="button" key={k} className={users.includes(me) ? "mine" : ""} disabled={!p.onReact} onClick={() => p.onReact?.(k, users.includes(me))}>
              {k} {users.length}
            </button>
          ))}
        </div>
      )}
      {thread && p.onOpenThread && (
        <button type="button" className="thread-summary link" onClick={p.onOpenThread}>
          {thread.replies}
          {thread.last && <span> · {thread.last}</span>}
        </button>
      )}
      {p.actions}
      {p.confirmation}
    </article>
  );
}

/** Photos and videos sent as one album: one bubble, picked and dropped as a whole. */
export function AlbumBubble({
  rowKey,
  messages,
  status,
  me,
  group,
  highlight,
  selected,
  selecting,
  onToggle,
}: {
  rowKey: string;
  messages: readonly TimelineMessage[];
  status: Status;
  me: string;
  group: boolean;
  highlight: string | null;
  selected: boolean;
  selecting: boolean;
  onToggle: () => void;
}) {
  const first = messages[0]!;
  return (
    <article
      className={`bubble album ${first.senderId === me ? "mine" : "theirs"}${selected ? " selected" : ""}`}
      data-status={status}
      data-seq={first.seq}
      data-row={rowKey}
      data-row-seq={Math.max(...messages.map((m) => m.seq))}
      tabIndex={0}
      onClick={(e) => {
        if ((e.target as HTMLElement).closest("button") || !(e.ctrlKey || e.metaKey || selecting)) return;
        e.preventDefault();
        onToggle();
      }}
    >
      <ul className="album-items album-grid" aria-label={previewLine(first, me)}>
        {messages.map((m) => (
          <li key={m.id} data-id={m.id} className={highlight === m.id ? "highlighted" : ""}>
            {m.content ? <MediaBody m={m} /> : previewLine(m, me)}
          </li>
        ))}
      </ul>
      {messages.map((m) => (typeof m.content?.caption === "string" && m.content.caption ? <p key={m.id} className="body">{m.edited ?? m.content.caption}</p> : null))}
      <footer>
        <time>{clockTime(first.createdAt)}</time>
        {first.senderId === me && <StatusMark status={status} group={group} />}
      </footer>
      {!selecting && (
        <div className="message-actions">
          <button onClick={onToggle}>Select</button>
        </div>
      )}
    </article>
  );
}
