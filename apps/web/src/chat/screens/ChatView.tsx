// The open chat: its timeline, the page around a linked message, selections, and the composer,
// with the thread panel beside it when a thread is open.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useClientState, useSession } from "../../app/context";
import { ChatBoundary, MessageBoundary } from "../../app/ErrorScreens";
import { chatTitle, describeSystem } from "../texts";
import type { Content } from "../content";
import type { TimelineMessage } from "../types";
import { Composer, sendable } from "./Composer";
import { AlbumBubble, MessageBubble } from "./Message";
import { Forward } from "./Forward";
import { forwardRefusal, mayPost } from "./forward";
import { NewPoll } from "./NewPoll";
import { ActionRow, DeleteConfirm, kindOf, messageHandlers, runDelete, type DeleteAction } from "./MessageActions";
import { MessageInfo } from "./MessageInfo";
import { ThreadPanel } from "./ThreadPanel";
import { contextList, deleteModeOf, disappearingNotice, mergeById, newMessagesLabel, timelineItems, typingLine, withWholeCalls, type Item } from "./timeline";
import { errorText, ToastBar, useMessaging, type Toast } from "./shared";
import { useAttention } from "./attention";
import { arrivedAfter, EDGE, firstUnread, positionOf } from "./scrolling";
import { useReadMarker, useTimelineScroll } from "./useTimelineScroll";
import "./timeline.css";

const HIGHLIGHT_MS = 2500;

