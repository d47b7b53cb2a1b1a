// The chats section: the chat list with its filters, search and actions, and the open chat with
// its timeline and composer beside it.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { useClientState, useSession } from "../../app/context";
import type { ChatRecord } from "../../api/types";
import { sizeWarning } from "../content";
import type { Messaging, MessagingState } from "../engine";
import { FAR_FUTURE, describeSystem, placeholderText, previewOf, textPieces } from "../texts";
import type { TimelineMessage } from "../types";
import { messagingOf } from "../wiring";
import { emptyText, FILTERS, listRows, timelineItems, typingLine, type Filter, type Row } from "./model";
import "./chats.css";

const EMPTY: MessagingState | null = null;
const NOOP = () => () => undefined;

function useMessaging(): [Messaging | null, MessagingState | null, string] {
  const [session] = useSession();
  const messaging = messagingOf(session.client);
  const state = useSyncExternalStore(messaging ? messaging.subscribe : NOOP, messaging ? messaging.getSnapshot : () => EMPTY);
  return [messaging, state, session.client?.me.id ?? ""];
}

function failureText(error: unknown, offline: boolean): string {
  if (offline) return "You are offline. Try again when you are connected.";
  return error instanceof Error && error.message ? error.message : "That did not work. Try again.";
}

export function ChatsScreen() {
  const { id } = useParams();
  return (
    <div className="chats">
      <ChatList openId={id ?? null} />
      {id ? <ChatView key={id} chatId={id} /> : <div className="chat-empty">Choose a chat to start messaging.</div>}
    </div>
  );
}

interface Toast {
  text: string;
  undo?: () => void;
}

