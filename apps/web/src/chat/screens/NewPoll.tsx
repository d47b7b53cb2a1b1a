// The new-poll form beside the composer: a question, two to twelve options, and whether people
// may choose more than one. What it sends is checked by the rules in forward.ts.
import { useEffect, useState } from "react";
import type { Content } from "../content";
import { OPTIONS_MAX, OPTIONS_MIN, pollContent } from "./forward";
import "./forward.css";

export interface NewPollProps {
  /**
   * Sends the poll. When it resolves the form closes; when it rejects (the poll could not even
   * be kept on this device) the form stays open with everything typed, and says so.
   */
  onSend: (content: Content) => Promise<unknown>;
  onClose: () => void;
}

export function NewPoll({ onSend, onClose }: NewPollProps) {
  const [question, setQuestion] = useState("");
  const [options, setOptions] = useState<string[]>(["", ""]);
  const [multiple, setMultiple] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && !busy && onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose, busy]);

  const submit = async () => {
    if (busy) return;
    const checked = pollContent(question, options, multiple);
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onSend(checked.content);
      onClose();
    } catch {
      setError("That poll could not be sent.");
      setBusy(false);
    }
  };

  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <form
        className="dialog new-poll"
        role="dialog"
        aria-modal="true"
        aria-label="New poll"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h3>New poll</h3>
        <label>
          Question
          <input aria-label="Question" value={question} onChange={(e) => setQuestion(e.target.value)} disabled={busy} autoFocus />
        </label>
        <fieldset className="poll-options" disabled={busy}>
          <legend>Options</legend>
          {options.map((o, i) => (
            <div key={i} className="poll-option">
              <input
                aria-label={`Option ${i + 1}`}
                value={o}
                onChange={(e) => setOptions((all) => all.map((x, j) => (j === i ? e.target.value : x)))}
              />
              {options.length > OPTIONS_MIN && (
                <button type="button" className="link" aria-label={`Remove option ${i + 1}`} onClick={() => setOptions((all) => all.filter((_, j) => j !== i))}>
                  ✕
                </button>
              )}
            </div>
          ))}
          {options.length < OPTIONS_MAX && (
            <button type="button" className="link" onClick={() => setOptions((all) => [...all, ""])}>
              Add an option
            </button>
          )}
        </fieldset>
        <label className="check">
          <input type="checkbox" checked={multiple} onChange={(e) => setMultiple(e.target.checked)} disabled={busy} />
          Let people choose more than one
        </label>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="submit" className="primary" disabled={busy}>
            Send poll
          </button>
          <button type="button" onClick={onClose} disabled={busy}>
            Cancel
          </button>
        </div>
      </form>
    </div>
  );
}
