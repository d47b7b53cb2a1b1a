// The safety number panel of a direct chat's info: the numbers two people compare, grouped four to
// a row, and the verified mark.
import { useEffect, useState } from "react";
import type { SafetyView } from "../engine/safety";
import { SAFETY } from "../texts";
import { useBackup } from "./useBackup";

export function SafetyNumberPanel({ userId, name }: { userId: string; name: string }) {
  const { feature, state } = useBackup();
  const [view, setView] = useState<SafetyView | null>(null);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const revision = state?.revision ?? 0;
  useEffect(() => {
    if (!feature) return;
    let live = true;
    setView(null);
    setFailed(false);
    feature.backup.safety.view(userId).then(
      (shown) => live && setView(shown),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [feature, userId, revision, reload]);
  if (!feature) return null;
  const entries = view?.entries ?? null;
  const verified = view?.verified ?? false;
  const toggle = async () => {
    if (!view) return;
    setError(null);
    try {
      if (verified) await feature.backup.safety.setVerified(userId, false);
      // The mark binds to the numbers on screen; when they changed meanwhile, the new ones show.
      else if (!(await feature.backup.safety.markVerified(userId, view.value))) setError(SAFETY.changedMeanwhile(name));
    } catch {
      setError(SAFETY.markFailed);
    }
    setReload((n) => n + 1);
  };
  return (
    <section className="safety-number" aria-label={SAFETY.title}>
      <h3>
        {SAFETY.title} {verified && <span className="safety-verified">{SAFETY.verified}</span>}
      </h3>
      {failed ? (
        <p>{SAFETY.failed}</p>
      ) : entries === null ? (
        <p>{SAFETY.working}</p>
      ) : entries.length === 0 ? (
        <p>{SAFETY.noDevices(name)}</p>
      ) : (
        <>
          <p>{SAFETY.compare(name)}</p>
          {entries.map((e, i) => (
            <div key={i} className="safety-entry" aria-label={e.deviceName ? SAFETY.sectionFor(e.deviceName) : SAFETY.title}>
              {entries.length > 1 && <h4>{e.deviceName ?? "Device"}</h4>}
              <div className="safety-grid" data-number={e.number}>
                {e.number.split(" ").map((g, j) => (
                  <span key={j}>{g}</span>
                ))}
              </div>
            </div>
          ))}
          <button type="button" onClick={() => void toggle()}>
            {verified ? SAFETY.clear : SAFETY.mark}
          </button>
          {error && <p role="alert">{error}</p>}
        </>
      )}
    </section>
  );
}
