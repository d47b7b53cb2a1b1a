// The key backup feature: the backup of group keys and its escrow, device approval, safety
// numbers, and the prompts that open the backup's sheets by themselves. It wires the key backup
// into the crypto manager of the encryption feature, keeps the device trust summary and the prompt
// state that screens read, and answers at sign-out whether this device's keys are safe elsewhere.
import type { ChatClient } from "../session/chatClient";
import type { Feature, Leaving } from "../session/feature";
import type { EventHandlers } from "../realtime/dispatcher";
import type { EncryptionFeature } from "../crypto/feature";
import { KeyBackup, type BackupStatus, type DeviceTrust, type RecoveryResult } from "./engine/backup";
import { apiBackupTransport } from "./engine/transport";
import { promptStep, restoreReason, type RestoreReason, type Sheet } from "./prompts";
import type { PinKind } from "./engine/pinRules";

export const BACKUP = "backup";

export const FIRST_CHECK_MS = 1500;
export const KEY_WAIT_MS = 8000;
export const APPROVE_RECHECK_MS = 30_000;
export const OFFER_AFTER_ONLINE_MS = 5000;
/** After an outage of the account copy, ask again after 2 s, doubling up to a minute. */
export const OUTAGE_RETRY_FIRST_MS = 2000;
export const OUTAGE_RETRY_MAX_MS = 60_000;

export interface BackupState {
  trust: DeviceTrust | null;
  /** The sheet open now, and the banner of the chat list. */
  sheet: Sheet | null;
  /** Whether the open sheet came by itself (its dismissal then reads "Not now"). */
  prompted: boolean;
  banner: RestoreReason | null;
  /** The restore reason of the last check ("locked": the restore sheet is there to offer). */
  reason: RestoreReason | null;
  /** A one-sentence notice for the screens (restored, recovery started). */
  notice: string | null;
  /** Bumped on every change of the backup, so the settings card reloads its status. */
  revision: number;
}

export const RESTORED_TEXT = "Your messages are restored.";
export const RECOVERY_STARTED_TEXT = "Tovel support started a recovery of your message history.";

type Listener = () => void;

export class BackupFeature implements Feature {
  readonly name = BACKUP;
  readonly backup: KeyBackup;
  private state: BackupState = { trust: null, sheet: null, prompted: false, banner: null, reason: null, notice: null, revision: 0 };
  private readonly listeners = new Set<Listener>();
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private settled = false;
  private waiting = false;
  private codeSheetOpened = false;
  private handoverPending = false;
  private offerTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private outageRetryMs = OUTAGE_RETRY_FIRST_MS;
  private outageRetrying = false;

  constructor(
    private readonly client: ChatClient,
    private readonly encryption: EncryptionFeature,
    operatorKeyFingerprint = "",
  ) {
    this.backup = new KeyBackup({
      manager: encryption.manager,
      transport: apiBackupTransport(client.api),
      store: client.store,
      pickleKey: client.deps.pickleKey,
      operatorKeyFingerprint,
      onRestored: (chats) => encryption.keysArrived(chats),
      onBackupKey: () => this.changed(),
      onBackedUp: () => this.set({ revision: this.state.revision + 1 }),
    });
  }

  // ---- Observable state ----

  getSnapshot = (): BackupState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<BackupState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** The backup changed: screens reload, and the prompts are checked again. */
  private changed(): void {
    this.set({ revision: this.state.revision + 1 });
    void this.checkPrompts();
  }

