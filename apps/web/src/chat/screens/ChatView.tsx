// The open chat: its timeline, the page around a linked message, selections, and the composer,
// with the thread panel beside it when a thread is open.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { CallButtons } from "../../calls/screens/CallButtons";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useClientState, useSession } from "../../app/context";
import { ChatBoundary } from "../../app/ErrorScreens";
import { chatTitle } from "../texts";
import type { ChatRecord } from "../../api/types";
import type { Content } from "../content";
import type { TimelineMessage } from "../types";
import { copyMessage } from "../../composer/screens/copy";
import { ChatComposer } from "./ChatComposer";
import { ChatRow, needsList, rowMessages, type RowActions } from "./ChatRow";
import { Forward } from "./Forward";
import { forwardRefusal, mayPost } from "./forward";
import { NewPoll } from "./NewPoll";
import { DeleteConfirm, kindOf, messageHandlers, runDelete, type DeleteAction } from "./MessageActions";
import { MessageInfo } from "./MessageInfo";
import { ThreadPanel } from "./ThreadPanel";
import { authorName, previewLine } from "./timeline";
import { announce } from "../../app/Announcer";
import { contextList, deleteModeOf, disappearingNotice, mergeById, newMessagesLabel, timelineItems, typingLine, withWholeCalls } from "./timeline";
import { DeviceNotices } from "./DeviceNotices";
import { ReportMessage, StrangerBand } from "../../people/screens/StrangerBand";
import { REPORT_THANKS } from "../../people/texts";
import { errorText, ToastBar, useMessaging, type Toast } from "./shared";
import { useAttention } from "./attention";
import { arrivedAfter, EDGE, firstUnread, positionOf } from "./scrolling";
import { useReadMarker, useTimelineScroll } from "./useTimelineScroll";
import { VirtualTimeline, type TimelineLayout } from "./VirtualTimeline";
import { withUploads } from "../../media/engine/echo";
import { useFileDrop, type Picked } from "../../media/screens/Attach";
import { AttachTray } from "../../media/screens/AttachTray";
import { VoiceRecorder } from "../../media/screens/VoiceRecorder";
import { ContactPicker, sendLocation } from "../../media/screens/LocationContact";
import { SaveList, useMedia, ViewerHost } from "../../media/screens/MediaBody";
import { useUploadEchoes } from "../../media/screens/useUploads";
import { MessageLaterSheet, PinnedBar, ScheduledButton, useChatMarks, type MessageSheet } from "../../later/screens/ChatLater";
import { useLater } from "../../later/screens/shared";
import "./timeline.css";
import { ArrowLeft, Info } from "lucide-react";
import { ChatAvatar } from "../../app/Avatar";

const HIGHLIGHT_MS = 2500;
const NO_MESSAGES: readonly TimelineMessage[] = [];

/** The chat as rows draw it: the same object until its kind, title, role or members change, not at every receipt. */
function useRowChat(chat: ChatRecord | undefined): ChatRecord | undefined {
  const key = chat
    ? JSON.stringify([chat.id, chat.kind, chat.title, chat.role, chat.guests ?? null, (chat.members ?? []).map((m) => [m.user?.id, m.user?.display_name, m.role])])
    : "";
  const latest = useRef(chat);
  latest.current = chat;
  // Only the key decides when rows see a new record.
  return useMemo(() => latest.current, [key]);
}

interface ContextPage {
  page: TimelineMessage[];
  hasBefore: boolean;
  hasAfter: boolean;
}

