// The open chat: its timeline, the page around a linked message, selections, and the composer,
// with the thread panel beside it when a thread is open.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useClientState, useSession } from "../../app/context";
import { describeSystem } from "../texts";
import type { Content } from "../content";
import type { TimelineMessage } from "../types";
import { Composer } from "../../composer/screens/Composer";
import { copyMessage } from "../../composer/screens/copy";
import { useConversationComposer } from "../../composer/screens/useConversationComposer";
import { MessageBubble, StatusMark } from "./Message";
import { Forward } from "./Forward";
import { forwardRefusal, mayPost } from "./forward";
import { NewPoll } from "./NewPoll";
import { ActionRow, DeleteConfirm, kindOf, messageHandlers, runDelete, type DeleteAction } from "./MessageActions";
import { MessageInfo } from "./MessageInfo";
import { ThreadPanel } from "./ThreadPanel";
import { clockTime, contextList, deleteModeOf, disappearingNotice, mergeById, newMessagesLabel, previewLine, timelineItems, typingLine, withWholeCalls } from "./timeline";
import { DeviceNotices } from "./DeviceNotices";
import { errorText, ToastBar, useMessaging, type Toast } from "./shared";
import "./timeline.css";

const EDGE = 80;
const AWAY = 240;
const HIGHLIGHT_MS = 2500;

interface ContextPage {
  page: TimelineMessage[];
  hasBefore: boolean;
  hasAfter: boolean;
}


