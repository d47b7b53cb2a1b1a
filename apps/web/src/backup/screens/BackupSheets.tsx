// Where the backup's sheets and its one-line notices appear, over any signed-in screen: the sheet
// the feature has open (by itself or because the user asked), and the last notice.
import { useEffect, useState } from "react";
import { restoreReason, type RestoreReason } from "../prompts";
import { CodeSheet } from "./CodeSheet";
import { PinSheet, type PinMode } from "./PinSheet";
import { ProtectionSheet } from "./ProtectionSheet";
import { useBackup } from "./useBackup";

export function BackupSheets() {
  const { feature, state, word } = useBackup();
  const [reason, setReason] = useState<RestoreReason | null>(null);
  const [pinSet, setPinSet] = useState(false);
  const sheet = state?.sheet ?? null;
  useEffect(() => {
    if (!feature || !sheet) return;
    let live = true;
    feature.backup.backupStatus().then(
      (s) => {
        if (!live) return;
        setReason(restoreReason(s));
        setPinSet(s.pin);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [feature, sheet]);
  useEffect(() => {
    if (!feature || !state?.notice) return;
    const t = setTimeout(() => feature.clearNotice(), 8000);
    return () => clearTimeout(t);
  }, [feature, state?.notice]);
  if (!feature || !state) return null;
  const done = (notice: string | null) => {
    void feature.close(true);
    if (notice) feature.showNotice(notice);
  };
  const cancel = () => void feature.close(false);
  return (
    <>
      {state.notice && (
        <p className="backup-notice" role="status">
          {state.notice}
        </p>
      )}
      {sheet && sheet !== "code" && sheet !== "protection" && (
        <PinSheet
          key={sheet}
          feature={feature}
          mode={sheet as PinMode}
          prompted={state.prompted}
          reason={reason}
          word={word}
          onDone={done}
          onCancel={cancel}
          onUseCode={() => feature.open("code")}
        />
      )}
      {sheet === "code" && (
        <CodeSheet
          feature={feature}
          prompted={state.prompted}
          onCancel={cancel}
          onDone={() => {
            feature.showNotice("Your messages are restored.");
            feature.open("reset", true);
          }}
        />
      )}
      {sheet === "protection" && <ProtectionSheet feature={feature} pinSet={pinSet} onDone={done} onCancel={cancel} />}
    </>
  );
}
