// One row of the open chat's timeline: a day line, a system line, an album or a message, each in
// its own error boundary. Rows are memoised, so that a change to one message, a receipt or a
// keystroke does not draw hundreds of rows again; what they do goes through one stable set of
// actions that reads the chat screen's current state.
import { memo } from "react";
import type { ChatRecord } from "../../api/types";
import { MessageBoundary } from "../../app/ErrorScreens";
import { describeSystem } from "../texts";
import type { TimelineMessage } from "../types";
import { AlbumBubble, MessageBubble } from "./Message";
import { ActionRow, DeleteConfirm, type ActionHandlers, type DeleteAction } from "./MessageActions";
import type { DeleteMode, Item } from "./timeline";

/** What a row can ask of the chat screen. The object stays the same for the life of the screen. */
export interface RowActions {
  handlers(m: TimelineMessage): Required<Pick<ActionHandlers, "onReact" | "onEdit" | "onRetry" | "onDiscard">>;
  toggle(id: string): void;
  toggleAll(ids: string[]): void;
  openMessage(id: string): void;
  openThread(id: string): void;
  vote(m: TimelineMessage, options: number[]): void;
  forward(m: TimelineMessage): void;
  reply(m: TimelineMessage): void;
  copy(m: TimelineMessage): void;
  info(id: string): void;
  /** Report someone else's message; absent where reporting is not offered. */
  report?(m: TimelineMessage): void;
  askDelete(id: string): void;
  deleteMode(id: string): DeleteMode;
  deleteKind(): "chat" | "channel" | "thread";
  confirmDelete(id: string, action: DeleteAction): void;
  cancelDelete(): void;
  /** Reminders, pins and stars of a stored message, where the chat offers them. */
  later?(m: TimelineMessage): Pick<ActionHandlers, "onRemind" | "onPin" | "onStar">;
}

export interface RowProps {
  item: Item;
  chat: ChatRecord | undefined;
  me: string;
  group: boolean;
  /** The conversation, for rows that quote a message or hold a poll; an empty list for the rest. */
  list: readonly TimelineMessage[];
  /** The highlighted message when it is in this row, else null. */
  highlight: string | null;
  /** Whether this row (all of an album) is picked. */
  selected: boolean;
  selecting: boolean;
  /** Whether this row's delete confirmation is open. */
  confirming: boolean;
  actions: RowActions;
  /** Whether the row's message is starred, and pinned for everyone. */
  starred?: boolean;
  pinned?: boolean;
}

/** The newest sequence number a row shows. */
export const rowSeq = (item: Item) => (item.type === "day" ? 0 : item.type === "album" ? Math.max(...item.messages.map((m) => m.seq)) : item.message.seq);

/** The messages of a row. */
export const rowMessages = (item: Item): readonly TimelineMessage[] => (item.type === "day" ? [] : item.type === "album" ? item.messages : [item.message]);

/** Whether a row draws from the whole conversation: a quote, or a poll with its votes. */
export const needsList = (item: Item) => rowMessages(item).some((m) => typeof m.content?.reply_to === "string" || m.content?.type === "poll");

function sameItem(a: Item, b: Item): boolean {
  if (a.type !== b.type || a.key !== b.key) return false;
  if (a.type === "day") return a.label === (b as typeof a).label;
  if (a.startsRun !== (b as typeof a).startsRun) return false;
  if (a.type === "message") return a.message === (b as typeof a).message;
  const other = b as typeof a;
  return a.status === other.status && a.messages.length === other.messages.length && a.messages.every((m, i) => m === other.messages[i]);
}

function sameRow(a: RowProps, b: RowProps): boolean {
  return (
    sameItem(a.item, b.item) &&
    a.chat === b.chat &&
    a.me === b.me &&
    a.group === b.group &&
    a.list === b.list &&
    a.highlight === b.highlight &&
    a.selected === b.selected &&
    a.selecting === b.selecting &&
    a.confirming === b.confirming &&
    a.actions === b.actions &&
    a.starred === b.starred &&
    a.pinned === b.pinned
  );
}

function RowBody({ item, chat, me, group, list, highlight, selected, selecting, confirming, actions, starred, pinned }: RowProps) {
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
        selected={selected}
        selecting={selecting}
        onToggle={() => actions.toggleAll(ids)}
      />
    );
  }
  const m = item.message;
  if (m.kind === "system") {
    return (
      <div className="system-line" data-id={m.id} data-row={item.key} data-row-seq={m.seq}>
        {describeSystem(m.system, chat, me)}
      </div>
    );
  }
  const handlers = actions.handlers(m);
  return (
    <MessageBubble
      m={m}
      chat={chat}
      me={me}
      list={list}
      showAuthor={item.startsRun}
      highlighted={highlight === m.id}
      selected={selected}
      selecting={selecting}
      onToggleSelect={m.seq === 0 && m.status !== "failed" ? undefined : () => actions.toggle(m.id)}
      onQuote={actions.openMessage}
      onOpenThread={() => actions.openThread(m.id)}
      onReact={handlers.onReact}
      onVote={(options) => actions.vote(m, options)}
      actions={
        selecting ? null : (
          <ActionRow
            m={m}
            me={me}
            h={{
              ...handlers,
              onThread: group && !m.threadRoot ? () => actions.openThread(m.id) : undefined,
              onForward: () => actions.forward(m),
              onReply: m.seq > 0 && m.content ? () => actions.reply(m) : undefined,
              onCopy: m.content ? () => actions.copy(m) : undefined,
              onInfo: () => actions.info(m.id),
              onReport: m.seq > 0 && actions.report ? () => actions.report!(m) : undefined,
              onSelect: () => actions.toggle(m.id),
              onDelete: () => actions.askDelete(m.id),
              ...(m.seq > 0 && actions.later ? actions.later(m) : {}),
              starred,
              pinned,
            }}
          />
        )
      }
      confirmation={
        confirming ? (
          <DeleteConfirm count={1} mode={actions.deleteMode(m.id)} kind={actions.deleteKind()} onChoose={(a) => actions.confirmDelete(m.id, a)} onCancel={actions.cancelDelete} />
        ) : null
      }
    />
  );
}

export const ChatRow = memo(function ChatRow(props: RowProps) {
  return (
    <MessageBoundary row={{ key: props.item.key, seq: rowSeq(props.item) }}>
      <RowBody {...props} />
    </MessageBoundary>
  );
}, sameRow);
