// The settings card "Message backup": the status line and extra lines, the PIN button, and the
// Advanced protection switch with what the service can read under each choice. It reloads on every
// change of the backup.
import { useEffect, useState } from "react";
import type { BackupStatus } from "../engine/status";
import { CARD, THREAT, cardButton, extraLines, protectionDetail, statusLine } from "../texts";
import type { Sheet } from "../prompts";
import { useFreshSignIn } from "../../settings/screens/Reauth";
import { errorText, useBackup } from "./useBackup";

export function BackupCard() {
  const { feature, state } = useBackup();
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const [switchNote, setSwitchNote] = useState<string | null>(null);
  const [fresh, reauthSheet] = useFreshSignIn();
  const revision = state?.revision ?? 0;
  useEffect(() => {
    if (!feature) return;
    let live = true;
    feature.backup.backupStatus().then(
      (s) => {
        if (!live) return;
        setStatus(s);
        setFailed(false);
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [feature, revision]);
  if (!feature) return null;

  const button = status ? cardButton(status) : null;
  const open = () => {
    if (!status || !button) return;
    const sheet: Sheet = button === "Enter recovery code" ? "code" : button === "Enter backup PIN" ? "recover" : button === "Change backup PIN" ? "change" : "set";
    feature.open(sheet);
  };
  const turnOff = async () => {
    setSwitchError(null);
    setSwitchNote(null);
    try {
      await fresh(() => feature.setAdvancedProtection(false));
      setSwitchNote(CARD.turnedOff);
    } catch (e) {
      setSwitchError(errorText(e, CARD.changeFailed));
    }
  };
  const toggle = (on: boolean) => {
    if (on) feature.open("protection");
    else void turnOff();
  };

  return (
    <section className="setting backup-card" aria-labelledby="backup-card-heading">
      <h2 id="backup-card-heading">{CARD.heading}</h2>
      <p className="backup-status">{failed ? CARD.failed : status ? statusLine(status) : CARD.loading}</p>
      {status && extraLines(status).map((line) => <p key={line} className="setting-hint">{line}</p>)}
      {button && (
        <button type="button" onClick={open}>
          {button}
        </button>
      )}
      {status && (
        <div className="backup-protection">
          <label className="switch-row">
            <input type="checkbox" checked={status.advancedProtection} onChange={(e) => toggle(e.target.checked)} />
            {CARD.protection}
          </label>
          <p className="setting-hint">{protectionDetail(status)}</p>
          <p className="setting-hint backup-threat">{status.advancedProtection ? THREAT.on : THREAT.off}</p>
          {reauthSheet}
          {switchError && <p className="backup-error" role="alert">{switchError}</p>}
          {switchNote && <p role="status">{switchNote}</p>}
        </div>
      )}
    </section>
  );
}
