// What the later screens share: the engine and its state, and the sheet that picks a time (preset
// choices, then a custom time checked before anything is sent).
import { useState, useSyncExternalStore } from "react";
import { useSession } from "../../app/context";
import type { Later, LaterState } from "../engine/later";
import { laterOf } from "../feature";
import { customStart, customTime, PICK_A_TIME, whenText, type TimeChoice } from "../times";
import "./later.css";
import { ErrorLine } from "../../app/screens/forms";

const NOOP = () => () => undefined;
const EMPTY: LaterState | null = null;

export function useLater(): [Later | null, LaterState | null, string] {
  const [session] = useSession();
  const later = laterOf(session.client);
  const state = useSyncExternalStore(later ? later.subscribe : NOOP, later ? later.getSnapshot : () => EMPTY);
  return [later, state, session.client?.me.id ?? ""];
}

export const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

export interface TimeSheetProps {
  title: string;
  choices: (now: number) => TimeChoice[];
  /** Carries out the choice; a rejection keeps the sheet open with its sentence. */
  onPick: (at: number) => Promise<unknown>;
  onClose: () => void;
}

export function TimeSheet({ title, choices, onPick, onClose }: TimeSheetProps) {
  const [now] = useState(() => Date.now());
  const [custom, setCustom] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const pick = async (at: number) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await onPick(at);
      onClose();
    } catch (e) {
      setError(errorText(e, "That did not work. Try again."));
      setBusy(false);
    }
  };
  const pickCustom = () => {
    const checked = customTime(custom ?? "", Date.now());
    if ("error" in checked) return setError(checked.error);
    void pick(checked.at);
  };
  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div className="dialog time-sheet" role="dialog" aria-modal="true" aria-label={title} onKeyDown={(e) => e.key === "Escape" && !busy && onClose()}>
        <h3>{title}</h3>
        {choices(now).map((c) => (
          <button key={c.label} onClick={() => void pick(c.at)} disabled={busy}>
            {c.label} <span className="hint">{whenText(c.at, now)}</span>
          </button>
        ))}
        {custom === null ? (
          <button onClick={() => setCustom(customStart(Date.now()))} disabled={busy}>
            {PICK_A_TIME}
          </button>
        ) : (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              pickCustom();
            }}
          >
            <label>
              Date and time
              <input type="datetime-local" value={custom} onChange={(e) => setCustom(e.target.value)} autoFocus />
            </label>
            <button type="submit" disabled={busy}>
              Set time
            </button>
          </form>
        )}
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