  private later(fn: () => void, ms: number): void {
    if (this.stopped) return;
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  // ---- Lifecycle ----

  async catchUp(): Promise<void> {
    if (!this.settled) {
      this.settled = true;
      await this.refreshTrust(true);
      await this.encryption.manager.shareKeys().catch(() => undefined);
      this.later(() => void this.checkPrompts(), FIRST_CHECK_MS);
    }
    await this.sync();
  }

  async leaving(timeoutMs: number): Promise<Leaving> {
    const answer = await this.backup.signOutCheck(timeoutMs);
    return { keys: { safe: answer.safe, viaSupport: answer.via === "support" } };
  }

  stop(): void {
    this.stopped = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    if (this.offerTimer) clearTimeout(this.offerTimer);
    this.backup.stop();
  }

  readonly events: EventHandlers = {
    "key_backup.changed": () => this.sync(),
    "key_escrow.changed": async () => {
      await this.backup.escrowChanged().catch(() => undefined);
      await this.backup.fetchAccountKeys(true).catch(() => undefined);
      if (this.state.trust && !this.state.trust.approved) await this.refreshTrust(true);
      this.changed();
    },
    "backup.recovery_started": () => {
      this.set({ notice: RECOVERY_STARTED_TEXT });
      this.changed();
    },
    presence: (p) => {
      if (p.user_id !== this.client.me.id || p.online !== true) return;
      void this.backup.versions.askAgain().catch(() => undefined);
      if (this.offerTimer) return;
      this.offerTimer = setTimeout(() => {
        this.offerTimer = null;
        if (!this.stopped) void this.backup.versions.offer().catch(() => undefined);
      }, OFFER_AFTER_ONLINE_MS);
    },
    "devices.changed": async (p) => {
      if (p.user_id !== this.client.me.id) return;
      await this.refreshTrust(false);
      await this.backup.versions.askAgain().catch(() => undefined);
    },
    "account.merged": async (p) => {
      if (p.user_id !== this.client.me.id) return;
      await this.backup.resetCursor();
      await this.sync();
    },
    to_device: async () => {
      // A signing key may have come with this batch: a device that cannot use the user's key
      // looks again once the encryption feature read the queue.
      const trust = this.state.trust;
      if (trust && trust.hasKey && !trust.canApprove) this.later(() => void this.refreshTrust(false), 500);
    },
  };

  // ---- Work ----

  /** Runs the backup sync and retries the chats that got keys; failures wait for the next trigger. */
  private async sync(): Promise<void> {
    if (this.stopped) return;
    const chats = await this.backup.syncBackup().catch(() => [] as string[]);
    if (chats.length) this.encryption.keysArrived(chats);
    if (!this.backup.accountCopyUnreachable()) {
      this.outageRetryMs = OUTAGE_RETRY_FIRST_MS;
      return;
    }
    if (this.outageRetrying) return;
    this.outageRetrying = true;
    const wait = this.outageRetryMs;
    this.outageRetryMs = Math.min(this.outageRetryMs * 2, OUTAGE_RETRY_MAX_MS);
    this.later(() => {
      this.outageRetrying = false;
      void this.sync().then(() => this.changed());
    }, wait);
  }

  /** Refreshes the device trust summary; a failure keeps the previous one. */
  async refreshTrust(ensure: boolean): Promise<DeviceTrust | null> {
    const before = this.state.trust;
    let trust: DeviceTrust;
    try {
      trust = ensure ? await this.backup.ensureTrust() : await this.backup.deviceTrust();
    } catch {
      return null;
    }
    if (this.stopped) return trust;
    this.set({ trust });
    if (before && !before.approved && trust.approved) {
      // Approved now: the key may follow from the approving device.
      void this.backup.waitForBackupKey(KEY_WAIT_MS).then(() => this.changed(), () => undefined);
    }
    return trust;
  }

  // ---- Prompts ----

  /** Decides from a fresh status whether a sheet opens by itself or the banner shows. */
  async checkPrompts(): Promise<void> {
    if (this.stopped) return;
    let status: BackupStatus;
    try {
      status = await this.backup.backupStatus();
    } catch {
      return;
    }
    this.set({ reason: restoreReason(status) });
    for (const step of promptStep(status, { codeSheetOpened: this.codeSheetOpened, waiting: this.waiting, sheetOpen: this.state.sheet !== null })) {
      if (step.kind === "banner") this.set({ banner: step.reason });
      else if (step.kind === "clear") {
        if (step.handedOver && this.handoverPending) {
          this.handoverPending = false;
          void this.backup.countPrompt("restore_handover");
        }
        const restoreOpen = this.state.sheet === "recover";
        this.set({ banner: null, ...(restoreOpen ? { sheet: null, notice: step.handedOver ? RESTORED_TEXT : this.state.notice } : {}) });
      } else if (step.kind === "open") {
        if (step.sheet === "code") this.codeSheetOpened = true;
        if (this.state.sheet === null) this.set({ sheet: step.sheet, prompted: true });
      } else if (step.kind === "wait") await this.waitThenPrompt();
    }
  }

  private async waitThenPrompt(): Promise<void> {
    this.waiting = true;
    let answer;
    try {
      answer = await this.backup.waitForBackupKey(KEY_WAIT_MS);
    } catch {
      answer = "none" as const;
    } finally {
      this.waiting = false;
    }
    if (this.stopped) return;
    if (answer === "handed") void this.backup.countPrompt("restore_handover");
    else if (answer === "approve") {
      this.handoverPending = true;
      this.later(() => void this.checkPrompts(), APPROVE_RECHECK_MS);
    } else if (this.state.sheet === null && restoreReason(await this.backup.backupStatus().catch(() => null as never)) === "locked") {
      this.set({ sheet: "recover", prompted: true });
      void this.backup.countPrompt("restore_sheet");
    }
  }

  /** Opens a sheet because the user asked for it, or (`prompted`) by itself after another step. */
  open(sheet: Sheet, prompted = false): void {
    this.set({ sheet, prompted });
  }

  /** Closes the open sheet; a prompted set or restore sheet closed without success is remembered. */
  async close(succeeded: boolean): Promise<void> {
    const sheet = this.state.sheet;
    this.set({ sheet: null, prompted: false });
    if (succeeded) return;
    if (sheet === "set") await this.backup.markPinAsked().catch(() => undefined);
    if (sheet === "recover" && (await this.reasonNow()) === "locked") {
      await this.backup.skipRestore().catch(() => undefined);
      this.set({ banner: "locked" });
    }
  }

  private async reasonNow(): Promise<RestoreReason | null> {
    try {
      return restoreReason(await this.backup.backupStatus());
    } catch {
      return null;
    }
  }

  clearNotice(): void {
    this.set({ notice: null });
  }

  showNotice(text: string): void {
    this.set({ notice: text });
  }

  // ---- Actions the screens take ----

  async setPin(pin: string, kind?: PinKind): Promise<void> {
    await this.backup.setBackupPin(pin, kind);
    this.changed();
  }

  async recoverWithPin(pin: string): Promise<RecoveryResult> {
    const result = await this.backup.recoverWithPin(pin);
    if (result.ok) {
      this.encryption.keysArrived(result.chats);
      await this.refreshTrust(false);
      this.changed();
    }
    return result;
  }

  async recoverWithCode(code: string): Promise<RecoveryResult> {
    const result = await this.backup.recoverWithCode(code);
    if (result.ok) {
      this.encryption.keysArrived(result.chats);
      await this.refreshTrust(false);
      this.changed();
    }
    return result;
  }

  async setAdvancedProtection(on: boolean, pin = ""): Promise<void> {
    await this.backup.setAdvancedProtection(on, pin);
    await this.refreshTrust(false);
    this.changed();
  }

  async approveDevice(deviceId: string): Promise<void> {
    await this.backup.approveDevice(deviceId);
    await this.refreshTrust(false);
  }

  async removeDevice(deviceId: string): Promise<void> {
    await this.encryption.manager.removeDevice(deviceId);
    await this.refreshTrust(false);
  }

  async startOver(): Promise<void> {
    const trust = await this.backup.startOver();
    this.set({ trust });
    await this.sync();
    this.changed();
  }
}

/** The backup feature of a running client, for screens. */
export function backupOf(client: ChatClient | null | undefined): BackupFeature | null {
  return client?.feature<BackupFeature>(BACKUP) ?? null;
}
