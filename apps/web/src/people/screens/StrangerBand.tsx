// Reporting from an open chat: the band above a direct chat that someone the user does not know
// started (block them, report them or add them to contacts; each choice hides the band and the
// chat's record follows the change), and the report of one message from its actions.
import { useState } from "react";
import type { ChatRecord, User } from "../../api/types";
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

/** The shown text of a message, for a report of it: the edit when there is one. */
function shownText(m: ReportableMessage): string {
  if (m.edited) return m.edited;
  const body = m.content?.body;
  return typeof body === "string" ? body : "";
}

export function ReportMessage({
  chat,
  me,
  m,
  list,
  onClose,
  onDone,
}: {
  chat: ChatRecord | undefined;
  me: string;
  m: ReportableMessage;
  list: readonly ReportableMessage[];
  onClose: () => void;
  onDone: () => void;
}) {
  const sender: User = chat?.members?.find((x) => x.user.id === m.senderId)?.user ?? { id: m.senderId ?? "", display_name: "" };
  const text = shownText(m);
  // The earlier messages offered are the ones before this one, so it is not handed over twice.
  const before = list.slice(0, Math.max(0, list.findIndex((x) => x.id === m.id)));
  return (
    <ReportSheet
      user={sender}
      chatId={chat?.id}
      message={text ? { id: m.id, text } : undefined}
      offered={reportableMessages(before, me, sender.id)}
      onClose={onClose}
      onDone={onDone}
    />
  );
}
