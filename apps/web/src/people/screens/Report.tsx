// The report sheet: a reason, an optional note, the chat's last messages from the person (on by
// default; the service can read only what the reporter chooses to hand over), and (on by default)
// blocking the person as well.
import { useState } from "react";
import type { ReportReason, ReportedMessage, User } from "../../api/types";
import { ErrorLine } from "../../app/screens/forms";
import { errorText } from "../feature";
import { firstName } from "../rules";
import { REPORT_INTRO, REPORT_REASONS } from "../texts";
import { Sheet, usePeople } from "./shared";

export function ReportSheet({
  user,
  chatId,
  offered = [],
  message,
  onClose,
  onDone,
}: {
  user: User;
  chatId?: string;
  /** Messages of the chat the reporter may include (see `reportableMessages`). */
  offered?: readonly ReportedMessage[];
  /** The single message reported from its actions, with the text shown now. */
  message?: { id: string; text: string };
  onClose: () => void;
  onDone: () => void;
}) {
  const [people] = usePeople();
  const name = user.display_name || "this person";
  const [reason, setReason] = useState<ReportReason | null>(null);
  const [note, setNote] = useState("");
  const [block, setBlock] = useState(true);
  const [include, setInclude] = useState(true);
  const [sendMessage, setSendMessage] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const send = async () => {
    if (!reason || !people) return;
    setBusy(true);
    setError(null);
    try {
      const messages = include && offered.length ? { messages: [...offered] } : {};
      const single = message && sendMessage ? { message_id: message.id, message_text: message.text.slice(0, 4000) } : {};
      await people.report({ user_id: user.id, ...(chatId ? { chat_id: chatId } : {}), reason, note: note.trim(), ...messages, ...single, block });
      onDone();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Sheet title={message ? "Report message" : `Report ${name}`} onClose={onClose}>
      {message && <p className="lead">From {name}</p>}
      <p className="hint">{REPORT_INTRO}</p>
      <fieldset className="reasons">
        <legend>What is wrong?</legend>
        {REPORT_REASONS.map(([value, label]) => (
          <label key={value}>
            <input type="radio" name="reason" checked={reason === value} onChange={() => setReason(value)} />
            {label}
          </label>
        ))}
      </fieldset>
      <label className="field">
        <span>Anything else we should know (optional)</span>
        <textarea rows={3} maxLength={2000} value={note} onChange={(e) => setNote(e.target.value)} />
      </label>
      {message && (
        <>
          <blockquote className="reported-text">{message.text}</blockquote>
          <label className="check-row">
            <input type="checkbox" checked={sendMessage} onChange={(e) => setSendMessage(e.target.checked)} />
            Send this message to review with my report
          </label>
        </>
      )}
      {offered.length > 0 && (
        <label className="check-row">
          <input type="checkbox" checked={include} onChange={(e) => setInclude(e.target.checked)} />
          Include the last {offered.length === 1 ? "message" : `${offered.length} messages`} from {name}
        </label>
      )}
      <label className="check-row">
        <input type="checkbox" checked={block} onChange={(e) => setBlock(e.target.checked)} />
        Also block {firstName(name) || name}
      </label>
      <ErrorLine text={error} />
      <button type="button" className="primary" disabled={!reason || busy} onClick={() => void send()}>
        Send report
      </button>
    </Sheet>
  );
}
