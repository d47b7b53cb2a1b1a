// The device approval banner (a panel at the bottom right on wide windows, a bar on narrow ones):
// this device waiting for approval with the instructions (on narrow windows behind "Show how"),
// another device waiting for this one's approval, or a new device that signed in. Errors show
// under the control that ran.
import { useEffect, useState } from "react";
import { Link } from "react-router";
import { approvalBanner, nextGraceEnd, SEEN_DEVICES_KEPT } from "../approvalRules";
import { APPROVAL, deviceLabel, deviceTime } from "../texts";
import { useFreshSignIn } from "../../settings/screens/Reauth";
import { Sheet } from "./Sheet";
import { errorText, useBackup } from "./useBackup";

const SEEN_KEY = "tovel.seen-devices";

function readSeen(): string[] {
  try {
    const list = JSON.parse(localStorage.getItem(SEEN_KEY) ?? "[]") as unknown;
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function ApprovalBanner({ narrow = false }: { narrow?: boolean }) {
  const { feature, state } = useBackup();
  const [showing, setShowing] = useState(false);
  const [now, setNow] = useState(Date.now());
  const [seen, setSeen] = useState(readSeen);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const trust = state?.trust ?? null;
  useEffect(() => {
    const next = nextGraceEnd(trust, now);
    if (next === null) return;
    const t = setTimeout(() => setNow(Date.now()), Math.max(0, next - Date.now()));
    return () => clearTimeout(t);
  }, [trust, now]);
  const banner = approvalBanner(trust, now, seen);
  if (!feature || !banner) return null;

  const act = async (work: () => Promise<void>) => {
    setError(null);
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(errorText(e, APPROVAL.failed));
    } finally {
      setBusy(false);
    }
  };
  const acknowledge = (id: string) => {
    const next = [...seen.filter((x) => x !== id), id].slice(-SEEN_DEVICES_KEPT);
    try {
      localStorage.setItem(SEEN_KEY, JSON.stringify(next));
    } catch {
      // Not kept; the banner still goes for this run.
    }
    setSeen(next);
  };

  if (banner.kind === "approve-this") {
    const instructions = <ApprovalInstructions code={trust!.code} otherApproved={trust!.devices.some((d) => !d.current && d.approved)} />;
    if (narrow) {
      return (
        <aside className="approval-banner" aria-label={APPROVAL.approveThis}>
          <div className="backup-actions">
            <strong>{APPROVAL.approveThis}</strong>
            <button type="button" onClick={() => setShowing(true)}>
              {APPROVAL.showHow}
            </button>
          </div>
          {showing && (
            <Sheet title={APPROVAL.howTitle} onClose={() => setShowing(false)}>
              {instructions}
              <div className="backup-actions">
                <button type="button" onClick={() => setShowing(false)}>
                  Close
                </button>
              </div>
            </Sheet>
          )}
        </aside>
      );
    }
    return (
      <aside className="approval-banner" aria-label={APPROVAL.approveThis}>
        <h2>{APPROVAL.approveThis}</h2>
        {instructions}
      </aside>
    );
  }
  if (banner.kind === "new-device") {
    const d = banner.device;
    return (
      <aside className="approval-banner" aria-label={APPROVAL.newDevice}>
        <h2>{APPROVAL.newDevice}</h2>
        <p>{APPROVAL.newDeviceText(deviceLabel(d), deviceTime(d.created_at), d.code)}</p>
        <p>{APPROVAL.untilApproved}</p>
        {banner.more > 0 && <p>{APPROVAL.more(banner.more)}</p>}
        <div className="backup-actions">
          <button type="button" className="primary" disabled={busy} onClick={() => void act(() => feature.approveDevice(d.id))}>
            {APPROVAL.approve}
          </button>
          <button type="button" className="danger" disabled={busy} onClick={() => void act(() => feature.removeDevice(d.id))}>
            {APPROVAL.notMe}
          </button>
        </div>
        {error && <p className="backup-error" role="alert">{error}</p>}
      </aside>
    );
  }
  const d = banner.device;
  return (
    <aside className="approval-banner" aria-label={APPROVAL.signedIn}>
      <h2>{APPROVAL.signedIn}</h2>
      <p>{APPROVAL.signedInText(deviceLabel(d), deviceTime(d.created_at))}</p>
      <div className="backup-actions">
        <button type="button" onClick={() => acknowledge(d.id)}>
          {APPROVAL.wasMe}
        </button>
        <button type="button" className="danger" disabled={busy} onClick={() => void act(() => feature.removeDevice(d.id))}>
          {APPROVAL.remove}
        </button>
      </div>
      {error && <p className="backup-error" role="alert">{error}</p>}
    </aside>
  );
}

/** How to get this device approved, the way to restore, and starting over when nothing else is left. */
export function ApprovalInstructions({ code, otherApproved }: { code: string; otherApproved: boolean }) {
  const { feature, state } = useBackup();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [fresh, reauthSheet] = useFreshSignIn();
  if (!feature) return null;
  const startOver = async () => {
    setError(null);
    setBusy(true);
    try {
      await fresh(() => feature.startOver());
      setConfirming(false);
    } catch (e) {
      setError(errorText(e, APPROVAL.failed));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="approval-instructions">
      <p>{APPROVAL.instructions(code)}</p>
      {state?.reason === "locked" ? (
        <p>
          {APPROVAL.restoreHint}{" "}
          <button type="button" className="link" onClick={() => feature.open("recover")}>
            Restore
          </button>
        </p>
      ) : (
        <p>
          {APPROVAL.restoreHintIn} <Link to="/you">Settings</Link>.
        </p>
      )}
      {!otherApproved && !confirming && (
        <button type="button" onClick={() => setConfirming(true)}>
          {APPROVAL.noOther}
        </button>
      )}
      {confirming && (
        <div className="approval-start-over">
          <p>{APPROVAL.startOverText}</p>
          <div className="backup-actions">
            <button type="button" className="danger" disabled={busy} onClick={() => void startOver()}>
              {APPROVAL.startOver}
            </button>
            <button type="button" disabled={busy} onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
          {reauthSheet}
        </div>
      )}
      {error && <p className="backup-error" role="alert">{error}</p>}
    </div>
  );
}
