// The current backup version: finding its key (in the ring, from the account copy, from the
// user's other devices), creating the first version or replacing one whose key nobody can
// provide, and handing the ring between the user's own devices (request, keys, acknowledgement,
// offers).
import { Requirement, type BatchScope, type DeviceRecord, type IncomingPayload } from "../../crypto/engine";
import type { BackupContext, EscrowChoice } from "./context";
import { randomBytes } from "./primitives";
import { keyCheckOf, KeySource, type KeyRing } from "./ring";
import { statusOf } from "./transport";

export const ASK_GAP_MS = 60_000;
export const OFFER_GAP_MS = 6 * 3600_000;
export const HOLDER_SEEN_MS = 72 * 3600_000;
export const ASKED_SEEN_MS = 10 * 60_000;

/** The user's own devices as this device's trust sees them. */
export interface OwnView {
  approved: boolean;
  devices: DeviceRecord[];
  /** Trusted own devices other than this one. */
  others: DeviceRecord[];
}

/** What the escrow part offers the version logic (wired by the facade). */
export interface VersionHooks {
  /** Releases the account copy, or nothing; never raises. */
  release(force: boolean): Promise<Record<string, string> | null>;
  /** Applies an escrow choice that came with a hand-over. */
  takeChoice(choice: unknown): Promise<void>;
  choice(): Promise<EscrowChoice | undefined>;
  /** Keys arrived: restore, back up, tell the screens (see `keysArrived`). */
  keysArrived(afterBatch: boolean): Promise<void>;
  /** Versions this device must never take keys for (older than its start-over). */
  refused(): Promise<Set<string>>;
}

export class Versions {
  private making: Promise<string | null> | null = null;

  constructor(
    private readonly ctx: BackupContext,
    private readonly ring: KeyRing,
    private readonly hooks: VersionHooks,
  ) {
    const m = ctx.manager;
    m.handlePayload("backup_key_request", Requirement.OwnTrustedDevice, (incoming, batch) => this.onRequest(incoming, batch));
    m.handlePayload("backup_keys", Requirement.OwnTrustedDevice, (incoming, batch) => this.onKeys(incoming, batch));
    m.handlePayload("backup_keys_ack", Requirement.OwnTrustedDevice, (incoming) => this.onAck(incoming));
  }

  /** The user's own devices, trust evaluated with force. */
  async ownView(): Promise<OwnView> {
    const ctx = this.ctx;
    const trust = await ctx.manager.trustOf(ctx.userId, true);
    const devices = await ctx.manager.devicesOf(ctx.userId);
    return {
      approved: trust.trusted[ctx.deviceId] === true,
      devices,
      others: devices.filter((d) => d.id !== ctx.deviceId && trust.trusted[d.id] === true),
    };
  }

  /**
   * Makes sure of a current version whose key this device holds, and answers it, or null when
   * there is none this device can use yet. One run at a time.
   */
  current(): Promise<string | null> {
    this.making ??= this.findOrMake().finally(() => {
      this.making = null;
    });
    return this.making;
  }

  private async findOrMake(): Promise<string | null> {
    const ctx = this.ctx;
    await this.ring.refreshChecks();
    const current = ctx.currentVersion;
    if (await this.ring.holds(current)) {
      ctx.needBackupKey = false;
      return current;
    }
    if (current !== null) {
      const released = await this.hooks.release(false);
      if (released && (await this.addKeys(released, KeySource.Service)).includes(current)) {
        await this.hooks.keysArrived(false);
        return current;
      }
    }
    const view = await this.ownView();
    if (current !== null) {
      const escrow = await ctx.transport.escrowStatus().catch(() => null);
      if (escrow?.versions?.includes(current) || (await this.possibleHolders(current, view.others)).length > 0) {
        ctx.needBackupKey = true;
        if (view.others.length > 0) await this.askForKey(view.others, false);
        return null;
      }
    }
    if (!view.approved) {
      ctx.needBackupKey = current !== null;
      if (current !== null && view.others.length > 0) await this.askForKey(view.others, false);
      return null;
    }
    return this.make(current, view.others);
  }

