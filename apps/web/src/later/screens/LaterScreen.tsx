// The Later screen: the user's reminders (due ones first) and their scheduled messages, each with
// what can be done to it.
import { useEffect, useState } from "react";
import { Link } from "react-router";
import { useChatList } from "../../app/context";
import type { ChatRecord } from "../../api/types";
import { chatTitle, previewOf } from "../../chat/texts";
import { scheduledToast, sendLaterChoices, snoozeChoices, whenText, reminderToast } from "../times";
import type { Reminder, ScheduledItem } from "../types";
import { chatScheduled } from "../engine/scheduled";
import { errorText, TimeSheet, useLater } from "./shared";
import { ErrorLine } from "../../app/screens/forms";

type Tab = "Reminders" | "Scheduled";

export function LaterScreen() {
  const [tab, setTab] = useState<Tab>("Reminders");
  const [later, state] = useLater();
  const [error, setError] = useState<string | null>(null);
  const [toast, setToast] = useState<string | null>(null);

  useEffect(() => {
    if (!later) return;
    void later.loadReminders().catch((e: unknown) => setError(errorText(e, "Your reminders could not be loaded.")));
    void later.loadScheduled().catch((e: unknown) => setError(errorText(e, "Your scheduled messages could not be loaded.")));
  }, [later]);

  return (
    <main className="later-screen" aria-label="Later">
      <h2>Later</h2>
      <div role="tablist" aria-label="Later">
        {(["Reminders", "Scheduled"] as const).map((t) => {
          const count = t === "Reminders" ? state?.reminders?.length : state?.scheduled?.length;
          return (
            <button key={t} role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
              {count ? `${t} (${count})` : t}
            </button>
          );
        })}
      </div>
      {!later || !state ? (
        <p>Loading.</p>
      ) : tab === "Reminders" ? (
        <Reminders list={state.reminders} onError={setError} onToast={setToast} />
      ) : (
        <ScheduledList list={state.scheduled} onError={setError} onToast={setToast} />
      )}
      {toast && (
        <p className="toast" role="status">
          {toast}
        </p>
      )}
      <ErrorLine text={error} />
    </main>
  );
}

function useTitle(): (chatId: string) => string {
  const list = useChatList();
  const [, , me] = useLater();
  return (chatId) => {
    const chat: ChatRecord | undefined = list?.chats.get(chatId);
    if (!chat) return "A chat you left";
    return chat.kind === "channel" ? `#${chatTitle(chat, me)}` : chatTitle(chat, me);
  };
}

interface ListProps<T> {
  list: readonly T[] | null;
  onError: (text: string | null) => void;
  onToast: (text: string | null) => void;
}

function Reminders({ list, onError, onToast }: ListProps<Reminder>) {
  const [later, , me] = useLater();
  const title = useTitle();
  const [snoozing, setSnoozing] = useState<Reminder | null>(null);
  if (!later) return null;
  if (list === null) return <p>Loading your reminders.</p>;
  if (!list.length) return <p>No reminders. Use Remind me on a message to get one.</p>;
  const now = Date.now();
  const run = (work: Promise<unknown>, fallback: string) => {
    onError(null);
    void work.catch((e: unknown) => onError(errorText(e, fallback)));
  };
  const sorted = [...list].sort((a, b) => a.remindAt - b.remindAt);
  return (
    <>
      <ul className="later-list" aria-label="Reminders">
        {sorted.map((r) => (
          <li key={r.id} className={r.remindAt <= now ? "due" : ""} aria-label={`Reminder in ${title(r.chatId)}`}>
            <span>{title(r.chatId)}</span>
            <span className="hint">{r.remindAt <= now ? "Due" : whenText(r.remindAt, now)}</span>
            <span className="later-text">{r.message ? previewOf(r.message.content, r.message.problem ?? null, r.message.senderId, me) : "This message is no longer available."}</span>
            {r.message && <Link to={`/m/${encodeURIComponent(r.chatId)}/${encodeURIComponent(r.message.id)}`}>Open</Link>}
            <button onClick={() => run(later.completeReminder(r.id), "The reminder could not be marked done. Try again.")}>Done</button>
            <button onClick={() => setSnoozing(r)}>Remind me later</button>
            <button onClick={() => run(later.deleteReminder(r.id), "The reminder could not be deleted. Try again.")}>Delete</button>
          </li>
        ))}
      </ul>
      {snoozing && (
        <TimeSheet
          title="Remind me later"
          choices={snoozeChoices}
          onClose={() => setSnoozing(null)}
          onPick={async (at) => {
            await later.snoozeReminder(snoozing.id, at);
            onToast(reminderToast(at, Date.now()));
          }}
        />
      )}
    </>
  );
}

export function ScheduledList({ list, onError, onToast, chatId }: ListProps<ScheduledItem> & { chatId?: string }) {
  const [later, , me] = useLater();
  const title = useTitle();
  const [changing, setChanging] = useState<ScheduledItem | null>(null);
  if (!later) return null;
  if (list === null) return <p>Loading your scheduled messages.</p>;
  const shown = chatId ? chatScheduled(list, chatId) : list;
  if (!shown.length) return <p>No scheduled messages. Use Send later in a chat to schedule one.</p>;
  const now = Date.now();
  const run = (work: Promise<unknown>, fallback: string, done?: string) => {
    onError(null);
    void work.then(() => done && onToast(done)).catch((e: unknown) => onError(errorText(e, fallback)));
  };
  return (
    <>
      <ul className="later-list" aria-label="Scheduled messages">
        {shown.map((s) => (
          <li key={s.id} aria-label={`Scheduled message in ${title(s.chatId)}`}>
            {!chatId && <span>{title(s.chatId)}</span>}
            {!chatId && s.threadRoot && <span className="hint">Reply in a thread</span>}
            <span className="hint">{whenText(s.sendAt, now)}</span>
            <span className="later-text">{s.content ? previewOf(s.content, null, me, me) : "Scheduled on another device."}</span>
            {s.failed && (
              <span className="error" role="alert">
                {s.failed}
              </span>
            )}
            <button onClick={() => setChanging(s)}>Change time</button>
            <button onClick={() => run(later.sendScheduledNow(s.id), "The message could not be sent. Try again.", "Sent.")}>Send now</button>
            <button onClick={() => run(later.cancelScheduled(s.id), "The message could not be deleted. Try again.", "Scheduled message deleted.")}>Delete</button>
          </li>
        ))}
      </ul>
      {changing && (
        <TimeSheet
          title="Change time"
          choices={sendLaterChoices}
          onClose={() => setChanging(null)}
          onPick={async (at) => {
            await later.reschedule(changing.id, at);
            onToast(scheduledToast(at, Date.now()));
          }}
        />
      )}
    </>
  );
}