export function ChatList({ openId }: { openId: string | null }) {
  const [messaging, state, me] = useMessaging();
  const client = useClientState();
  const [params, setParams] = useSearchParams();
  const filter = (params.get("filter") as Filter | null) ?? "all";
  const [search, setSearch] = useState("");
  const [toast, setToast] = useState<Toast | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const offline = client?.connection === "offline";
  if (!messaging || !state) return <aside className="chat-list">Loading your chats.</aside>;
  const { rows, unreadCount, archivedRow } = listRows(state, me, filter, search);

  const act = async (row: Row, patch: Record<string, unknown>, text: string) => {
    setMenu(null);
    const undoPatch: Record<string, unknown> = {};
    for (const k of Object.keys(patch)) undoPatch[k] = row.chat[k] ?? (k === "muted_until" ? null : false);
    try {
      await messaging.setChatSettings(row.id, patch);
      setToast({ text, undo: () => void messaging.setChatSettings(row.id, undoPatch).catch(() => undefined) });
    } catch (error) {
      setToast({ text: failureText(error, offline) });
    }
  };
  const markRead = async (row: Row, read: boolean) => {
    setMenu(null);
    try {
      await messaging.markUnread(row.id, !read);
      setToast({ text: read ? "Marked as read." : "Marked as unread." });
    } catch (error) {
      setToast({ text: failureText(error, offline) });
    }
  };
  const muteFor = (row: Row, ms: number | null) => {
    const until = ms === null ? FAR_FUTURE : new Date(Date.now() + ms).toISOString();
    const when = ms === null ? "Muted until you turn it back on." : `Muted until ${new Date(until).toLocaleString("en-GB", { weekday: "short", hour: "2-digit", minute: "2-digit" })}.`;
    void act(row, { muted_until: until }, when);
  };
  const onKey = (event: KeyboardEvent, row: Row) => {
    if (!event.altKey) return;
    const k = event.key.toLowerCase();
    if (k === "u") void markRead(row, row.unread > 0 || row.markedUnread);
    else if (k === "p") void act(row, { pinned: !row.pinned }, row.pinned ? "Unpinned." : "Pinned to the top.");
    else if (k === "s") void act(row, { starred: !row.chat.starred }, row.chat.starred ? "Removed from Starred." : "Added to Starred.");
    else if (k === "a") void act(row, { archived: !row.archived }, row.archived ? "Moved back to your chats." : "Archived.");
    else return;
    event.preventDefault();
  };

  return (
    <aside className="chat-list" aria-label="Chats">
      <NewChat messaging={messaging} />
      <input className="chat-search" type="search" placeholder="Search" aria-label="Search chats" value={search} onChange={(e) => setSearch(e.target.value)} />
      <nav className="chat-filters">
        {filter === "archived" ? (
          <button onClick={() => setParams({})}>Back to chats</button>
        ) : (
          FILTERS.map((f) => (
            <button key={f.id} className={f.id === filter ? "active" : ""} aria-pressed={f.id === filter} onClick={() => setParams(f.id === "all" ? {} : { filter: f.id })}>
              {f.label}
              {f.id === "unread" && unreadCount > 0 ? ` ${unreadCount}` : ""}
            </button>
          ))
        )}
      </nav>
      <ul className="chat-rows">
        {archivedRow && (
          <li>
            <button className="chat-row archived-row" onClick={() => setParams({ filter: "archived" })}>
              <span className="row-title">Archived</span>
              <span className="row-preview">
                {archivedRow.count} {archivedRow.count === 1 ? "chat" : "chats"}
              </span>
              {archivedRow.badge > 0 && <span className="badge">{archivedRow.badge}</span>}
            </button>
          </li>
        )}
        {rows.map((row) => (
          <li key={row.id} className={row.id === openId ? "open" : ""}>
            <Link className="chat-row" to={`/chats/${row.id}`} data-chat-id={row.id} onKeyDown={(e) => onKey(e, row)}>
              <span className="row-title">
                {row.pinned && <span aria-label="Pinned">📌 </span>}
                {row.title}
                {row.muted && <span aria-label="Muted"> 🔕</span>}
              </span>
              <span className="row-time">{row.time}</span>
              <span className="row-preview">
                {row.status && <span className={`ticks ${row.status}`} aria-label={row.status}>{row.status === "sent" ? "✓" : "✓✓"} </span>}
                {row.sender && <span className="row-sender">{row.sender}: </span>}
                {client?.typing.get(row.id)?.some((u) => u !== me) ? <em>typing…</em> : row.preview}
              </span>
              {(row.unread > 0 || row.markedUnread) && <span className={`badge${row.muted ? " muted" : ""}`}>{row.unread > 0 ? row.unread : ""}</span>}
              {row.mentioned && <span className="mention-flag">@</span>}
            </Link>
            <button className="row-menu-button" aria-label={`Actions for ${row.title}`} onClick={() => setMenu(menu === row.id ? null : row.id)}>
              ⋯
            </button>
            {menu === row.id && (
              <div className="row-menu" role="menu">
                <button role="menuitem" onClick={() => void markRead(row, row.unread > 0 || row.markedUnread)}>
                  {row.unread > 0 || row.markedUnread ? "Mark as read" : "Mark as unread"}
                </button>
                <button role="menuitem" onClick={() => void act(row, { pinned: !row.pinned }, row.pinned ? "Unpinned." : "Pinned to the top.")}>
                  {row.pinned ? "Unpin" : "Pin to top"}
                </button>
                <button role="menuitem" onClick={() => void act(row, { starred: !row.chat.starred }, row.chat.starred ? "Removed from Starred." : "Added to Starred.")}>
                  {row.chat.starred ? "Unstar" : "Star"}
                </button>
                <button role="menuitem" onClick={() => void act(row, { archived: !row.archived }, row.archived ? "Moved back to your chats." : "Archived.")}>
                  {row.archived ? "Unarchive" : "Archive"}
                </button>
                {row.muted ? (
                  <button role="menuitem" onClick={() => void act(row, { muted_until: null }, "Unmuted.")}>
                    Unmute
                  </button>
                ) : (
                  <>
                    <button role="menuitem" onClick={() => muteFor(row, 3600000)}>For 1 hour</button>
                    <button role="menuitem" onClick={() => muteFor(row, 8 * 3600000)}>For 8 hours</button>
                    <button role="menuitem" onClick={() => muteFor(row, 7 * 86400000)}>For 1 week</button>
                    <button role="menuitem" onClick={() => muteFor(row, null)}>Until I turn it back on</button>
                  </>
                )}
              </div>
            )}
          </li>
        ))}
      </ul>
      {rows.length === 0 && !archivedRow && <p className="chat-list-empty">{emptyText(filter, search, state.chatsFresh, offline)}</p>}
      {toast && (
        <div className="toast" role="status">
          {toast.text}
          {toast.undo && (
            <button
              className="link"
              onClick={() => {
                toast.undo!();
                setToast(null);
              }}
            >
              Undo
            </button>
          )}
          <button className="link" aria-label="Close" onClick={() => setToast(null)}>
            ✕
          </button>
        </div>
      )}
    </aside>
  );
}

/** Starts a one-to-one chat with someone found by their email address. */
function NewChat({ messaging }: { messaging: Messaging }) {
  const [session] = useSession();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!open) {
    return (
      <button className="new-chat" onClick={() => setOpen(true)}>
        New chat
      </button>
    );
  }
  const start = async () => {
    const api = session.client?.api;
    if (!api || !email.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const found = (await api.searchUsers(email)).filter((u) => u.id !== session.client?.me.id);
      if (!found.length) {
        setError("Tovel found nobody with that email address.");
        return;
      }
      const chat = await messaging.createDirect(found[0]!.id);
      setOpen(false);
      setEmail("");
      navigate(`/chats/${chat.id}`);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "That did not work. Try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="new-chat-form"
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
    >
      <input type="email" aria-label="Email address" placeholder="Email address" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
      <button type="submit" className="primary" disabled={busy || !email.trim()}>
        Start chat
      </button>
      <button type="button" onClick={() => setOpen(false)}>
        Cancel
      </button>
      {error && <p className="error">{error}</p>}
    </form>
  );
}

