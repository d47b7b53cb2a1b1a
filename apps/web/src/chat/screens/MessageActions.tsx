// What can be done to messages from a timeline: the row of actions under a message, the delete
// confirmation, and carrying out a delete for a selection.
import type { ChatRecord } from "../../api/types";
import type { Messaging } from "../engine";
import type { TimelineMessage } from "../types";
import { offersForward } from "./forward";
import { REACTIONS } from "./Message";
import { errorText } from "./shared";
import { deleteConfirmation, type DeleteMode } from "./timeline";

export type DeleteAction = "Delete for everyone" | "Delete for me";

export interface ActionHandlers {
  onReact?: (key: string, remove: boolean) => void;
  onEdit?: () => void;
  onThread?: () => void;
  onReply?: () => void;
  onCopy?: () => void;
  onForward?: () => void;
  onInfo?: () => void;
  onSelect?: () => void;
  onDelete?: () => void;
  onRetry?: () => void;
  onDiscard?: () => void;
  onRemind?: () => void;
  onPin?: () => void;
  onStar?: () => void;
  onReport?: () => void;
  pinned?: boolean;
  starred?: boolean;
}

/**
 * The handlers every timeline gives a message of its conversation (a chat, or a thread when
 * `threadRoot` is given): reacting, editing, and retrying or discarding an unsent one.
 */
export function messageHandlers(
  messaging: Messaging,
  chatId: string,
  m: TimelineMessage,
  threadRoot: string | undefined,
  fail: (text: string) => void,
  startEdit: (m: TimelineMessage) => void,
): Required<Pick<ActionHandlers, "onReact" | "onEdit" | "onRetry" | "onDiscard">> {
  return {
    onReact: (k, remove) => void messaging.react(chatId, m.id, k, remove).catch(() => fail("That reaction did not go through. Try again.")),
    onEdit: () => startEdit(m),
    onRetry: () => void messaging.retry(chatId, m.clientId!, threadRoot).catch((e: unknown) => fail(errorText(e, "That message could not be sent."))),
    onDiscard: () => void messaging.discardUnsent(chatId, m.clientId!, threadRoot),
  };
}

export function ActionRow({ m, me, h }: { m: TimelineMessage; me: string; h: ActionHandlers }) {
  if (m.seq === 0) {
    // An upload's echo carries its own Retry and Discard beside its progress.
    if (m.status !== "failed" || !m.clientId || m.upload) return null;
    return (
      <div className="message-actions">
        {h.onRetry && <button onClick={h.onRetry}>Retry</button>}
        {h.onDiscard && <button onClick={h.onDiscard}>Discard</button>}
        {h.onSelect && <button onClick={h.onSelect}>Select</button>}
      </div>
    );
  }
  if (m.kind === "system") return null;
  return (
    <div className="message-actions" role="group" aria-label="Message actions">
      {m.content &&
        h.onReact &&
        REACTIONS.map((k) => (
          <button key={k} aria-label={`React ${k}`} onClick={() => h.onReact!(k, m.reactions[k]?.includes(me) ?? false)}>
            {k}
          </button>
        ))}
      {h.onReply && <button onClick={h.onReply}>Reply</button>}
      {m.content && h.onThread && <button onClick={h.onThread}>Reply in thread</button>}
      {h.onCopy && <button onClick={h.onCopy}>Copy</button>}
      {m.content && h.onEdit && m.senderId === me && m.content.type === "text" && <button onClick={h.onEdit}>Edit</button>}
      {h.onForward && offersForward(m) && <button onClick={h.onForward}>Forward</button>}
      {m.content && h.onRemind && <button onClick={h.onRemind}>Remind me</button>}
      {m.content && h.onPin && <button onClick={h.onPin}>{h.pinned ? "Unpin" : "Pin for everyone"}</button>}
      {m.content && h.onStar && <button onClick={h.onStar}>{h.starred ? "Unstar" : "Star"}</button>}
      {h.onInfo && m.senderId === me && <button onClick={h.onInfo}>Info</button>}
      {m.content && h.onReport && m.senderId && m.senderId !== me && <button onClick={h.onReport}>Report</button>}
      {h.onSelect && <button onClick={h.onSelect}>Select</button>}
      {h.onDelete && <button onClick={h.onDelete}>Delete</button>}
    </div>
  );
}

export function DeleteConfirm({ count, mode, kind, onChoose, onCancel }: { count: number; mode: DeleteMode; kind: "chat" | "channel" | "thread"; onChoose: (a: DeleteAction) => void; onCancel: () => void }) {
  const c = deleteConfirmation(count, mode, kind);
  return (
    <div className="confirm" role="alertdialog" aria-label={c.title}>
      <strong>{c.title}</strong>
      <p>{c.text}</p>
      {c.actions.map((a) => (
        <button key={a} className="danger" onClick={() => onChoose(a)}>
          {a}
        </button>
      ))}
      <button onClick={onCancel}>Cancel</button>
    </div>
  );
}

export const kindOf = (chat: ChatRecord | undefined, threadRoot?: string | null): "chat" | "channel" | "thread" => (threadRoot ? "thread" : chat?.kind === "channel" ? "channel" : "chat");

/**
 * Deletes what was chosen. Failed echoes were never stored, so they are discarded on this device;
 * the rest go in one engine call, which tries every message and reports the first failure after.
 */
export async function runDelete(messaging: Messaging, chatId: string, chosen: readonly TimelineMessage[], action: DeleteAction, threadRoot?: string): Promise<void> {
  for (const m of chosen) if (m.seq === 0 && m.clientId) await messaging.discardUnsent(chatId, m.clientId, threadRoot);
  const ids = chosen.filter((m) => m.seq > 0).map((m) => m.id);
  if (!ids.length) return;
  if (action === "Delete for me") return messaging.hideMessages(chatId, ids);
  return messaging.deleteMessages(chatId, ids, threadRoot);
}
