// The band above a direct chat that someone the user does not know started: block them, report
// them or add them to contacts. Each choice hides the band; the chat's record follows the change.
import { useState } from "react";
import type { ChatRecord } from "../../api/types";
import { ErrorLine } from "../../app/screens/forms";
import { errorText } from "../feature";
import { reportableMessages, strangerIn, type ReportableMessage } from "../rules";
import { ReportSheet } from "./Report";
import { usePeople } from "./shared";
import "./people.css";

export function StrangerBand({ chat, me, list }: { chat: ChatRecord | undefined; me: string; list: readonly ReportableMessage[] }) {
  const [people] = usePeople();
  const [hidden, setHidden] = useState<string | null>(null);
  const [reporting, setReporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const stranger = strangerIn(
    chat,
    me,
    list.some((m) => m.senderId === me),
  );
  if (!people || !chat || !stranger || hidden === chat.id) return null;

  const act = (work: () => Promise<void>) => {
    setError(null);
    work().then(
      () => setHidden(chat.id),
      (e: unknown) => setError(errorText(e)),
    );
  };

  return (
    <div className="stranger-band" role="region" aria-label="Unknown sender">
      <p>This person is not in your contacts</p>
      <div className="actions">
        <button type="button" className="danger" onClick={() => act(() => people.block(stranger.id))}>
          Block
        </button>
        <button type="button" onClick={() => setReporting(true)}>
          Report
        </button>
        <button type="button" className="primary" onClick={() => act(() => people.addContact(stranger.id))}>
          Add
        </button>
      </div>
      <ErrorLine text={error} />
      {reporting && (
        <ReportSheet
          user={stranger}
          chatId={chat.id}
          offered={reportableMessages(list, me, stranger.id)}
          onClose={() => setReporting(false)}
          onDone={() => {
            setReporting(false);
            setHidden(chat.id);
          }}
        />
      )}
    </div>
  );
}
