// The settings list of the user's devices: which are approved, the code each shows, and the
// buttons to approve or remove them.
import { useState } from "react";
import { dueForApproval } from "../approvalRules";
import { APPROVAL, deviceTime } from "../texts";
import { errorText, useBackup } from "./useBackup";

export function DeviceList() {
  const { feature, state } = useBackup();
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const trust = state?.trust;
  if (!feature || !trust || !trust.hasKey) return null;
  const now = Date.now();
  const act = async (id: string, work: () => Promise<void>) => {
    setErrors((e) => ({ ...e, [id]: "" }));
    setBusy(id);
    try {
      await work();
    } catch (e) {
      setErrors((all) => ({ ...all, [id]: errorText(e, APPROVAL.failed) }));
    } finally {
      setBusy(null);
    }
  };
  return (
    <section className="setting device-list" aria-labelledby="device-list-heading">
      <h2 id="device-list-heading">{trust.automatic ? APPROVAL.listHeadingAutomatic : APPROVAL.listHeading}</h2>
      <p className="setting-hint">{trust.automatic ? APPROVAL.listTextAutomatic : APPROVAL.listText}</p>
      <ul>
        {trust.devices.map((d) => {
          const due = dueForApproval(trust, d, now);
          const second =
            trust.automatic && !due
              ? d.approved
                ? `Signed in ${deviceTime(d.created_at)}`
                : "Setting up"
              : `${d.approved ? "Approved" : "Waiting for approval"}. Code ${d.code}`;
          return (
            <li key={d.id} data-device-id={d.id} data-approved={d.approved ? "yes" : "no"}>
              <div>
                <strong>{d.name || "Device"}</strong>
                {d.current && <span className="device-current"> {APPROVAL.thisDevice}</span>}
                <p className="setting-hint">{second}</p>
              </div>
              <div className="backup-actions">
                {due && trust.canApprove && !d.current && (
                  <button type="button" className="primary" disabled={busy !== null} onClick={() => void act(d.id, () => feature.approveDevice(d.id))}>
                    {APPROVAL.approve}
                  </button>
                )}
                {!d.current && trust.approved && (
                  <button type="button" className="danger" disabled={busy !== null} onClick={() => void act(d.id, () => feature.removeDevice(d.id))}>
                    {APPROVAL.remove}
                  </button>
                )}
              </div>
              {errors[d.id] && <p className="backup-error" role="alert">{errors[d.id]}</p>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
