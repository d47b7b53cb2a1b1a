// A thread beside the timeline: its root, the count of replies, the replies and a composer that
// answers in the thread, with the same "Send later" and voice message button as the chat's, both
// holding or sending their message as a reply in this thread.
import { useEffect, useMemo, useRef, useState } from "react";
import { CalendarClock } from "lucide-react";
import { MessageBoundary } from "../../app/ErrorScreens";
import { errorText, useMessaging } from "./shared";
import { conversationKey, type TimelineMessage } from "../types";
import { Composer, type ComposerHandle } from "../../composer/screens/Composer";
import { copyMessage } from "../../composer/screens/copy";
import { useConversationComposer } from "../../composer/screens/useConversationComposer";
import type { Picked } from "../../media/screens/Attach";
import { AttachTray } from "../../media/screens/AttachTray";
import { useMedia } from "../../media/screens/MediaBody";
import { VoiceRecorder } from "../../media/screens/VoiceRecorder";
import { useSendLater } from "../../later/screens/SendLater";
import { MessageBubble } from "./Message";
import { ActionRow, DeleteConfirm, kindOf, messageHandlers, runDelete } from "./MessageActions";
import { MessageInfo } from "./MessageInfo";
import { deleteModeOf, threadReplyCount, timelineItems } from "./timeline";
import { useAttention } from "./attention";
import { useTimelineScroll } from "./useTimelineScroll";

