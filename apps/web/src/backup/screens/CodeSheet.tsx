// The recovery code sheet: the one-time code that support gives after checking who the user is.
import { useState } from "react";
import type { BackupFeature } from "../feature";
import { CODE_SHEET, codeError, PIN_SHEET } from "../texts";
import { Sheet, SheetError } from "./Sheet";
import { errorText } from "./useBackup";

export function CodeSheet({ feature, prompted, onDone, onCancel }: { feature: BackupFeature; prompted: boolean; onDone: () => void; onCancel: () => void }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setError(null);
    setBusy(true);
    try {
      const result = await feature.recoverWithCode(code);
      if (result.ok) return onDone();
      setError(codeError(result.reason, result.lockedUntil));
    } catch (e) {
      setError(errorText(e, PIN_SHEET.unreachable));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Sheet title={CODE_SHEET.title} onClose={onCancel}>
      <p>{CODE_SHEET.intro}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          {CODE_SHEET.label}
          <input autoComplete="off" spellCheck={false} placeholder={CODE_SHEET.placeholder} maxLength={40} value={code} onChange={(e) => setCode(e.target.value)} autoFocus />
        </label>
        <SheetError text={error} />
        <div className="backup-actions">
          <button type="submit" className="primary" disabled={busy || !code.trim()}>
            {busy ? PIN_SHEET.restoring : PIN_SHEET.restore}
          </button>
          <button type="button" onClick={onCancel} disabled={busy}>
            {prompted ? PIN_SHEET.notNow : PIN_SHEET.cancel}
          </button>
        </div>
      </form>
    </Sheet>
  );
}
