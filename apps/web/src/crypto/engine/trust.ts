// Which devices a user has and which of them that user vouches for, and the notices shown when a
// member has a device they have not approved or their signing key changed.
import { DEVICE_STATEMENT } from "../labels";
import { verifySignature } from "../module";
import type { EngineContext } from "./context";
import type { DeviceRecord, SigningState, Trust, TrustNotice, TrustNoticeKind } from "./types";

/** The label that starts every device statement; the same in every client. */
export const DEVICE_STATEMENT_LABEL = DEVICE_STATEMENT;

export const MAX_TRUST_NOTICES = 100;

/** The text a user's signing key signs to approve one device. */
export function deviceStatement(device: Pick<DeviceRecord, "user_id" | "id" | "ed25519" | "curve25519">): string {
  return [DEVICE_STATEMENT_LABEL, device.user_id, device.id, device.ed25519, device.curve25519].join("\n");
}

/** Trust with the device list it was evaluated over. */
export interface TrustView extends Trust {
  devices: DeviceRecord[];
}

export class TrustBook {
  private notices: TrustNotice[] | null = null;
  // Notices change from several paths at once (sends, rechecks, dismissals); edits run one after
  // another so that none is lost.
  private edits: Promise<unknown> = Promise.resolve();

  constructor(private readonly ctx: EngineContext) {}

  devicesOf(userId: string, force = false): Promise<DeviceRecord[]> {
    return this.ctx.devices.get(userId, force);
  }

  signingOf(userId: string, force = false): Promise<SigningState> {
    return this.ctx.signing.get(userId, force);
  }

  /** Fetches signing states and device lists of every member in parallel; failures are ignored. */
  async warm(userIds: readonly string[]): Promise<void> {
    await Promise.allSettled(userIds.flatMap((user) => [this.devicesOf(user), this.signingOf(user)]));
  }

  forgetDevices(userId?: string): void {
    this.ctx.devices.forget(userId);
    this.ctx.signing.forget(userId);
    if (userId === undefined) this.ctx.mergedInto.clear();
    else this.ctx.mergedInto.delete(userId);
  }

  revalidateDevices(): void {
    this.ctx.devices.revalidate();
    this.ctx.signing.revalidate();
  }

  /** Finds a device in a user's list, reloading the list once when it is not there. */
  async findDevice(userId: string, deviceId: string): Promise<DeviceRecord | undefined> {
    const listed = (await this.devicesOf(userId).catch(() => [])).find((d) => d.id === deviceId);
    if (listed) return listed;
    return (await this.devicesOf(userId, true)).find((d) => d.id === deviceId);
  }

  async trustOf(userId: string, force = false): Promise<Trust> {
    const { key, trusted } = await this.evaluate(userId, force);
    return { key, trusted };
  }

  /** Trust of a user's devices from the signing state, with the pin and notice rules. */
  async evaluate(userId: string, force = false): Promise<TrustView> {
    const ctx = this.ctx;
    const [signing, devices, pin] = await Promise.all([
      this.signingOf(userId, force),
      this.devicesOf(userId, force),
      ctx.store.get<string>("ssk-pin:" + userId),
    ]);
    const trusted: Record<string, boolean> = {};
    const key = typeof signing.key === "string" && signing.key ? signing.key : null;
    if (key === null) {
      if (pin === undefined) {
        for (const d of devices) trusted[d.id] = true;
        return { key: null, trusted, devices };
      }
      // A signing key that was seen once and is gone now is treated as a change of identity:
      // nothing of that user is trusted until a key is back.
      await this.raise("key_changed", userId, "removed");
      for (const d of devices) trusted[d.id] = false;
      return { key: null, trusted, devices };
    }
    if (key !== pin) {
      await ctx.store.set("ssk-pin:" + userId, key);
      if (pin !== undefined) {
        await ctx.store.delete("verified:" + userId);
        await this.raise("key_changed", userId, key);
        if (userId === ctx.userId) await ctx.hooks.ownSigningKeyChanged?.(key);
      }
    }
    for (const d of devices) {
      const signature = signing.signatures?.[d.id];
      let ok = false;
      if (typeof signature === "string") {
        try {
          ok = verifySignature(key, deviceStatement(d), signature);
        } catch {
          ok = false;
        }
      }
      trusted[d.id] = ok;
    }
    return { key, trusted, devices };
  }

  // ---- Notices ----

  async trustNotices(): Promise<TrustNotice[]> {
    return [...(await this.loadNotices())];
  }

  /** Raises a notice unless it was raised before (even if it was dismissed since). */
  raise(kind: TrustNoticeKind, userId: string, third: string, deviceName?: string): Promise<void> {
    const ctx = this.ctx;
    return this.edit(async () => {
      const id = [kind, userId, third].join(":");
      if ((await ctx.store.get("noticed:" + id)) !== undefined) return;
      const at = ctx.now();
      await ctx.store.set("noticed:" + id, at);
      const notice: TrustNotice = { kind, userId, id, at };
      if (kind === "unapproved_device") {
        notice.deviceId = third;
        if (deviceName !== undefined) notice.deviceName = deviceName;
      }
      await this.saveNotices([...(await this.loadNotices()), notice].slice(-MAX_TRUST_NOTICES));
      ctx.hooks.onTrustNotice?.(notice);
    });
  }

  /** Drops a user's unapproved-device notices whose device is gone or now trusted. */
  settle(userId: string, view: TrustView): Promise<void> {
    const listed = new Set(view.devices.map((d) => d.id));
    return this.drop((n) => n.kind === "unapproved_device" && n.userId === userId && (!listed.has(n.deviceId ?? "") || view.trusted[n.deviceId ?? ""] === true));
  }

  /** Removes a notice from the list; its mark stays, so the same notice is never raised again. */
  dismiss(id: string): Promise<void> {
    return this.drop((n) => n.id === id);
  }

  private drop(test: (notice: TrustNotice) => boolean): Promise<void> {
    return this.edit(async () => {
      const list = await this.loadNotices();
      const kept = list.filter((n) => !test(n));
      if (kept.length === list.length) return;
      await this.saveNotices(kept);
      this.ctx.hooks.onTrustNoticesChanged?.([...kept]);
    });
  }

  private edit(work: () => Promise<void>): Promise<void> {
    const run = this.edits.then(work, work);
    this.edits = run.catch(() => undefined);
    return run;
  }

  /**
   * Settles a member's device notices with freshly loaded trust. Notices are not key state: their
   * edits are ordered among themselves, so this runs with the lock free and may wait on the
   * service without holding anyone up.
   */
  async recheck(userId: string): Promise<void> {
    if (userId === this.ctx.userId) return;
    const list = await this.loadNotices();
    if (!list.some((n) => n.kind === "unapproved_device" && n.userId === userId)) return;
    await this.settle(userId, await this.evaluate(userId, true));
  }

  async recheckAll(): Promise<void> {
    const users = new Set((await this.loadNotices()).filter((n) => n.kind === "unapproved_device").map((n) => n.userId));
    for (const user of users) await this.recheck(user).catch(() => undefined);
  }

  private async loadNotices(): Promise<TrustNotice[]> {
    if (this.notices === null) {
      const stored = await this.ctx.store.get<TrustNotice[]>("trust-notices");
      this.notices = Array.isArray(stored) ? stored : [];
    }
    return this.notices;
  }

  private async saveNotices(list: TrustNotice[]): Promise<void> {
    this.notices = list;
    await this.ctx.store.set("trust-notices", list);
  }
}