  /** Creates a version replacing `replaces` (or the first one); null when another device won. */
  async make(replaces: string | null, others: DeviceRecord[], holdsCurrent = false): Promise<string | null> {
    const ctx = this.ctx;
    const key = randomBytes(32);
    const id = crypto.randomUUID();
    const check = await keyCheckOf(key);
    // The key is kept before the service hears of it, so a version the service lists is never
    // one whose key this device lost in a crash.
    await ctx.locked(() => this.ring.put(id, key));
    try {
      await ctx.transport.newKeyBackup({ id, check, replaces, can_take_account_key: true, ...(holdsCurrent ? { holds_current: true as const } : {}) });
    } catch (error) {
      await ctx.locked(() => this.ring.remove(id));
      if (statusOf(error) !== 409) throw error;
      await this.ring.refreshChecks();
      ctx.needBackupKey = true;
      if (others.length > 0) await this.askForKey(others, true);
      return null;
    }
    ctx.checks.set(id, check);
    ctx.currentVersion = id;
    ctx.needBackupKey = false;
    await this.sendRing(others);
    return id;
  }

  /** Refreshes the checks when keys name unknown versions, then adds them under the lock. */
  async addKeys(keys: Record<string, unknown>, source: KeySource): Promise<string[]> {
    const refused = await this.hooks.refused();
    const wanted = Object.fromEntries(Object.entries(keys ?? {}).filter(([v]) => !refused.has(v)));
    if (this.ring.unknownVersions(wanted)) await this.ring.refreshChecks().catch(() => undefined);
    return this.ctx.locked(() => this.ring.addKeys(wanted, source));
  }

  // ---- Holders, requests and offers ----

  /** Own devices that may hold the version's key (seen lately, not known to lack it). */
  async possibleHolders(version: string, others: DeviceRecord[]): Promise<DeviceRecord[]> {
    const ctx = this.ctx;
    const lacking = (await ctx.versionMap<string[]>("backup-lacking", version)) ?? [];
    const asked = (await ctx.versionMap<Record<string, number>>("backup-asked", version)) ?? {};
    const now = ctx.now();
    return others.filter((d) => {
      if (lacking.includes(d.id)) return false;
      const seen = Date.parse(d.last_seen_at ?? "");
      if (Number.isNaN(seen)) return true;
      const askedAt = asked[d.id];
      if (askedAt !== undefined && seen > askedAt + ASKED_SEEN_MS) return false;
      return now - seen <= HOLDER_SEEN_MS;
    });
  }

  /** Asks own devices for the ring; at most once a minute unless forced. */
  async askForKey(devices: DeviceRecord[], force: boolean): Promise<void> {
    const ctx = this.ctx;
    if (devices.length === 0) return;
    if (!force && ctx.now() - ctx.lastBackupAsk < ASK_GAP_MS) return;
    ctx.lastBackupAsk = ctx.now();
    const reached = await ctx.manager.olmSend(devices.map((device) => ({ device, body: { type: "backup_key_request" } })));
    const version = ctx.currentVersion;
    if (version === null) return;
    await ctx.locked(async () => {
      const asked = (await ctx.versionMap<Record<string, number>>("backup-asked", version)) ?? {};
      for (const id of reached) asked[id] ??= ctx.now();
      await ctx.setVersionMap("backup-asked", version, asked);
    });
  }

  /** Asks the trusted own devices again when this device still waits for the key. */
  async askAgain(): Promise<void> {
    if (!this.ctx.needBackupKey) return;
    await this.askForKey((await this.ownView()).others, true);
  }

  /** The payload that hands the whole ring (and the escrow choice) to an own device. */
  async ringPayload(): Promise<{ type: string; keys: Record<string, string>; choice?: EscrowChoice }> {
    const body: { type: string; keys: Record<string, string>; choice?: EscrowChoice } = { type: "backup_keys", keys: await this.ring.entries() };
    const choice = await this.hooks.choice();
    if (choice) body.choice = choice;
    return body;
  }

