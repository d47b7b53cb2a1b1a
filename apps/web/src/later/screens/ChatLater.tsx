// The later features inside an open chat: the pinned bar and the "Pinned messages" sheet, the
// chat's "Scheduled messages" sheet, the Starred filter, and the sheets a message's "Remind me"
// and "Pin for everyone" open.
import { useEffect, useState } from "react";
import { previewOf } from "../../chat/texts";
import type { TimelineMessage } from "../../chat/types";
import { PIN_DURATIONS, pinToast, reminderToast, remindChoices, type PinDuration } from "../times";
import { ScheduledList } from "./LaterScreen";
import { errorText, TimeSheet, useLater } from "./shared";
import { ErrorLine } from "../../app/screens/forms";

/** Loads the chat's pins and starred ids when it opens. */
export function useChatMarks(chatId: string): { starred: readonly string[]; pinned: readonly string[] } {
  const [later, state] = useLater();
  useEffect(() => {
    void later?.loadPins(chatId).catch(() => undefined);
    void later?.loadStars(chatId).catch(() => undefined);
  }, [later, chatId]);
  return {
    starred: state?.stars.get(chatId) ?? NONE,
    pinned: (state?.pins.get(chatId) ?? []).map((p) => p.message.id),
  };
}
const NONE: readonly string[] = [];

export function PinnedBar({ chatId, onShow }: { chatId: string; onShow: (messageId: string) => void }) {
  const [later, state, me] = useLater();
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pins = state?.pins.get(chatId) ?? [];
  if (!later || !pins.length) return null;
  const newest = [...pins].sort((a, b) => b.pinnedAt - a.pinnedAt)[0]!;
  const text = (m: TimelineMessage) => previewOf(m.content, m.problem ?? null, m.senderId, me);
  return (
    <>
      <div className="pinned-bar" role="region" aria-label="Pinned">
        <button className="link pinned-text" onClick={() => onShow(newest.message.id)}>
          Pinned: {text(newest.message)}
        </button>
        <button className="link" onClick={() => setOpen(true)}>
          {pins.length === 1 ? "1 pinned message" : `${pins.length} pinned messages`}
        </button>
      </div>
      {open && (
        <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && setOpen(false)}>
          <div className="dialog" role="dialog" aria-modal="true" aria-label="Pinned messages" onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
            <h3>Pinned messages</h3>
            <ul className="sheet-list">
              {pins.map((p) => (
                <li key={p.message.id}>
                  <span className="later-text">{text(p.message)}</span>
                  <button
                    onClick={() => {
                      setOpen(false);
                      onShow(p.message.id);
                    }}
                  >
                    Show
                  </button>
                  <button onClick={() => void later.unpin(chatId, p.message.id).catch((e: unknown) => setError(errorText(e, "The message could not be unpinned. Try again.")))}>Unpin</button>
                </li>
              ))}
            </ul>
            <ErrorLine text={error} />
            <div className="dialog-actions">
              <button onClick={() => setOpen(false)}>Close</button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}

/** The chat's held messages: a button while there are any, and their sheet. */
export function ScheduledButton({ chatId, onToast }: { chatId: string; onToast: (text: string) => void }) {
  const [later, state] = useLater();
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const count = later ? later.scheduledIn(chatId).length : 0;
  if (!later || (!count && !open)) return null;
  return (
    <>
      <button className="link" onClick={() => setOpen(true)}>
        {count === 1 ? "1 scheduled message" : `${count} scheduled messages`}
      </button>
      {open && (
        <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && setOpen(false)}>
          <div className="dialog" role="dialog" aria-modal="true" aria-label="Scheduled messages" onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
            <h3>Scheduled messages</h3>
            <ScheduledList list={state?.scheduled ?? null} chatId={chatId} onError={setError} onToast={(t) => t && onToast(t)} />
            <ErrorLine text={error} />
            <div className="dialog-actions">
              <button onClick={() => setOpen(false)}>Close</button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}

export type MessageSheet = { kind: "remind" | "pin"; m: TimelineMessage };

export function MessageLaterSheet({ chatId, sheet, onClose, onToast }: { chatId: string; sheet: MessageSheet; onClose: () => void; onToast: (text: string) => void }) {
  const [later] = useLater();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!later) return null;
  if (sheet.kind === "remind") {
    return (
      <TimeSheet
        title="Remind me"
        choices={remindChoices}
        onClose={onClose}
        onPick={async (at) => {
          await later.remind(chatId, sheet.m.id, at);
          onToast(reminderToast(at, Date.now()));
        }}
      />
    );
  }
  const pin = async (duration: PinDuration) => {
    setBusy(true);
    setError(null);
    try {
      await later.pin(chatId, sheet.m.id, duration);
      onToast(pinToast(duration));
      onClose();
    } catch (e) {
      setError(errorText(e, "The message could not be pinned. Try again."));
      setBusy(false);
    }
  };
  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div className="dialog time-sheet" role="dialog" aria-modal="true" aria-label="Pin for everyone" onKeyDown={(e) => e.key === "Escape" && !busy && onClose()}>
        <h3>Pin for everyone</h3>
        {PIN_DURATIONS.map((d) => (
          <button key={d.id} onClick={() => void pin(d.id)} disabled={busy}>
            {d.label}
          </button>
        ))}
        <ErrorLine text={error} />
        <div className="dialog-actions">
          <button onClick={onClose} disabled={busy}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