/** The newest sequence number a timeline row shows. */
const rowSeq = (item: Item) => (item.type === "day" ? 0 : item.type === "album" ? Math.max(...item.messages.map((m) => m.seq)) : item.message.seq);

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
  const [draft, setDraft] = useState("");
  const [editing, setEditing] = useState<TimelineMessage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [context, setContext] = useState<ContextPage | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [confirming, setConfirming] = useState<{ ids: string[]; inline: string | null } | null>(null);
  const [infoFor, setInfoFor] = useState<string | null>(null);
  const [forwarding, setForwarding] = useState<TimelineMessage[] | null>(null);
  const [polling, setPolling] = useState(false);
  const [toast, setToast] = useState<Toast | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const opened = useRef<Promise<unknown>>(Promise.resolve());
  const fetching = useRef(false);
  const list = state?.messages.get(chatId) ?? [];
  const chat = state?.chats.get(chatId);
  const shown = useMemo(() => (context ? contextList(context.page, list, context.hasAfter) : list), [context, list]);
  const items = useMemo(() => timelineItems(shown), [shown]);
  const newest = list.reduce((n, m) => Math.max(n, m.seq), 0);
  const attentive = useAttention();
  const unreadFrom = useMemo(() => firstUnread(list, Number(chat?.read_seq ?? 0), me), [list, chat?.read_seq, me]);
  // The chat record knows of messages not loaded yet, so it says whether anything is left unread.
  const caughtUp = !chat || Number(chat.read_seq ?? 0) >= Number(chat.last_seq ?? 0);
  const atStart = context ? !context.hasBefore : state?.hasOlder.get(chatId) === false;
  const disappearing = disappearingNotice(chat?.disappear_after);
  const rows = useMemo(() => ({ items, atStart, disappearing }), [items, atStart, disappearing]);
  const reportRead = useReadMarker(messaging, chatId, scroller);

  useEffect(() => {
    if (!messaging) return;
    opened.current = messaging.openChat(chatId).catch((e: unknown) => setError(errorText(e, "The messages could not be loaded.")));
  }, [messaging, chatId]);

  // Opening the chat, and coming back to the window, reads what is on screen then; scrolling and
  // arrivals read more as they come into view (the scroll hook reports each settled view).
  useEffect(() => {
    if (attentive) reportRead(true);
  }, [attentive, reportRead]);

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
      scroll.release();
      setHighlight(target);
      clearParam("m");
    })();
    return () => {
      live = false;
    };
    // The scroll hook's handles are stable, so they are not dependencies here.
  }, [messaging, chatId, target, threadRoot, clearParam]);

  // The highlighted message comes to the middle of the view and fades after a moment.
  useEffect(() => {
    if (!highlight) return;
    scroller.current?.querySelector(`[data-id="${CSS.escape(highlight)}"]`)?.scrollIntoView?.({ block: "center" });
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlight, items.length > 0]);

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
      try {
        const more = await messaging.messagePage(chatId, from.id);
        setContext((c) =>
          c && {
            page: mergeById(c.page, more.messages),
            hasBefore: edge === "before" ? more.hasBefore : c.hasBefore,
            hasAfter: edge === "after" ? more.hasAfter : c.hasAfter,
          },
        );
      } catch (e) {
        setError(errorText(e, "The message could not be opened."));
      } finally {
        fetching.current = false;
      }
    },
    [messaging, context, chatId],
  );

  // Near the top, older messages load, or the page around a linked message grows backwards; near
  // the bottom such a page grows forwards. Rows added above keep the view where it was.
  const nearTop = () => {
    if (!messaging || fetching.current) return;
    if (context) {
      if (context.hasBefore) void morePage("before");
      return;
    }
    if (!state?.hasOlder.get(chatId)) return;
    fetching.current = true;
    void messaging
      .loadOlder(chatId)
      .catch((e: unknown) => setError(errorText(e, "The messages could not be loaded.")))
      .finally(() => (fetching.current = false));
  };
  const scroll = useTimelineScroll({
    scroller,
    rows,
    newest,
    firstUnread: context ? null : unreadFrom,
    caughtUp: context ? true : caughtUp,
    attentive,
    live: !context || !context.hasAfter,
    onNearTop: nearTop,
    onNearBottom: () => {
      if (context?.hasAfter) void morePage("after");
    },
    onSettled: reportRead,
  });

  const onScroll = () => {
    const el = scroller.current;
    // Back at the end of a page that reaches the newest message: the live list takes over again.
    if (el && context && !context.hasAfter && positionOf(el).atBottom && el.scrollTop > EDGE) setContext(null);
    scroll.onScroll();
  };

  const toNewest = () => {
    setContext(null);
    scroll.toNewest();
  };

  if (!messaging || !state) return <main className="chat-view">Loading this chat.</main>;
  const send = async () => {
    const body = draft.trim();
    if (!sendable(draft)) return;
    setDraft("");
    session.client?.stoppedTyping(chatId);
    // A new message goes to the end of the chat, and so does the view; an edit stays in place.
    if (!editing) toNewest();
    try {
      if (editing) {
        await messaging.edit(chatId, editing.id, body);
        setEditing(null);
      } else await messaging.send(chatId, { type: "text", body });
    } catch (e) {
      setDraft(body);
      setError(errorText(e, "That message could not be sent."));
    }
  };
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
    toNewest();
    if ((await messaging.send(chatId, content)) === "refused") setError("That poll could not be sent.");
  };
  const unseen = scroll.awayFrom === null ? 0 : arrivedAfter(list, scroll.awayFrom, me);

  const startEdit = (m: TimelineMessage) => {
    setEditing(m);
    setDraft(m.edited ?? String(m.content?.body ?? ""));
  };
  const bubble = (m: TimelineMessage, startsRun: boolean) => {
    const handlers = messageHandlers(messaging, chatId, m, undefined, setError, startEdit);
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

  const row = (item: Item) => {
    if (item.type === "day") {
      return (
        <div className="day" data-row={item.key} data-row-seq={0}>
          {item.label}
        </div>
      );
    }
    if (item.type === "album") {
      const ids = item.messages.map((m) => m.id);
      return (
        <AlbumBubble
          rowKey={item.key}
          messages={item.messages}
          status={item.status}
          me={me}
          group={group}
          highlight={highlight}
          selected={ids.every((id) => selected.includes(id))}
          selecting={selecting}
          onToggle={() => toggleAll(ids)}
        />
      );
    }
    if (item.message.kind === "system") {
      return (
        <div className="system-line" data-id={item.message.id} data-row={item.key} data-row-seq={item.message.seq}>
          {describeSystem(item.message.system, chat, me)}
        </div>
      );
    }
    return bubble(item.message, item.startsRun);
  };

  return (
    <>
      <main className="chat-view" aria-label="Chat">
        <header className="chat-head">
          <button className="link back" onClick={() => navigate("/chats")}>
            Back
          </button>
          <h2>{chat ? chatTitle(chat, me) : ""}</h2>
          <Link className="chat-info-link" to={`/chats/${chatId}/info`} aria-keyshortcuts="Control+I Meta+I">
            Info
          </Link>
        </header>
        <div className="timeline" ref={scroller} onScroll={onScroll} data-testid="timeline">
          {atStart && <p className="notice">Messages in this chat are end-to-end encrypted.</p>}
          {atStart && disappearing && <p className="notice">{disappearing}</p>}
          {items.map((item) => (
            <MessageBoundary key={item.key} row={{ key: item.key, seq: rowSeq(item) }}>
              {row(item)}
            </MessageBoundary>
          ))}
        </div>
        {(scroll.awayFrom !== null || context) && (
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
              <button type="button" className="link" onClick={() => setPolling(true)} disabled={editing !== null}>
                Poll
              </button>
            </div>
            <Composer
              className="composer"
              label="Message"
              placeholder="Message"
              sendText="Send"
              editingText="Editing message"
              cancelText="Cancel"
              draft={draft}
              editing={editing !== null}
              onDraft={(text) => {
                setDraft(text);
                if (text) session.client?.typed(chatId);
                else session.client?.stoppedTyping(chatId);
              }}
              onCancelEdit={() => {
                setEditing(null);
                setDraft("");
              }}
              onSend={() => void send()}
            />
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
      {threadRoot && (
        <ChatBoundary key={threadRoot}>
          <ThreadPanel chatId={chatId} rootId={threadRoot} target={target} onOpen={openInThread} onTargetShown={() => clearParam("m")} onClose={() => setParams({})} />
        </ChatBoundary>
      )}
    </>
  );
}
