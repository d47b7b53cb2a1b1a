// The key backup of one signed-in user: a thin facade over its parts (the ring, versions and
// hand-over, upload, restore, device approval, the escrow copies, the PIN, advanced protection,
// safety numbers and the status), wired into the crypto manager through its hooks. The feature
// (backup/feature.ts) drives it; screens call it through the feature.
import type { DeviceRecord } from "../../crypto/engine";
import { Approval, type DeviceTrust } from "./approval";
import { BackupContext, type BackupOptions } from "./context";
import { Copies } from "./copies";
import { PinEscrow, type RecoveryResult } from "./pin";
import type { PinKind } from "./pinRules";
import { Protection } from "./protection";
import { Restore } from "./restore";
import { KeyRing, KeySource } from "./ring";
import { Safety } from "./safety";
import { Status, type BackupStatus, type SignOutAnswer, type WaitAnswer } from "./status";
import { Upload } from "./upload";
import { Versions } from "./versions";

/** Versions this device must not take keys for: those that existed when it started over. */
const REFUSED = "backup-refused";

export class KeyBackup {
  readonly ctx: BackupContext;
  readonly ring: KeyRing;
  readonly versions: Versions;
  readonly upload: Upload;
  readonly restore: Restore;
  readonly approval: Approval;
  readonly copies: Copies;
  readonly pin: PinEscrow;
  readonly protection: Protection;
  readonly status: Status;
  readonly safety: Safety;

  constructor(options: BackupOptions) {
    const ctx = (this.ctx = new BackupContext(options));
    this.ring = new KeyRing(ctx);
    this.copies = new Copies(ctx, this.ring);
    this.versions = new Versions(ctx, this.ring, {
      release: (force) => this.copies.release(force),
      takeChoice: (choice) => this.protection.take(choice),
      choice: () => ctx.choice(),
      keysArrived: (afterBatch) => this.keysArrived(afterBatch),
      refused: () => this.refused(),
    });
    this.upload = new Upload(ctx, this.ring, this.versions, {
      beforeRows: (version) => this.beforeRows(version),
      afterRows: () => this.afterRows(),
    });
    this.restore = new Restore(ctx, this.ring);
    this.approval = new Approval(ctx, this.ring, {
      fetchAccountKeys: () => this.fetchAccountKeys(true).then(() => undefined, () => undefined),
      handsOver: async () => ctx.handover === "on" && (await ctx.choice())?.protect !== true,
      afterStartOver: () => this.afterStartOver(),
    });
    this.pin = new PinEscrow(ctx, this.ring, this.versions, { afterRecovery: () => this.afterRecovery() });
    this.protection = new Protection(ctx, this.ring, this.versions, this.copies, this.pin, () => this.upload, () => this.approval.backUp());
    this.status = new Status(ctx, {
      ring: this.ring,
      versions: this.versions,
      copies: this.copies,
      fetchAccountKeys: (force) => this.fetchAccountKeys(force),
      backupNow: () => this.backupNow(),
      pending: () => ctx.locked(() => ctx.manager.backupRecords.pending(ctx.currentVersion)).then((p) => p.length),
      historyReceived: () => ctx.manager.backupRecords.historyReceived(),
      readToDevice: async () => this.restored(await ctx.manager.processToDevice()),
    });
    this.safety = new Safety(ctx.manager, ctx.store);
    ctx.manager.extendHooks({
      scheduleBackup: () => this.upload.schedule(),
      // A message that needs a key this device lacks looks in the backup within the delay, even
      // right after another restore: one timer gathers every such request.
      scheduleRestore: (delayMs) => this.restore.schedule(delayMs, true, (chats) => this.restored(chats)),
      backupVersion: () => ctx.currentVersion,
      backupKeysFor: async () => ((await this.ring.isEmpty()) ? null : this.versions.ringPayload()),
      shareSigningKey: (devices: DeviceRecord[]) => this.approval.share(devices),
      ownSigningKeyChanged: (key) => this.approval.ownKeyChanged(key),
      offerBackupKey: () => this.versions.offer().then(() => undefined),
    });
  }

  stop(): void {
    this.ctx.stopped = true;
    this.upload.stop();
    this.restore.stop();
    this.approval.stop();
  }

  private restored(chats: string[]): void {
    if (chats.length > 0) this.ctx.options.onRestored?.(chats);
  }

  // ---- Backup and restore ----

  /** Account copy, current version, restore, backup; answers the chats that got keys. */
  async syncBackup(): Promise<string[]> {
    await this.fetchAccountKeys(false).catch(() => undefined);
    await this.versions.current();
    const chats = await this.restore.run();
    await this.upload.run();
    return chats;
  }