/** `home` is where Back leads: the chat list, or the space a channel was opened from. */
export function ChatView({ chatId, home = "/chats" }: { chatId: string; home?: string }) {
  const [messaging, state, me] = useMessaging();
  const client = useClientState();
  const [session] = useSession();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const threadRoot = params.get("thread");
  const target = params.get("m");
  const [editing, setEditing] = useState<TimelineMessage | null>(null);
  const [reply, setReply] = useState<TimelineMessage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [context, setContext] = useState<ContextPage | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [confirming, setConfirming] = useState<{ ids: string[]; inline: string | null } | null>(null);
  const [infoFor, setInfoFor] = useState<string | null>(null);
  const [forwarding, setForwarding] = useState<TimelineMessage[] | null>(null);
  const [polling, setPolling] = useState(false);
  const [toast, setToast] = useState<Toast | null>(null);
  const [starOnly, setStarOnly] = useState(false);
  const [sheet, setSheet] = useState<MessageSheet | null>(null);
  const [reporting, setReporting] = useState<TimelineMessage | null>(null);
  const [later] = useLater();
  const marks = useChatMarks(chatId);
  const scroller = useRef<HTMLDivElement>(null);
  const layout = useRef<TimelineLayout>(null);
  const opened = useRef<Promise<unknown>>(Promise.resolve());
  const fetching = useRef(false);
  const media = useMedia();
  const echoes = useUploadEchoes(media, chatId, me, client?.connection !== "online");
  const stored = state?.messages.get(chatId) ?? NO_MESSAGES;
  const list = useMemo(() => withUploads(stored, echoes), [stored, echoes]);
  const [attaching, setAttaching] = useState<Picked[] | null>(null);
  const [pickingContact, setPickingContact] = useState(false);
  const addFiles = useCallback((files: Picked[]) => setAttaching((now) => [...(now ?? []), ...files]), []);
  const drop = useFileDrop(addFiles);
  const chat = state?.chats.get(chatId);
  useAnnounceArrivals(list, chat, me);
  const whole = useMemo(() => (context ? contextList(context.page, list, context.hasAfter) : list), [context, list]);
  // The Starred filter shows only the chat's starred messages among those loaded.
  const shown = useMemo(() => (starOnly ? whole.filter((m) => marks.starred.includes(m.id)) : whole), [whole, starOnly, marks.starred]);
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
    layout.current?.centreMessage(highlight);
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
    layout,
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

  const rowChat = useRowChat(chat);
  // Rows reach the screen's current state through this, so that their actions never change.
  const current = useRef({ messaging, shown, chat, me, setError, setEditing, later, marks });
  current.current = { messaging, shown, chat, me, setError, setEditing, later, marks };
  const actions = useMemo<RowActions>(() => {
    const chosenOf = (ids: readonly string[]) => {
      const { shown } = current.current;
      const all = withWholeCalls(ids, shown);
      return shown.filter((m) => all.includes(m.id));
    };
    const toggle = (id: string) => setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
    return {
      handlers: (m) => messageHandlers(current.current.messaging!, chatId, m, undefined, setError, (x) => setEditing(x)),
      toggle,
      // An album is picked or dropped as a whole.
      toggleAll: (ids) => setSelected((s) => (ids.every((id) => s.includes(id)) ? s.filter((x) => !ids.includes(x)) : [...new Set([...s, ...ids])])),
      openMessage: (id) => setParamsRef.current({ m: id }),
      openThread: (id) => setParamsRef.current({ thread: id }),
      vote: (m, options) => void current.current.messaging?.send(chatId, { type: "vote", poll_id: m.id, options }).catch(() => setError("That vote did not go through.")),
      reply: (m) => {
        current.current.setEditing(null);
        setReply(m);
      },
      copy: (m) => void copyMessage(m, current.current.chat).catch(() => setError("Tovel could not copy that message.")),
      forward: (m) => {
        const refusal = forwardRefusal([m]);
        setError(refusal);
        if (!refusal) setForwarding([m]);
      },
      info: (id) => setInfoFor(id),
      report: (m) => setReporting(m),
      askDelete: (id) => setConfirming({ ids: [id], inline: id }),
      deleteMode: (id) => deleteModeOf(chosenOf([id]), current.current.me, current.current.chat),
      deleteKind: () => kindOf(current.current.chat),
      confirmDelete: (id, action) => {
        setConfirming(null);
        setSelected([]);
        const { messaging } = current.current;
        if (messaging) void runDelete(messaging, chatId, chosenOf([id]), action).catch((e: unknown) => setError(errorText(e, "The message could not be deleted.")));
      },
      cancelDelete: () => setConfirming(null),
      later: (m) => {
        if (!current.current.later) return {};
        return {
          onRemind: () => setSheet({ kind: "remind", m }),
          onPin: () => {
            const { later, marks } = current.current;
            if (!marks.pinned.includes(m.id)) return setSheet({ kind: "pin", m });
            void later?.unpin(chatId, m.id).catch((e: unknown) => setError(errorText(e, "The message could not be unpinned. Try again.")));
          },
          onStar: () => {
            const { later, marks } = current.current;
            const on = !marks.starred.includes(m.id);
            void later
              ?.starMessages(chatId, [m], on)
              .then(() => !on && setToast({ text: "Removed from Starred." }))
              .catch((e: unknown) => setError(errorText(e, "The star could not be saved. Try again.")));
          },
        };
      },
    };
  }, [chatId]);

  if (!messaging || !state) return <main className="chat-view">Loading this chat.</main>;
  const typing = typingLine(client?.typing.get(chatId) ?? [], chat, me);
  const group = chat?.kind === "group" || chat?.kind === "channel";
  const postable = !chat || mayPost(chat);
  const selecting = selected.length > 0;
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

  return (
    <>
      <main className={`chat-view${drop.over ? " drop-target" : ""}`} aria-label="Chat" {...(postable ? drop.props : {})}>
        <header className="chat-head">
          <button className="icon-button back" aria-label="Back" title="Back" onClick={() => navigate(home)}>
            <ArrowLeft className="icon" aria-hidden="true" />
          </button>
          {chat && <ChatAvatar chat={chat} me={me} size="2.25rem" />}
          <h2>
            <bdi>{chat ? chatTitle(chat, me) : ""}</bdi>
          </h2>
          {chat && <CallButtons chatId={chatId} kind={chat.kind} />}
          <Link className="chat-info-link icon-link" to={`/chats/${chatId}/info`} aria-label="Info" title="Chat info" aria-keyshortcuts="Control+I Meta+I">
            <Info className="icon" aria-hidden="true" />
          </Link>
        </header>
        <div className="chat-marks">
          <button className="link" aria-pressed={starOnly} onClick={() => setStarOnly((v) => !v)}>
            Starred messages
          </button>
          <ScheduledButton chatId={chatId} onToast={(text) => setToast({ text })} />
        </div>
        <PinnedBar chatId={chatId} onShow={(id) => setParams({ m: id })} />
        <DeviceNotices chat={chat} />
        <StrangerBand chat={chat} me={me} list={list} />
        <div className="timeline-pane">
        <VirtualTimeline
          scroller={scroller}
          handle={layout}
          items={items}
          onScroll={onScroll}
          onLayout={scroll.relayout}
          anchorKey={scroll.anchorKey}
          keep={confirming?.inline ?? null}
          head={
            <>
              {starOnly && !shown.length && <p className="notice">No starred messages here yet.</p>}
              {atStart && <p className="notice">Messages in this chat are end-to-end encrypted.</p>}
              {atStart && disappearing && <p className="notice">{disappearing}</p>}
            </>
          }
          renderRow={(item) => {
            const messages = rowMessages(item);
            return (
              <ChatRow
                key={item.key}
                item={item}
                chat={rowChat}
                me={me}
                group={group}
                list={needsList(item) ? shown : NO_MESSAGES}
                highlight={messages.some((m) => m.id === highlight) ? highlight : null}
                selected={messages.length > 0 && messages.every((m) => selected.includes(m.id))}
                selecting={selecting}
                confirming={confirming?.inline !== undefined && confirming.inline !== null && messages.some((m) => m.id === confirming.inline)}
                actions={actions}
                starred={messages.some((m) => marks.starred.includes(m.id))}
                pinned={messages.some((m) => marks.pinned.includes(m.id))}
              />
            );
          }}
        />
          {(scroll.awayFrom !== null || context) && (
            <button className="to-newest" onClick={toNewest}>
              {newMessagesLabel(unseen)}
            </button>
          )}
        </div>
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
          <ChatComposer
            messaging={messaging}
            chatId={chatId}
            chat={chat}
            me={me}
            list={list}
            editing={editing}
            setEditing={setEditing}
            reply={reply}
            setReply={setReply}
            onError={setError}
            onSending={toNewest}
            onPoll={() => setPolling(true)}
            onFiles={media && editing === null ? (files) => addFiles(files.map((file) => ({ file, fromDocuments: false }))) : undefined}
            attach={{
              onFiles: media ? addFiles : undefined,
              onLocation: () => void sendLocation(messaging, chatId).then((text) => text && setError(text)),
              onContact: () => setPickingContact(true),
            }}
            voice={media && <VoiceRecorder media={media} chatId={chatId} disabled={editing !== null} onError={setError} onSent={toNewest} focus={params.get("compose") === "voice"} />}
            onToast={(text) => setToast({ text })}
          />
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
        {reporting && <ReportMessage chat={chat} me={me} m={reporting} list={list} onClose={() => setReporting(null)} onDone={() => {
          setReporting(null);
          setToast({ text: REPORT_THANKS });
        }} />}
        {sheet && <MessageLaterSheet chatId={chatId} sheet={sheet} onClose={() => setSheet(null)} onToast={(text) => setToast({ text })} />}
        {polling && <NewPoll onSend={sendPoll} onClose={() => setPolling(false)} />}
        {attaching && media && (
          <AttachTray
            media={media}
            chatId={chatId}
            files={attaching}
            onClose={() => setAttaching(null)}
            onSent={() => {
              setAttaching(null);
              toNewest();
            }}
          />
        )}
        {pickingContact && <ContactPicker state={state} me={me} onPick={(content) => { setPickingContact(false); void messaging.send(chatId, content); }} onClose={() => setPickingContact(false)} />}
        <ViewerHost />
        <SaveList />
        {infoFor && <MessageInfo messaging={messaging} chat={chat} chatId={chatId} messageId={infoFor} onClose={() => setInfoFor(null)} />}
      </main>
      {threadRoot && (
        <ChatBoundary key={threadRoot}>
          <ThreadPanel chatId={chatId} rootId={threadRoot} target={target} onOpen={openInThread} onTargetShown={() => clearParam("m")} onClose={() => setParams({})} onToast={(text) => setToast({ text })} />
        </ChatBoundary>
      )}
    </>
  );
}

/**
 * Reads out each message that arrives from someone else while the chat is open, as its author and
 * its one-line preview. What is there when the chat opens, older pages and one's own messages are
 * not read: they are where the reader's focus already is.
 */
function useAnnounceArrivals(list: readonly TimelineMessage[], chat: ChatRecord | undefined, me: string): void {
  const seen = useRef<string | null>(null);
  const newest = list.length ? list[list.length - 1]! : null;
  useEffect(() => {
    if (!newest || newest.seq === 0) return;
    const before = seen.current;
    seen.current = newest.id;
    if (before === null || before === newest.id) return;
    if (newest.kind !== "message" || newest.senderId === me) return;
    announce(`${authorName(chat, newest.senderId)}: ${previewLine(newest, me)}`);
  }, [newest, chat, me]);
}