export function ThreadPanel({
  chatId,
  rootId,
  target,
  onOpen,
  onTargetShown,
  onClose,
  onToast,
}: {
  chatId: string;
  rootId: string;
  /** A message to highlight once it is loaded; `onTargetShown` says it was. */
  target: string | null;
  onOpen: (id: string) => void;
  onTargetShown: () => void;
  onClose: () => void;
  /** A short confirmation for the chat's toast bar ("Scheduled for …"). */
  onToast?: (text: string) => void;
}) {
  const [messaging, state, me] = useMessaging();
  const [error, setError] = useState<string | null>(null);
  const [fetchedRoot, setFetchedRoot] = useState<TimelineMessage | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [infoFor, setInfoFor] = useState<string | null>(null);
  const [attaching, setAttaching] = useState<Picked[] | null>(null);
  const media = useMedia();
  const scroller = useRef<HTMLDivElement>(null);
  const key = conversationKey(chatId, rootId);
  const replies = state?.messages.get(key) ?? [];
  const chat = state?.chats.get(chatId);
  const root = state?.messages.get(chatId)?.find((m) => m.id === rootId) ?? fetchedRoot ?? undefined;
  const items = useMemo(() => timelineItems(replies), [replies]);
  const attentive = useAttention();
  // Replies load from the first one on, so nothing loads at the edges; the panel only follows the
  // newest reply while the reader is at the bottom.
  const scroll = useTimelineScroll({
    scroller,
    rows: items,
    newest: replies.reduce((n, m) => Math.max(n, m.seq), 0),
    firstUnread: null,
    caughtUp: true,
    attentive,
    live: true,
  });
  const composer = useConversationComposer({ messaging, chatId, threadRoot: rootId, me, chat, list: replies, onError: setError, onSending: () => scroll.toNewest() });
  const handle = useRef<ComposerHandle>(null);
  const later = useSendLater({ chatId, threadRoot: rootId, composer: handle, people: composer.props.people, onError: setError, onToast });
  const editing = composer.props.editing !== null;

  useEffect(() => {
    if (!messaging) return;
    let live = true;
    void (async () => {
      try {
        await Promise.all([messaging.openThread(chatId, rootId), messaging.openChat(chatId)]);
      } catch (e) {
        if (live) setError(errorText(e, "The replies could not be loaded."));
      }
      // A root older than the chat's loaded pages comes on its own.
      if (live && !messaging.list(chatId).some((m) => m.id === rootId)) {
        const page = await messaging.messagePage(chatId, rootId, 1).catch(() => null);
        if (live) setFetchedRoot(page?.messages.find((m) => m.id === rootId) ?? null);
      }
    })();
    return () => {
      live = false;
    };
  }, [messaging, chatId, rootId]);

  useEffect(() => {
    if (!target || !(target === rootId || replies.some((m) => m.id === target))) return;
    scroll.release();
    setHighlight(target);
    onTargetShown();
  }, [target, rootId, replies, onTargetShown]);

  useEffect(() => {
    if (!highlight) return;
    scroller.current?.querySelector(`[data-id="${CSS.escape(highlight)}"]`)?.scrollIntoView?.({ block: "center" });
    const timer = setTimeout(() => setHighlight(null), 2500);
    return () => clearTimeout(timer);
  }, [highlight]);

  if (!messaging || !state) return null;
  const count = threadReplyCount(root, replies);
  const bubble = (m: TimelineMessage, startsRun: boolean, isRoot: boolean) => {
    const handlers = messageHandlers(messaging, chatId, m, rootId, setError, composer.startEdit);
    return (
      <MessageBubble
        key={m.id}
        m={m}
        chat={chat}
        me={me}
        list={isRoot ? (state.messages.get(chatId) ?? []) : replies}
        showAuthor={startsRun}
        highlighted={highlight === m.id}
        selected={false}
        selecting={false}
        onQuote={onOpen}
        onReact={handlers.onReact}
        actions={
          isRoot ? null : (
            <ActionRow
              m={m}
              me={me}
              h={{
                ...handlers,
                onCopy: m.content ? () => void copyMessage(m, chat).catch(() => setError("Tovel could not copy that message.")) : undefined,
                onInfo: () => setInfoFor(m.id),
                onDelete: () => setConfirming(m.id),
              }}
            />
          )
        }
        confirmation={
          confirming === m.id ? (
            <DeleteConfirm
              count={1}
              mode={deleteModeOf([m], me, chat)}
              kind={kindOf(chat, rootId)}
              onChoose={(a) => {
                setConfirming(null);
                void runDelete(messaging, chatId, [m], a, rootId).catch((e: unknown) => setError(errorText(e, "The message could not be deleted.")));
              }}
              onCancel={() => setConfirming(null)}
            />
          ) : null
        }
      />
    );
  };

  return (
    <aside className="thread-panel" aria-label="Thread">
      <header className="thread-head">
        <h3>Thread</h3>
        <button className="link" onClick={onClose}>
          Close thread
        </button>
      </header>
      <div className="thread-scroll" ref={scroller} onScroll={scroll.onScroll}>
        {root ? <MessageBoundary row={{ key: root.id, seq: 0 }}>{bubble(root, true, true)}</MessageBoundary> : <p className="hint">Loading the thread.</p>}
        <div className="thread-divider" role="separator">
          {count === 1 ? "1 reply" : `${count} replies`}
        </div>
        {items.map((item) =>
          item.type === "day" ? (
            <div key={item.key} className="day" data-row={item.key} data-row-seq={0}>
              {item.label}
            </div>
          ) : item.type === "message" ? (
            <MessageBoundary key={item.key} row={{ key: item.key, seq: item.message.seq }}>
              {bubble(item.message, item.startsRun, false)}
            </MessageBoundary>
          ) : (
            item.messages.map((m, i) => (
              <MessageBoundary key={m.id} row={{ key: m.id, seq: m.seq }}>
                {bubble(m, i === 0 && item.startsRun, false)}
              </MessageBoundary>
            ))
          ),
        )}
      </div>
      {(error || state.errors.get(key)) && (
        <p className="error" role="alert">
          {error ?? state.errors.get(key)}
        </p>
      )}
      <Composer
        ref={handle}
        label="Reply in thread"
        placeholder="Reply"
        sendText="Reply"
        {...composer.props}
        onFiles={media ? (files) => setAttaching((now) => [...(now ?? []), ...files.map((file) => ({ file, fromDocuments: false }))]) : undefined}
        lead={
          <>
            {later.start && (
              <button type="button" className="icon-button" aria-label="Send later" title="Send later" disabled={editing} onClick={later.start}>
                <CalendarClock className="icon" aria-hidden="true" />
              </button>
            )}
            {media && <VoiceRecorder media={media} chatId={chatId} threadRoot={rootId} disabled={editing} onError={setError} onSent={() => scroll.toNewest()} />}
          </>
        }
      />
      {later.sheet}
      {attaching && media && (
        <AttachTray
          media={media}
          chatId={chatId}
          threadRoot={rootId}
          files={attaching}
          onClose={() => setAttaching(null)}
          onSent={() => {
            setAttaching(null);
            scroll.toNewest();
          }}
        />
      )}
      {infoFor && <MessageInfo messaging={messaging} chat={chat} chatId={chatId} messageId={infoFor} onClose={() => setInfoFor(null)} />}
    </aside>
  );
}
