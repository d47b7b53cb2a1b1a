// "Turn on advanced protection?": what turning it on changes, what the service can read under
// each choice, and the PIN that protects the new key.
import { useState } from "react";
import type { BackupFeature } from "../feature";
import { normalisePin, PinKind, PIN_MAX } from "../engine/pinRules";
import { CARD, PIN_KINDS, PIN_SHEET, PROTECTION_SHEET, THREAT } from "../texts";
import { Sheet, SheetError } from "./Sheet";
import { errorText } from "./useBackup";

export function ProtectionSheet({ feature, pinSet, onDone, onCancel }: { feature: BackupFeature; pinSet: boolean; onDone: (notice: string) => void; onCancel: () => void }) {
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setError(null);
    if (!pinSet) {
      if (normalisePin(first, PinKind.Pin) === null && normalisePin(first, PinKind.Passphrase) === null) return setError(PIN_KINDS.pin.rule);
      if (first !== second) return setError(PIN_KINDS.pin.mismatch);
    }
    setBusy(true);
    try {
      await feature.setAdvancedProtection(true, first);
      onDone(PROTECTION_SHEET.done);
    } catch (e) {
      setError(errorText(e, CARD.changeFailed));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Sheet title={PROTECTION_SHEET.title} onClose={onCancel}>
      <p>{PROTECTION_SHEET.intro}</p>
      <p className="backup-threat">{THREAT.off}</p>
      <p className="backup-threat">{THREAT.on}</p>
      <p>{pinSet ? PROTECTION_SHEET.withPin : `${PROTECTION_SHEET.withoutPin} ${PIN_KINDS.pin.rule}`}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          {PIN_KINDS.pin.label}
          <input type="password" autoComplete="off" maxLength={pinSet ? 128 : PIN_MAX} value={first} onChange={(e) => setFirst(e.target.value)} autoFocus />
        </label>
        {!pinSet && (
          <label>
            {PIN_SHEET.again}
            <input type="password" autoComplete="off" maxLength={PIN_MAX} value={second} onChange={(e) => setSecond(e.target.value)} />
          </label>
        )}
        <SheetError text={error} />
        <div className="backup-actions">
          <button type="submit" className="primary" disabled={busy || !first}>
            {busy ? PROTECTION_SHEET.turningOn : PROTECTION_SHEET.turnOn}
          </button>
          <button type="button" onClick={onCancel} disabled={busy}>
            {PIN_SHEET.cancel}
          </button>
        </div>
      </form>
    </Sheet>
  );
}
