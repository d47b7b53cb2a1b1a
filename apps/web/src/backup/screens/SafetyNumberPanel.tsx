// The safety number panel of a direct chat's info: the numbers two people compare, grouped four to
// a row, and the verified mark.
import { useEffect, useState } from "react";
import type { SafetyEntry } from "../engine/safety";
import { SAFETY } from "../texts";
import { useBackup } from "./useBackup";

export function SafetyNumberPanel({ userId, name }: { userId: string; name: string }) {
  const { feature, state } = useBackup();
  const [entries, setEntries] = useState<SafetyEntry[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [verified, setVerified] = useState(false);
  const revision = state?.revision ?? 0;
  useEffect(() => {
    if (!feature) return;
    let live = true;
    setEntries(null);
    setFailed(false);
    Promise.all([feature.backup.safety.numbers(userId), feature.backup.safety.isVerified(userId)]).then(
      ([list, mark]) => {
        if (!live) return;
        setEntries(list);
        setVerified(mark);
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [feature, userId, revision]);
  if (!feature) return null;
  const toggle = async () => {
    await feature.backup.safety.setVerified(userId, !verified).catch(() => undefined);
    setVerified(await feature.backup.safety.isVerified(userId).catch(() => false));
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
        </>
      )}
    </section>
  );
}
