// The open chat: its timeline and composer.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { useClientState, useSession } from "../../app/context";
import type { ChatRecord } from "../../api/types";
import { sizeWarning } from "../content";
import { describeSystem, placeholderText, previewOf, textPieces } from "../texts";
import type { TimelineMessage } from "../types";
import { timelineItems, typingLine } from "./timeline";
import { useMessaging } from "./shared";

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
