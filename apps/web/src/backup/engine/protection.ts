// Advanced protection and the escrow choice: turning it on deletes the copies the service and
// support could open, gives the backup a new key that only the user's devices and PIN hold, and
// moves the older rows to it; turning it off needs a device that holds the key. The choice
// travels between the user's own devices and only ever moves forward.
import { Requirement, type DeviceRecord } from "../../crypto/engine";
import type { BackupContext, EscrowChoice } from "./context";
import type { Copies } from "./copies";
import { BackupError, TEXT } from "./errors";
import type { PinEscrow } from "./pin";
import { normalisePin } from "./pinRules";
import type { KeyRing } from "./ring";
import { openRow, sealRow } from "./rows";
import type { BackupRow } from "./transport";
import { codeOf, statusOf } from "./transport";
import type { Upload } from "./upload";
import type { Versions } from "./versions";
import { MAX_PAGES } from "./restore";

/**
 * Set before the service is told, so that turning protection on resumes after a failure:
 * "rotate" until the new key is made, then "pin" until the PIN wraps it (which needs the user).
 */
const FINISHING = "protection-finishing";
const MOVE = "backup-move";

export class Protection {
  constructor(
    private readonly ctx: BackupContext,
    private readonly ring: KeyRing,
    private readonly versions: Versions,
    private readonly copies: Copies,
    private readonly pin: PinEscrow,
    private readonly upload: () => Upload,
    /** Backs up the held signing key under the current version; raises when it cannot. */
    private readonly backUpSigningKey: () => Promise<void>,
  ) {
    ctx.manager.handlePayload("escrow_choice", Requirement.OwnTrustedDevice, async ({ payload }) => {
      await this.take(payload.choice);
    });
  }

  /**
   * Takes a choice that came from an own device or was read: only one newer than the stored one.
   * Turning protection off marks both copies out of date and refreshes them.
   */
  async take(choice: unknown): Promise<void> {
    const c = choice as Partial<EscrowChoice> | null;
    if (!c || typeof c.protect !== "boolean" || typeof c.at !== "number" || !Number.isFinite(c.at)) return;
    const stored = await this.ctx.choice();
    if (stored && stored.at >= c.at) return;
    await this.ctx.store.set("escrow-choice", { protect: c.protect, at: c.at });
    if (!c.protect) void this.copies.refreshBoth();
  }

  /**
   * Stores a choice made here. Its time is after the stored one's even when this device's clock
   * is behind, so a device whose clock runs fast cannot pin every later choice behind its own.
   */
  private async choose(protect: boolean): Promise<EscrowChoice> {
    const stored = await this.ctx.choice();
    const choice = { protect, at: Math.max(this.ctx.now(), (stored?.at ?? 0) + 1) };
    await this.ctx.store.set("escrow-choice", choice);
    return choice;
  }

  private async tellOwnDevices(choice: EscrowChoice): Promise<void> {
    const view = await this.versions.ownView();
    if (!view.approved || view.others.length === 0) return;
    await this.ctx.manager.olmSend(view.others.map((device: DeviceRecord) => ({ device, body: { type: "escrow_choice", choice } })));
  }

  async turnOn(typedPin: string): Promise<void> {
    const ctx = this.ctx;
    if (normalisePin(typedPin) === null) throw new BackupError(TEXT.pinForProtection);
    await this.ring.refreshChecks();
    const escrow = await ctx.transport.escrowStatus().catch(() => null);
    if (!ctx.currentVersion || !escrow?.versions?.includes(ctx.currentVersion)) await this.pin.setPin(typedPin);
    await ctx.store.set(FINISHING, "rotate");
    await ctx.store.set(MOVE, true);
    await ctx.transport.setAdvancedProtection(true);
    const choice = await this.choose(true);
    ctx.handover = "off";
    await this.tellOwnDevices(choice).catch(() => undefined);
    await this.rotate();
    await ctx.store.set(FINISHING, "pin");
    await this.pin.setPin(typedPin);
    await ctx.store.delete(FINISHING);
    void this.moveRows().catch(() => undefined);
  }