function Body({ m, chat }: { m: TimelineMessage; chat: ChatRecord | undefined }) {
  if (!m.content) return <p className="placeholder">{placeholderText(m.problem)}</p>;
  if (m.content.type === "text" || m.edited !== null) {
    const body = m.edited ?? String(m.content.body ?? "");
    const names = new Map<string, string>();
    const mentions = Array.isArray(m.content.mentions) ? (m.content.mentions as string[]) : [];
    for (const id of mentions) {
      const name = chat?.members?.find((x) => x.user.id === id)?.user.display_name;
      if (name) names.set(id, name);
    }
    return (
      <p className="body">
        {textPieces(body, names).map((p, i) =>
          p.kind === "link" ? (
            <a key={i} href={p.href} target="_blank" rel="noopener noreferrer">
              {p.text}
            </a>
          ) : p.kind === "mention" ? (
            <span key={i} className="mention">
              {p.text}
            </span>
          ) : (
            <span key={i}>{p.text}</span>
          ),
        )}
      </p>
    );
  }
  // Types whose own screens come later show their one-line description.
  return <p className="body fallback">{previewOf(m.content, null, m.senderId, "")}</p>;
}

const REACTIONS = ["👍", "❤️", "😂", "🎉"];

export function ChatView({ chatId }: { chatId: string }) {
  const [messaging, state, me] = useMessaging();
  const client = useClientState();
  const [session] = useSession();
  const navigate = useNavigate();
  const [draft, setDraft] = useState("");
  const [editing, setEditing] = useState<TimelineMessage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const list = state?.messages.get(chatId) ?? [];
  const chat = state?.chats.get(chatId);
  const items = useMemo(() => timelineItems(list), [list]);
  const newest = list.reduce((n, m) => Math.max(n, m.seq), 0);

  useEffect(() => {
    if (!messaging) return;
    messaging.openChat(chatId).catch((e: unknown) => setError(e instanceof Error ? e.message : "The messages could not be loaded."));
  }, [messaging, chatId]);

  // The read marker moves while the chat is in view and the window has focus.
  useEffect(() => {
    if (!messaging) return;
    const mark = () => {
      if (document.visibilityState === "visible" && document.hasFocus()) void messaging.markRead(chatId).catch(() => undefined);
    };
    mark();
    window.addEventListener("focus", mark);
    document.addEventListener("visibilitychange", mark);
    return () => {
      window.removeEventListener("focus", mark);
      document.removeEventListener("visibilitychange", mark);
    };
  }, [messaging, chatId, newest]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [items.length]);

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el || !messaging) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    if (el.scrollTop < 80 && state?.hasOlder.get(chatId)) {
      const before = el.scrollHeight;
      void messaging.loadOlder(chatId).then(() => {
        el.scrollTop += el.scrollHeight - before;
      });
    }
  }, [messaging, state, chatId]);

  if (!messaging || !state) return <main className="chat-view">Loading this chat.</main>;
  const warning = sizeWarning(draft, 0);
  const send = async () => {
    const body = draft.trim();
    if (!body || warning?.tooLong) return;
    setDraft("");
    session.client?.stoppedTyping(chatId);
    stick.current = true;
    try {
      if (editing) {
        await messaging.edit(chatId, editing.id, body);
        setEditing(null);
      } else await messaging.send(chatId, { type: "text", body });
    } catch (e) {
      setDraft(body);
      setError(e instanceof Error ? e.message : "That message could not be sent.");
    }
  };
  const typing = typingLine(client?.typing.get(chatId) ?? [], chat, me);
  const group = chat?.kind === "group" || chat?.kind === "channel";
  const mayPost = chat?.kind === "direct" || chat?.only_admins_post !== true || chat?.role === "owner" || chat?.role === "admin";

  return (
    <main className="chat-view" aria-label="Chat">
      <header className="chat-head">
        <button className="link back" onClick={() => navigate("/chats")}>
          Back
        </button>
        <h2>{chat ? (chat.kind === "self" ? "You" : chat.kind === "direct" ? (chat.members?.find((m) => m.user.id !== me)?.user.display_name ?? chat.title ?? "Someone") : chat.title || "Unnamed group") : ""}</h2>
      </header>
      <div className="timeline" ref={scroller} onScroll={onScroll} data-testid="timeline">
        {state.hasOlder.get(chatId) === false && <p className="notice">Messages in this chat are end-to-end encrypted.</p>}
        {items.map((item) =>
          item.type === "day" ? (
            <div key={item.key} className="day">
              {item.label}
            </div>
          ) : item.message.kind === "system" ? (
            <div key={item.key} className="system-line">
              {describeSystem(item.message.system, chat, me)}
            </div>
          ) : (
            <article key={item.key} className={`bubble ${item.message.senderId === me ? "mine" : "theirs"}`} data-seq={item.message.seq} data-status={item.message.status}>
              {group && item.startsRun && item.message.senderId !== me && (
                <div className="author">{chat?.members?.find((x) => x.user.id === item.message.senderId)?.user.display_name ?? "Someone"}</div>
              )}
              <Body m={item.message} chat={chat} />
              {item.message.unverified && <small className="unverified">Not verified</small>}
              <footer>
                {item.message.edited !== null && <span className="edited">edited </span>}
                <time>{new Date(item.message.createdAt).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" })}</time>
                {item.message.senderId === me && (
                  <span className={`ticks ${item.message.status}`} aria-label={item.message.status}>
                    {item.message.status === "sending" ? " 🕓" : item.message.status === "failed" ? " Not sent" : item.message.status === "sent" ? " ✓" : item.message.status === "read" && group ? " Read by everyone" : " ✓✓"}
                  </span>
                )}
              </footer>
              {Object.keys(item.message.reactions).length > 0 && (
                <div className="reactions">
                  {Object.entries(item.message.reactions).map(([k, users]) => (
                    <button key={k} className={users.includes(me) ? "mine" : ""} onClick={() => void messaging.react(chatId, item.message.id, k, users.includes(me))}>
                      {k} {users.length}
                    </button>
                  ))}
                </div>
              )}
              {item.message.status === "failed" && item.message.clientId ? (
                <div className="message-actions">
                  <button onClick={() => void messaging.retry(chatId, item.message.clientId!)}>Retry</button>
                  <button onClick={() => void messaging.discardUnsent(chatId, item.message.clientId!)}>Discard</button>
                </div>
              ) : item.message.seq > 0 && item.message.content ? (
                <div className="message-actions">
                  {REACTIONS.map((k) => (
                    <button key={k} aria-label={`React ${k}`} onClick={() => void messaging.react(chatId, item.message.id, k, item.message.reactions[k]?.includes(me) ?? false)}>
                      {k}
                    </button>
                  ))}
                  {item.message.senderId === me && item.message.content.type === "text" && (
                    <button
                      onClick={() => {
                        setEditing(item.message);
                        setDraft(item.message.edited ?? String(item.message.content!.body ?? ""));
                      }}
                    >
                      Edit
                    </button>
                  )}
                  {(item.message.senderId === me || chat?.role === "owner" || chat?.role === "admin") && (
                    <button onClick={() => setConfirming(item.message.id)}>Delete</button>
                  )}
                </div>
              ) : null}
              {confirming === item.message.id ? (
                <div className="confirm" role="alertdialog" aria-label="Delete this message?">
                  <strong>Delete this message?</strong>
                  <p>It will be removed for everyone in this {chat?.kind === "channel" ? "channel" : "chat"}. This cannot be undone.</p>
                  <button
                    className="danger"
                    onClick={() => {
                      setConfirming(null);
                      void messaging.deleteMessage(chatId, item.message.id).catch((e: unknown) => setError(e instanceof Error ? e.message : "The message could not be deleted."));
                    }}
                  >
                    Delete for everyone
                  </button>
                  <button onClick={() => setConfirming(null)}>Cancel</button>
                </div>
              ) : null}
            </article>
          ),
        )}
      </div>
      {typing && <div className="typing">{typing}</div>}
      {(error || state.errors.get(chatId)) && (
        <p className="error" role="alert">
          {error ?? state.errors.get(chatId)}
        </p>
      )}
      {mayPost ? (
        <form
          className="composer"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          {editing && (
            <div className="editing">
              Editing message{" "}
              <button
                type="button"
                className="link"
                onClick={() => {
                  setEditing(null);
                  setDraft("");
                }}
              >
                Cancel
              </button>
            </div>
          )}
          <textarea
            aria-label="Message"
            placeholder="Message"
            value={draft}
            rows={1}
            onChange={(e) => {
              setDraft(e.target.value);
              if (e.target.value) session.client?.typed(chatId);
              else session.client?.stoppedTyping(chatId);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <button type="submit" className="primary" disabled={!draft.trim() || warning?.tooLong === true}>
            {editing ? "Save" : "Send"}
          </button>
          {warning && <small className={warning.tooLong ? "error" : "hint"}>{warning.text}</small>}
        </form>
      ) : (
        <p className="hint">Only admins can send messages in this group.</p>
      )}
    </main>
  );
}