  /** Sends the ring to devices and records them as offered. */
  async sendRing(devices: DeviceRecord[]): Promise<number> {
    const ctx = this.ctx;
    if (devices.length === 0) return 0;
    const body = await this.ringPayload();
    const reached = await ctx.manager.olmSend(devices.map((device) => ({ device, body }))).catch(() => new Set<string>());
    const version = ctx.currentVersion;
    if (version !== null && reached.size > 0) {
      await ctx.locked(async () => {
        const offered = (await ctx.versionMap<Record<string, number>>("backup-offered", version)) ?? {};
        for (const id of reached) offered[id] = ctx.now();
        await ctx.setVersionMap("backup-offered", version, offered);
      });
    }
    return reached.size;
  }

  /** Offers the current key to trusted own devices that do not hold it and were not offered lately. */
  async offer(): Promise<number> {
    const ctx = this.ctx;
    const version = ctx.currentVersion;
    if (version !== null && !(await this.ring.holds(version))) return 0;
    await this.ring.refreshChecks();
    const current = ctx.currentVersion;
    if (current === null || !(await this.ring.holds(current))) return 0;
    const view = await this.ownView();
    if (!view.approved || view.others.length === 0) return 0;
    const holders = (await ctx.versionMap<string[]>("backup-holders", current)) ?? [];
    const offered = (await ctx.versionMap<Record<string, number>>("backup-offered", current)) ?? {};
    const due = view.others.filter((d) => !holders.includes(d.id) && !(ctx.now() - (offered[d.id] ?? -Infinity) < OFFER_GAP_MS));
    return this.sendRing(due);
  }

  // ---- Payload handlers ----

  private async onRequest(incoming: IncomingPayload, batch: BatchScope): Promise<void> {
    if (await this.ring.isEmpty()) return;
    batch.reply([{ device: incoming.sender, body: await this.ringPayload() }]);
  }

  private async onKeys({ payload, sender }: IncomingPayload, batch: BatchScope): Promise<void> {
    const ctx = this.ctx;
    if (payload.choice !== undefined) await this.hooks.takeChoice(payload.choice);
    const keys = payload.keys && typeof payload.keys === "object" ? (payload.keys as Record<string, unknown>) : {};
    await this.addKeys(keys, KeySource.Own);
    const ring = await this.ring.entries();
    const held = Object.entries(keys).filter(([v, k]) => typeof k === "string" && ring[v] === k).map(([v]) => v);
    await ctx.locked(async () => {
      for (const version of held) await this.addHolder(version, sender.id);
      const current = ctx.currentVersion;
      if (current !== null && !(current in keys)) {
        const lacking = (await ctx.versionMap<string[]>("backup-lacking", current)) ?? [];
        if (!lacking.includes(sender.id)) await ctx.setVersionMap("backup-lacking", current, [...lacking, sender.id]);
      }
    });
    if (held.length > 0) batch.reply([{ device: sender, body: { type: "backup_keys_ack", versions: held } }]);
    batch.afterBatch(() => this.hooks.keysArrived(true));
  }

  private async onAck({ payload, sender }: IncomingPayload): Promise<void> {
    const versions = Array.isArray(payload.versions) ? payload.versions.filter((v): v is string => typeof v === "string") : [];
    await this.ctx.locked(async () => {
      for (const version of versions) await this.addHolder(version, sender.id);
    });
  }

  /** Under the lock: notes a device as holding a version's key. */
  private async addHolder(version: string, deviceId: string): Promise<void> {
    const stored = await this.ctx.store.get<Record<string, string[]>>("backup-holders");
    const map = stored && typeof stored === "object" ? stored : {};
    const list = Array.isArray(map[version]) ? map[version]! : [];
    if (list.includes(deviceId)) return;
    await this.ctx.store.set("backup-holders", { ...map, [version]: [...list, deviceId] });
  }
}