  /** Goes on with turning protection on where a failure left it; the PIN step waits for the user. */
  async resume(): Promise<void> {
    if ((await this.ctx.store.get(FINISHING)) !== "rotate" || (await this.ctx.choice())?.protect !== true) return;
    await this.rotate();
    await this.ctx.store.set(FINISHING, "pin");
  }

  /** A PIN was set: turning protection on is finished. */
  async pinSet(): Promise<void> {
    if ((await this.ctx.store.get(FINISHING)) === "pin") await this.ctx.store.delete(FINISHING);
  }

  async turnOff(): Promise<void> {
    const ctx = this.ctx;
    const proven = await this.pin.proveHolding().catch(() => false);
    if (!proven) throw new BackupError(TEXT.onlyHolderTurnsOff);
    try {
      await ctx.transport.setAdvancedProtection(false);
    } catch (error) {
      if (codeOf(error) === "reauth_required") throw error;
      if (statusOf(error) === 403) throw new BackupError(TEXT.notConfirmed);
      throw error;
    }
    const choice = await this.choose(false);
    await this.tellOwnDevices(choice).catch(() => undefined);
    await this.copies.refreshBoth();
  }

  /** A new backup key for a new version, held by this device and handed to its trusted siblings. */
  private async rotate(): Promise<void> {
    const ctx = this.ctx;
    await this.ring.refreshChecks();
    const old = ctx.currentVersion;
    if (!(await this.ring.holds(old))) throw new BackupError(TEXT.noKeyYet);
    const view = await this.versions.ownView();
    const made = await this.versions.make(old, view.others, true);
    if (made === null) throw new BackupError(TEXT.noKeyYet);
    await this.backUpSigningKey().catch(() => undefined);
    this.upload().schedule();
  }

  /**
   * Moves rows of older held versions to the current one, then deletes those versions. A version
   * is deleted only after every one of its rows was read to the end and stored again, so a move
   * cut short (by the page limit, a stop or a row that failed) loses nothing and resumes later.
   */
  async moveRows(): Promise<number> {
    const ctx = this.ctx;
    await this.ring.refreshChecks();
    const current = ctx.currentVersion;
    const currentKey = await this.ring.keyOf(current);
    if (!current || !currentKey) return 0;
    let cursor = 0;
    let complete = false;
    let stored = 0;
    const failed = new Set<string>();
    for (let page = 0; page < MAX_PAGES && !ctx.stopped; page++) {
      const answer = await ctx.transport.keyBackupSessions(cursor);
      const moved: BackupRow[] = [];
      for (const row of answer.sessions ?? []) {
        if (!row.version || row.version === current) continue;
        const key = await this.ring.keyOf(row.version);
        const plain = key ? await openRow(key, row.version, row.chat_id, row.session_id, row.data) : null;
        if (!plain) {
          failed.add(row.version);
          continue;
        }
        const content = { chat_id: row.chat_id, session_id: row.session_id, first_index: row.first_index, plain };
        moved.push({ chat_id: row.chat_id, session_id: row.session_id, first_index: row.first_index, data: await sealRow(currentKey, current, content) });
      }
      for (let i = 0; i < moved.length; i += 100) stored += (await ctx.transport.putKeyBackup(current, moved.slice(i, i + 100))).stored ?? 0;
      if (Number(answer.next) > cursor) cursor = Number(answer.next);
      if (answer.more !== true) {
        complete = true;
        break;
      }
    }
    if (!complete || ctx.stopped) return stored;
    // The signing key's backup of an older version goes with it: it must be under the current
    // version before any older one is deleted.
    try {
      await this.backUpSigningKey();
    } catch {
      return stored;
    }
    let deletionFailed = false;
    for (const version of ctx.checks.keys()) {
      if (version === current || failed.has(version) || !(await this.ring.holds(version))) continue;
      try {
        await ctx.transport.deleteKeyBackup(version);
      } catch (error) {
        if (statusOf(error) !== 404) deletionFailed = true;
      }
    }
    if (!deletionFailed && failed.size === 0) await ctx.store.delete(MOVE);
    return stored;
  }

  /** Whether rows still wait to be moved, or turning protection on was cut short. */
  async moveDue(): Promise<boolean> {
    return (await this.ctx.store.get(MOVE)) === true;
  }
}
