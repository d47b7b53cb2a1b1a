// The text composer of a chat and of a thread: Enter sends, Shift+Enter starts a new line, and a
// text too long to send is refused with its size warning.
import { sizeWarning } from "../content";

export interface ComposerProps {
  className: string;
  label: string;
  placeholder: string;
  /** The submit button's text when not editing. */
  sendText: string;
  /** What the bar above the field says while an earlier message is being edited. */
  editingText: string;
  cancelText: string;
  draft: string;
  editing: boolean;
  onDraft: (text: string) => void;
  onCancelEdit: () => void;
  onSend: () => void;
}

/** Whether a draft may be sent: something to send, and within the size an envelope may have. */
export function sendable(draft: string): boolean {
  return draft.trim() !== "" && sizeWarning(draft, 0)?.tooLong !== true;
}

export function Composer(p: ComposerProps) {
  const warning = sizeWarning(p.draft, 0);
  return (
    <form
      className={p.className}
      onSubmit={(e) => {
        e.preventDefault();
        p.onSend();
      }}
    >
      {p.editing && (
        <div className="editing">
          {p.editingText}{" "}
          <button type="button" className="link" onClick={p.onCancelEdit}>
            {p.cancelText}
          </button>
        </div>
      )}
      <textarea
        aria-label={p.label}
        placeholder={p.placeholder}
        value={p.draft}
        rows={1}
        onChange={(e) => p.onDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            p.onSend();
          }
        }}
      />
      <button type="submit" className="primary" disabled={!sendable(p.draft)}>
        {p.editing ? "Save" : p.sendText}
      </button>
      {warning && <small className={warning.tooLong ? "error" : "hint"}>{warning.text}</small>}
    </form>
  );
}
