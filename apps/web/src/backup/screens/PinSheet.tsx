// The PIN sheet: setting, resetting or changing the backup PIN (or passphrase), and restoring the
// messages with it. In the PIN field only digits go in; switching kinds clears both fields.
import { useState } from "react";
import { PinKind, normalisePin, PIN_MAX, PASSPHRASE_MAX } from "../engine/pinRules";
import type { RestoreReason } from "../prompts";
import { PIN_KINDS, PIN_SHEET, pinRecoverError, recoverIntro, triesLeftText, type DeviceWord } from "../texts";
import type { BackupFeature } from "../feature";
import { Sheet, SheetError } from "./Sheet";
import { errorText } from "./useBackup";

export type PinMode = "set" | "reset" | "change" | "recover";

export function PinSheet(props: { feature: BackupFeature; mode: PinMode; prompted: boolean; reason: RestoreReason | null; word: DeviceWord; onDone: (notice: string | null) => void; onCancel: () => void; onUseCode: () => void }) {
  const { feature, mode, prompted, reason, word, onDone, onCancel, onUseCode } = props;
  const [kind, setKind] = useState<PinKind>(PinKind.Pin);
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const texts = PIN_KINDS[kind];
  const recover = mode === "recover";
  const intro = recover ? recoverIntro(reason, word) : `${PIN_SHEET.intro[mode]} ${texts.rule}`;
  const clean = (v: string) => (kind === PinKind.Pin ? v.replace(/[^0-9]/g, "") : v);
  const switchKind = () => {
    setKind(kind === PinKind.Pin ? PinKind.Passphrase : PinKind.Pin);
    setFirst("");
    setSecond("");
    setError(null);
  };

  const submit = async () => {
    setError(null);
    setHint(null);
    if (recover) {
      setBusy(true);
      try {
        const result = await feature.recoverWithPin(first);
        if (result.ok) return onDone(PIN_SHEET.restored);
        setError(pinRecoverError(result.reason, result.lockedUntil));
        if (result.reason === "wrong_pin") setHint(triesLeftText(result.attemptsLeft));
      } catch (e) {
        setError(errorText(e, PIN_SHEET.unreachable));
      } finally {
        setBusy(false);
      }
      return;
    }
    if (normalisePin(first, kind) === null) return setError(texts.rule);
    if (first !== second) return setError(texts.mismatch);
    setBusy(true);
    try {
      await feature.setPin(first, kind);
      onDone(`Your ${texts.what} is ${mode === "change" ? "changed" : "set"}.`);
    } catch (e) {
      setError(errorText(e, PIN_SHEET.unreachable));
    } finally {
      setBusy(false);
    }
  };

  const max = kind === PinKind.Pin ? PIN_MAX : PASSPHRASE_MAX;
  return (
    <Sheet title={PIN_SHEET.titles[mode]} onClose={onCancel}>
      <p>{intro}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          {texts.label}
          <input
            type="password"
            inputMode={kind === PinKind.Pin ? "numeric" : "text"}
            autoComplete="off"
            maxLength={max}
            value={first}
            onChange={(e) => setFirst(clean(e.target.value))}
            autoFocus
          />
        </label>
        {!recover && (
          <label>
            {PIN_SHEET.again}
            <input type="password" inputMode={kind === PinKind.Pin ? "numeric" : "text"} autoComplete="off" maxLength={max} value={second} onChange={(e) => setSecond(clean(e.target.value))} />
          </label>
        )}
        <SheetError text={error} />
        {hint && <p className="backup-hint">{hint}</p>}
        <div className="backup-actions">
          <button type="submit" className="primary" disabled={busy || !first}>
            {recover ? (busy ? PIN_SHEET.restoring : PIN_SHEET.restore) : busy ? PIN_SHEET.saving : PIN_SHEET.save}
          </button>
          {!recover && (
            <button type="button" className="link" onClick={switchKind}>
              {texts.other}
            </button>
          )}
          {recover && (
            <button type="button" className="link" onClick={onUseCode}>
              {PIN_SHEET.useCode}
            </button>
          )}
          <button type="button" onClick={onCancel} disabled={busy}>
            {prompted ? PIN_SHEET.notNow : PIN_SHEET.cancel}
          </button>
        </div>
      </form>
    </Sheet>
  );
}
