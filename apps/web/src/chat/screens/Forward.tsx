// The forward dialog: pick one or more chats (filtered by name), add an optional note, and send
// the chosen messages to each in order.
import { useEffect, useMemo, useState } from "react";
import type { Messaging, MessagingState } from "../engine";
import type { TimelineMessage } from "../types";
import { forwardedText, forwardTargets } from "./forward";
import { failureText } from "./shared";
import "./forward.css";

export interface ForwardProps {
  messaging: Messaging;
  state: MessagingState;
  me: string;
  /** The messages to forward, in timeline order. */
  messages: readonly TimelineMessage[];
  onClose: () => void;
  /** Called with the toast text once everything was handed to the outbox. */
  onDone: (toast: string) => void;
}

/**
 * Forwards the messages to one target after another: in each, the messages go in order and
 * only the last carries the note. Answers how many targets were fully served before a failure,
 * with the failure, so that trying again does not send those a second copy.
 */
export async function forwardAll(messaging: Messaging, messages: readonly TimelineMessage[], targets: readonly string[], note: string): Promise<{ done: number; error: unknown }> {
  for (let t = 0; t < targets.length; t++) {
    try {
      for (let i = 0; i < messages.length; i++) await messaging.forward(messages[i]!, [targets[t]!], i === messages.length - 1 ? note.trim() : "");
    } catch (error) {
      return { done: t, error };
    }
  }
  return { done: targets.length, error: null };
}

export function Forward({ messaging, state, me, messages, onClose, onDone }: ForwardProps) {
  const [filter, setFilter] = useState("");
  const [picked, setPicked] = useState<string[]>([]);
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const all = useMemo(() => forwardTargets(state, me), [state, me]);
  const shown = useMemo(() => forwardTargets(state, me, filter), [state, me, filter]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && !busy && onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose, busy]);

  const toggle = (id: string) => setPicked((p) => (p.includes(id) ? p.filter((x) => x !== id) : [...p, id]));
  const submit = async () => {
    // Targets go in the list's order whatever order they were ticked in; a chat that left the
    // list meanwhile is not sent to.
    const targets = all.filter((t) => picked.includes(t.id)).map((t) => t.id);
    if (!targets.length || busy) return;
    setBusy(true);
    setError(null);
    const { done, error } = await forwardAll(messaging, messages, targets, note);
    if (error === null) return onDone(forwardedText(targets.length));
    // The chats already served are unticked, so that trying again only goes to the rest.
    const served = targets.slice(0, done);
    setPicked((p) => p.filter((id) => !served.includes(id)));
    const why = failureText(error, typeof navigator !== "undefined" && navigator.onLine === false);
    setError(done ? `Sent to ${done} of ${targets.length} chats. ${why}` : why);
    setBusy(false);
  };

  const title = messages.length === 1 ? "Forward message" : `Forward ${messages.length} messages`;
  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <form
        className="dialog forward"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h3>{title}</h3>
        <input type="search" aria-label="Search chats" placeholder="Search chats" value={filter} onChange={(e) => setFilter(e.target.value)} autoFocus />
        {shown.length === 0 ? (
          <p className="hint">{all.length ? "No chats match." : "There is no chat you can post in."}</p>
        ) : (
          <ul className="forward-targets" aria-label="Chats">
            {shown.map((t) => (
              <li key={t.id}>
                <label>
                  <input type="checkbox" checked={picked.includes(t.id)} onChange={() => toggle(t.id)} disabled={busy} />
                  <span className="title">{t.title}</span>
                  {t.detail && <small className="detail">{t.detail}</small>}
                </label>
              </li>
            ))}
          </ul>
        )}
        <textarea aria-label="Note" placeholder="Add a note (optional)" rows={2} value={note} onChange={(e) => setNote(e.target.value)} disabled={busy} />
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="submit" className="primary" disabled={busy || picked.length === 0}>
            {picked.length > 1 ? `Forward to ${picked.length} chats` : "Forward"}
          </button>
          <button type="button" onClick={onClose} disabled={busy}>
            Cancel
          </button>
        </div>
      </form>
    </div>
  );
}
