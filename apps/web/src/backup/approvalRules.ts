// Which device approval banner shows, if any, and when a device is due for approval: pure rules
// over the device trust summary and the clock.
import type { DeviceTrust, TrustedDevice } from "./engine/approval";

/** With approval by the service's copy, a new device gets this long to approve itself first. */
export const GRACE_MS = 120_000;
/** "New device signed in" is told for devices younger than this. */
export const SIGNED_IN_NOTICE_MS = 7 * 24 * 3600_000;
export const SEEN_DEVICES_KEPT = 50;

const created = (d: Pick<TrustedDevice, "created_at">) => {
  const t = Date.parse(d.created_at);
  return Number.isNaN(t) ? -Infinity : t;
};

/** Whether an unapproved device is offered for approval now. */
export function dueForApproval(trust: DeviceTrust, d: TrustedDevice, now: number): boolean {
  if (d.approved) return false;
  return !trust.automatic || now >= created(d) + GRACE_MS;
}

export type ApprovalBanner =
  | { kind: "approve-this" }
  | { kind: "new-device"; device: TrustedDevice; more: number }
  | { kind: "signed-in"; device: TrustedDevice }
  | null;

export function approvalBanner(trust: DeviceTrust | null, now: number, seen: readonly string[]): ApprovalBanner {
  if (!trust || !trust.hasKey) return null;
  const me = trust.devices.find((d) => d.current);
  if (!trust.approved && me && dueForApproval(trust, me, now)) return { kind: "approve-this" };
  if (trust.canApprove) {
    const waiting = trust.devices.filter((d) => !d.current && dueForApproval(trust, d, now));
    if (waiting.length > 0) return { kind: "new-device", device: waiting[0]!, more: waiting.length - 1 };
  }
  if (trust.automatic && me) {
    const fresh = trust.devices.find((d) => !d.current && d.approved && !seen.includes(d.id) && created(d) > created(me) && now - created(d) < SIGNED_IN_NOTICE_MS);
    if (fresh) return { kind: "signed-in", device: fresh };
  }
  return null;
}

/** When the screens must look again: the end of the earliest grace period still running (+50 ms). */
export function nextGraceEnd(trust: DeviceTrust | null, now: number): number | null {
  if (!trust?.automatic) return null;
  const ends = trust.devices.filter((d) => !d.approved).map((d) => created(d) + GRACE_MS).filter((t) => t > now);
  return ends.length ? Math.min(...ends) + 50 : null;
}