export function ChatView({ chatId }: { chatId: string }) {
  const [messaging, state, me] = useMessaging();
  const client = useClientState();
  const [session] = useSession();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const threadRoot = params.get("thread");
  const target = params.get("m");
  const [error, setError] = useState<string | null>(null);
  const [context, setContext] = useState<ContextPage | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [confirming, setConfirming] = useState<{ ids: string[]; inline: string | null } | null>(null);
  const [infoFor, setInfoFor] = useState<string | null>(null);
  const [forwarding, setForwarding] = useState<TimelineMessage[] | null>(null);
  const [polling, setPolling] = useState(false);
  const [toast, setToast] = useState<Toast | null>(null);
  const [awayFrom, setAwayFrom] = useState<number | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const opened = useRef<Promise<unknown>>(Promise.resolve());
  const fetching = useRef(false);
  const list = state?.messages.get(chatId) ?? [];
  const chat = state?.chats.get(chatId);
  const shown = useMemo(() => (context ? contextList(context.page, list, context.hasAfter) : list), [context, list]);
  const items = useMemo(() => timelineItems(shown), [shown]);
  const newest = list.reduce((n, m) => Math.max(n, m.seq), 0);
  const composer = useConversationComposer({
    messaging,
    chatId,
    me,
    chat,
    list,
    onError: setError,
    onSending: () => {
      if (context) toNewest();
      stick.current = true;
    },
  });

  useEffect(() => {
    if (!messaging) return;
    opened.current = messaging.openChat(chatId).catch((e: unknown) => setError(errorText(e, "The messages could not be loaded.")));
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

  // The router's setter changes with every address; effects reach the current one through a ref
  // so that a change of address alone does not start their work again.
  const setParamsRef = useRef(setParams);
  setParamsRef.current = setParams;
  const clearParam = useCallback(
    (name: string) =>
      setParamsRef.current(
        (p) => {
          const next = new URLSearchParams(p);
          next.delete(name);
          return next;
        },
        { replace: true },
      ),
    [],
  );

  // A link to one message: highlight it when it is loaded, else show the page around it, or
  // hand it to the thread panel when it is a thread reply.
  useEffect(() => {
    if (!messaging || !target || threadRoot) return;
    let live = true;
    setError(null);
    void (async () => {
      await opened.current;
      if (!live) return;
      const loaded = messaging.list(chatId).some((m) => m.id === target);
      if (!loaded) {
        try {
          const page = await messaging.messagePage(chatId, target);
          if (!live) return;
          if (page.threadRoot && page.threadRoot !== target) {
            setParamsRef.current({ thread: page.threadRoot, m: target }, { replace: true });
            return;
          }
          setContext({ page: page.messages, hasBefore: page.hasBefore, hasAfter: page.hasAfter });
        } catch (e) {
          if (live) setError(errorText(e, "The message could not be opened."));
          if (live) clearParam("m");
          return;
        }
      }
      stick.current = false;
      setHighlight(target);
      clearParam("m");
    })();
    return () => {
      live = false;
    };
  }, [messaging, chatId, target, threadRoot, clearParam]);

  // The highlighted message comes to the middle of the view and fades after a moment.
  useEffect(() => {
    if (!highlight) return;
    scroller.current?.querySelector(`[data-id="${CSS.escape(highlight)}"]`)?.scrollIntoView?.({ block: "center" });
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlight, items.length > 0]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [items.length]);

  // Mod+I opens the chat's details; Escape ends a selection.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "i") {
        e.preventDefault();
        navigate(`/chats/${chatId}/info`);
      } else if (e.key === "Escape") {
        setSelected([]);
        setConfirming(null);
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [navigate, chatId]);

  const morePage = useCallback(
    async (edge: "before" | "after") => {
      if (!messaging || !context || fetching.current) return;
      const stored = context.page.filter((m) => m.seq > 0);
      const from = edge === "before" ? stored[0] : stored[stored.length - 1];
      if (!from) return;
      fetching.current = true;
      const el = scroller.current;
      const height = el?.scrollHeight ?? 0;
      try {
        const more = await messaging.messagePage(chatId, from.id);
        setContext((c) =>
          c && {
            page: mergeById(c.page, more.messages),
            hasBefore: edge === "before" ? more.hasBefore : c.hasBefore,
            hasAfter: edge === "after" ? more.hasAfter : c.hasAfter,
          },
        );
        if (edge === "before" && el) requestAnimationFrame(() => (el.scrollTop += el.scrollHeight - height));
      } catch (e) {
        setError(errorText(e, "The message could not be opened."));
      } finally {
        fetching.current = false;
      }
    },
    [messaging, context, chatId],
  );

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el || !messaging) return;
    const fromBottom = el.scrollHeight - el.scrollTop - el.clientHeight;
    stick.current = fromBottom < EDGE && (!context || !context.hasAfter);
    if (fromBottom > AWAY) setAwayFrom((a) => a ?? newest);
    else if (fromBottom < EDGE && !context) setAwayFrom(null);
    // Back at the end of a page that reaches the newest message: the live list takes over again.
    if (context && !context.hasAfter && fromBottom < EDGE && el.scrollTop > EDGE) {
      setContext(null);
      setAwayFrom(null);
      return;
    }
    if (context) {
      if (el.scrollTop < EDGE && context.hasBefore) void morePage("before");
      if (fromBottom < EDGE && context.hasAfter) void morePage("after");
      return;
    }
    if (el.scrollTop < EDGE && state?.hasOlder.get(chatId) && !fetching.current) {
      fetching.current = true;
      const before = el.scrollHeight;
      void messaging
        .loadOlder(chatId)
        .then(() => {
          el.scrollTop += el.scrollHeight - before;
        })
        .catch((e: unknown) => setError(errorText(e, "The messages could not be loaded.")))
        .finally(() => (fetching.current = false));
    }
  }, [messaging, state, chatId, context, newest, morePage]);

  const toNewest = () => {
    setContext(null);
    setAwayFrom(null);
    stick.current = true;
    requestAnimationFrame(() => {
      const el = scroller.current;
      if (el) el.scrollTop = el.scrollHeight;
    });
  };

  if (!messaging || !state) return <main className="chat-view">Loading this chat.</main>;
  const typing = typingLine(client?.typing.get(chatId) ?? [], chat, me);
  const group = chat?.kind === "group" || chat?.kind === "channel";
  const postable = !chat || mayPost(chat);
  const selecting = selected.length > 0;
  const toggle = (id: string) => setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  // An album is picked or dropped as a whole.
  const toggleAll = (ids: string[]) => setSelected((s) => (ids.every((id) => s.includes(id)) ? s.filter((x) => !ids.includes(x)) : [...new Set([...s, ...ids])]));
  const openMessage = (id: string) => setParams({ m: id });
  const openInThread = (id: string) => setParams((p) => ({ ...Object.fromEntries(p), m: id }));
  const chosen = (ids: readonly string[]) => {
    const all = withWholeCalls(ids, shown);
    return shown.filter((m) => all.includes(m.id));
  };
  const doDelete = (ids: string[], action: DeleteAction) => {
    setConfirming(null);
    setSelected([]);
    void runDelete(messaging, chatId, chosen(ids), action).catch((e: unknown) => setError(errorText(e, "The message could not be deleted.")));
  };
  // Messages go out in timeline order; a set that holds one that cannot be forwarded is refused
  // as a whole rather than forwarded with a gap.
  const startForward = (messages: TimelineMessage[]): boolean => {
    const refusal = forwardRefusal(messages);
    setError(refusal);
    if (!refusal) setForwarding(messages);
    return !refusal;
  };
  // A refused poll stays in the timeline as a failed message with Retry, so the form can close.
  const sendPoll = async (content: Content) => {
    stick.current = true;
    if ((await messaging.send(chatId, content)) === "refused") setError("That poll could not be sent.");
  };
  const unseen = awayFrom === null ? 0 : list.filter((m) => m.seq > awayFrom && m.kind !== "system" && m.senderId !== me && m.content?.type !== "vote").length;
  const atStart = context ? !context.hasBefore : state.hasOlder.get(chatId) === false;
  const disappearing = disappearingNotice(chat?.disappear_after);

  const bubble = (m: TimelineMessage, startsRun: boolean) => {
    const handlers = messageHandlers(messaging, chatId, m, undefined, setError, composer.startEdit);
    return (
      <MessageBubble
        key={m.id}
        m={m}
        chat={chat}
        me={me}
        list={shown}
        showAuthor={startsRun}
        highlighted={highlight === m.id}
        selected={selected.includes(m.id)}
        selecting={selecting}
        onToggleSelect={m.kind === "system" || (m.seq === 0 && m.status !== "failed") ? undefined : () => toggle(m.id)}
        onQuote={openMessage}
        onOpenThread={() => setParams({ thread: m.id })}
        onReact={handlers.onReact}
        onVote={(options) => void messaging.send(chatId, { type: "vote", poll_id: m.id, options }).catch(() => setError("That vote did not go through."))}
        actions={
          selecting ? null : (
            <ActionRow
              m={m}
              me={me}
              h={{
                ...handlers,
                onThread: group && !m.threadRoot ? () => setParams({ thread: m.id }) : undefined,
                onForward: () => startForward([m]),
                onReply: m.seq > 0 && m.content ? () => composer.startReply(m) : undefined,
                onCopy: m.content ? () => void copyMessage(m, chat).catch(() => setError("Tovel could not copy that message.")) : undefined,
                onInfo: () => setInfoFor(m.id),
                onSelect: () => toggle(m.id),
                onDelete: () => setConfirming({ ids: [m.id], inline: m.id }),
              }}
            />
          )
        }
        confirmation={
          confirming?.inline === m.id ? (
            <DeleteConfirm count={1} mode={deleteModeOf(chosen([m.id]), me, chat)} kind={kindOf(chat)} onChoose={(a) => doDelete([m.id], a)} onCancel={() => setConfirming(null)} />
          ) : null
        }
      />
    );
  };

  return (
    <>
      <main className="chat-view" aria-label="Chat">
        <header className="chat-head">
          <button className="link back" onClick={() => navigate("/chats")}>
            Back
          </button>
          <h2>{chat ? (chat.kind === "self" ? "You" : chat.kind === "direct" ? (chat.members?.find((m) => m.user.id !== me)?.user.display_name ?? chat.title ?? "Someone") : chat.title || "Unnamed group") : ""}</h2>
          <Link className="chat-info-link" to={`/chats/${chatId}/info`} aria-keyshortcuts="Control+I Meta+I">
            Info
          </Link>
        </header>
        <DeviceNotices chat={chat} />
        <div className="timeline" ref={scroller} onScroll={onScroll} data-testid="timeline">
          {atStart && <p className="notice">Messages in this chat are end-to-end encrypted.</p>}
          {atStart && disappearing && <p className="notice">{disappearing}</p>}
          {items.map((item) =>
            item.type === "day" ? (
              <div key={item.key} className="day">
                {item.label}
              </div>
            ) : item.type === "album" ? (
              <article
                key={item.key}
                className={`bubble album ${item.messages[0]!.senderId === me ? "mine" : "theirs"}${item.messages.every((m) => selected.includes(m.id)) ? " selected" : ""}`}
                data-status={item.status}
                data-seq={item.messages[0]!.seq}
                onClick={(e) => {
                  if ((e.target as HTMLElement).closest("button") || !(e.ctrlKey || e.metaKey || selecting)) return;
                  e.preventDefault();
                  toggleAll(item.messages.map((m) => m.id));
                }}
              >
                <ul className="album-items">
                  {item.messages.map((m) => (
                    <li key={m.id} data-id={m.id} className={highlight === m.id ? "highlighted" : ""}>
                      {previewLine(m, me)}
                    </li>
                  ))}
                </ul>
                <footer>
                  <time>{clockTime(item.messages[0]!.createdAt)}</time>
                  {item.messages[0]!.senderId === me && <StatusMark status={item.status} group={group} />}
                </footer>
                {!selecting && (
                  <div className="message-actions">
                    <button onClick={() => toggleAll(item.messages.map((m) => m.id))}>Select</button>
                  </div>
                )}
              </article>
            ) : item.message.kind === "system" ? (
              <div key={item.key} className="system-line" data-id={item.message.id}>
                {describeSystem(item.message.system, chat, me)}
              </div>
            ) : (
              bubble(item.message, item.startsRun)
            ),
          )}
        </div>
        {(awayFrom !== null || context) && (
          <button className="to-newest" onClick={toNewest}>
            {newMessagesLabel(unseen)}
          </button>
        )}
        {typing && <div className="typing">{typing}</div>}
        {(error || state.errors.get(chatId)) && (
          <p className="error" role="alert">
            {error ?? state.errors.get(chatId)}
          </p>
        )}
        {selecting ? (
          <div className="selection-bar" role="toolbar" aria-label="Selected messages">
            <span>{selected.length} selected</span>
            {confirming && confirming.inline === null ? (
              <DeleteConfirm
                count={chosen(confirming.ids).length}
                mode={deleteModeOf(chosen(confirming.ids), me, chat)}
                kind={kindOf(chat)}
                onChoose={(a) => doDelete(confirming.ids, a)}
                onCancel={() => setConfirming(null)}
              />
            ) : (
              <>
                <button
                  onClick={() => {
                    const picked = shown.filter((m) => selected.includes(m.id));
                    if (startForward(picked)) setSelected([]);
                  }}
                >
                  Forward
                </button>
                <button className="danger" onClick={() => setConfirming({ ids: selected, inline: null })}>
                  Delete
                </button>
              </>
            )}
            <button
              onClick={() => {
                setSelected([]);
                setConfirming(null);
              }}
            >
              Cancel
            </button>
          </div>
        ) : postable ? (
          <>
            <div className="composer-tools">
              <button type="button" className="link" onClick={() => setPolling(true)} disabled={composer.props.editing !== null}>
                Poll
              </button>
            </div>
            <Composer label="Message" placeholder="Message" sendText="Send" {...composer.props} />
          </>
        ) : (
          <p className="hint">Only admins can send messages in this group.</p>
        )}
        <ToastBar toast={toast} onClose={() => setToast(null)} />
        {forwarding && (
          <Forward
            messaging={messaging}
            state={state}
            me={me}
            messages={forwarding}
            onClose={() => setForwarding(null)}
            onDone={(text) => {
              setForwarding(null);
              setToast({ text });
            }}
          />
        )}
        {polling && <NewPoll onSend={sendPoll} onClose={() => setPolling(false)} />}
        {infoFor && <MessageInfo messaging={messaging} chat={chat} chatId={chatId} messageId={infoFor} onClose={() => setInfoFor(null)} />}
      </main>
      {threadRoot && <ThreadPanel key={threadRoot} chatId={chatId} rootId={threadRoot} target={target} onOpen={openInThread} onTargetShown={() => clearParam("m")} onClose={() => setParams({})} />}
    </>
  );
}