  /**
   * Whether the last ask for the account copy met an outage. A brief outage must not leave a new
   * device without its history, so the caller asks again a little later.
   */
  accountCopyUnreachable(): boolean {
    return this.ctx.releaseOutage;
  }

  backupNow(): Promise<number> {
    return this.upload.run();
  }

  restoreBackup(): Promise<string[]> {
    return this.restore.run();
  }

  async resetCursor(): Promise<void> {
    await this.ctx.store.set("backup-cursor", 0);
  }

  private async beforeRows(version: string | null): Promise<void> {
    if (version !== null) await this.approval.backUp().catch(() => undefined);
    await this.protection.resume().catch(() => undefined);
    await this.copies.refreshDirty();
  }

  private async afterRows(): Promise<void> {
    if (await this.protection.moveDue()) await this.protection.moveRows().catch(() => undefined);
  }

  /** After keys arrived: restore and back up when the ring changed; tell the screens of the current key. */
  private async keysArrived(afterBatch: boolean): Promise<void> {
    const ctx = this.ctx;
    if (ctx.ringChanged) {
      ctx.ringChanged = false;
      this.restored(await this.restore.run().catch(() => []));
      this.upload.schedule();
    }
    if (ctx.gotCurrentKey) {
      ctx.gotCurrentKey = false;
      ctx.options.onBackupKey?.();
      if (afterBatch) await this.versions.offer().catch(() => 0);
    }
  }

  // ---- Escrow ----

  /** Releases the account copy and adds its keys; answers the versions accepted. */
  async fetchAccountKeys(force: boolean): Promise<string[]> {
    const released = await this.copies.release(force);
    if (!released) return [];
    await this.ring.refreshChecks();
    const accepted = await this.versions.addKeys(released, KeySource.Service);
    await this.keysArrived(false);
    return accepted;
  }

  private async afterRecovery(): Promise<string[]> {
    this.ctx.ringChanged = false;
    const chats = await this.restore.run().catch(() => []);
    this.restored(chats);
    this.upload.schedule();
    await this.approval.ensure().catch(() => undefined);
    return chats;
  }

  async setBackupPin(pin: string, kind?: PinKind): Promise<void> {
    await this.pin.setPin(pin, kind);
    await this.protection.pinSet();
  }

  recoverWithPin(pin: string): Promise<RecoveryResult> {
    return this.pin.recoverWithPin(pin);
  }

  recoverWithCode(code: string): Promise<RecoveryResult> {
    return this.pin.recoverWithCode(code);
  }

  setAdvancedProtection(on: boolean, pin = ""): Promise<void> {
    return on ? this.protection.turnOn(pin) : this.protection.turnOff();
  }

  /** The escrow changed on the service: both copies may be out of date. */
  async escrowChanged(): Promise<void> {
    await this.copies.refreshBoth();
  }

  backupStatus(): Promise<BackupStatus> {
    return this.status.status();
  }

  waitForBackupKey(ms: number): Promise<WaitAnswer> {
    return this.status.waitForKey(ms);
  }

  signOutCheck(ms?: number): Promise<SignOutAnswer> {
    return this.status.signOutCheck(ms);
  }

  async skipRestore(): Promise<void> {
    await this.ctx.store.set("backup-restore-skipped", this.ctx.now());
  }

  async markPinAsked(): Promise<void> {
    await this.ctx.store.set("backup-pin-asked", this.ctx.now());
  }

  async countPrompt(kind: "restore_handover" | "restore_sheet"): Promise<void> {
    await this.ctx.transport.countBackupPrompt(kind).catch(() => undefined);
  }

  // ---- Device approval ----

  ensureTrust(): Promise<DeviceTrust> {
    return this.approval.ensure();
  }

  deviceTrust(): Promise<DeviceTrust> {
    return this.approval.summary();
  }

  approveDevice(deviceId: string): Promise<void> {
    return this.approval.approve(deviceId);
  }

  startOver(): Promise<DeviceTrust> {
    return this.approval.startOver();
  }

  private async refused(): Promise<Set<string>> {
    const stored = await this.ctx.store.get<string[]>(REFUSED);
    return new Set(Array.isArray(stored) ? stored : []);
  }

  /**
   * After starting over, this device holds no history and takes none: every version listed now is
   * refused here, and a new version, whose key only this device holds, replaces the current one.
   */
  private async afterStartOver(): Promise<void> {
    const ctx = this.ctx;
    await this.ring.refreshChecks();
    const refused = await this.refused();
    for (const v of ctx.checks.keys()) if (!(await this.ring.holds(v))) refused.add(v);
    await ctx.store.set(REFUSED, [...refused]);
    if (!(await this.ring.holds(ctx.currentVersion))) await this.versions.make(ctx.currentVersion, []);
  }
}

export type { DeviceTrust, BackupStatus, RecoveryResult, SignOutAnswer, WaitAnswer };
