// What the screens and sign-out ask of the backup: the status record, the wait for the key on a
// new device, and whether this device's keys are safe elsewhere before it signs out.
import type { BackupContext } from "./context";
import type { Copies } from "./copies";
import type { KeyRing } from "./ring";
import type { Versions } from "./versions";

export interface BackupStatus {
  accountKeeps: boolean;
  handsOver: boolean;
  hasKey: boolean;
  waitingForKey: boolean;
  cannotReadHistory: boolean;
  noHolder: boolean;
  restoreSkipped: boolean;
  pin: boolean;
  pinExhausted: boolean;
  pinAsked: boolean;
  otherDevices: number;
  lockedUntil: string | null;
  /** Wrong PINs the service still takes before it destroys the PIN's wraps, when it says. */
  pinAttemptsLeft: number | null;
  advancedProtection: boolean;
  supportCanRecover: boolean;
  recoveryCodeUntil: string | null;
  codeLockedUntil: string | null;
  /** Group keys this device holds that the current version does not yet. */
  pending: number;
  /** The service lists a check that the held key for its version does not meet. */
  mismatch: boolean;
}

export type SignOutReason = "not_backed_up" | "only_device" | "only_holder";
export interface SignOutAnswer {
  safe: boolean;
  via?: "pin" | "account" | "device" | "support";
  reason?: SignOutReason;
}
export type WaitAnswer = "handed" | "approve" | "none";

export interface StatusParts {
  ring: KeyRing;
  versions: Versions;
  copies: Copies;
  fetchAccountKeys(force: boolean): Promise<string[]>;
  backupNow(): Promise<number>;
  pending(): Promise<number>;
  historyReceived(): Promise<boolean>;
  /** Reads the to-device queue (and retries the chats that got keys). */
  readToDevice(): Promise<void>;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Runs `work` with what is left until `deadline`; past it, "timed out". */
function within<T>(deadline: number, now: () => number, work: Promise<T>): Promise<T> {
  const left = deadline - now();
  if (left <= 0) return Promise.reject(new Error("timed out"));
  return Promise.race([work, new Promise<T>((_, reject) => setTimeout(() => reject(new Error("timed out")), left))]);
}

export class Status {
  constructor(
    private readonly ctx: BackupContext,
    private readonly p: StatusParts,
  ) {}

  async status(): Promise<BackupStatus> {
    const ctx = this.ctx;
    const t = ctx.transport;
    await this.p.ring.refreshChecks();
    const current = ctx.currentVersion;
    const hasKey = await this.p.ring.holds(current);
    const [escrow, others, operator, recovery, choice] = await Promise.all([
      t.escrowStatus().catch(() => ({ versions: [] as string[], exhausted: [] as string[], attempts: 0, locked_until: null, attempts_left: undefined })),
      ctx.manager.devicesOf(ctx.userId, true).then((ds) => ds.filter((d) => d.id !== ctx.deviceId), () => []),
      t.operatorStatus().catch(() => null),
      t.recoveryState().catch(() => null),
      ctx.choice(),
    ]);
    const advancedProtection = operator?.advanced_protection === true || choice?.protect === true;
    const account = advancedProtection ? null : await t.accountKeyStatus().catch(() => null);
    const handsOver = !!account && account.available && !account.advanced_protection && !advancedProtection;
    const pin = current !== null && (escrow.versions ?? []).includes(current);
    const waitingForKey = current !== null && !hasKey;
    let noHolder = false;
    if (waitingForKey && pin) {
      try {
        const view = await this.p.versions.ownView();
        noHolder = (await this.p.versions.possibleHolders(current!, view.others)).length === 0;
      } catch {
        noHolder = false;
      }
    }
    const lockOf = (until: string | null | undefined) => (until && Date.parse(until) > ctx.now() ? until : null);
    return {
      accountKeeps: current !== null && handsOver && (account?.versions ?? []).includes(current),
      handsOver,
      hasKey,
      waitingForKey,
      cannotReadHistory: waitingForKey && (await this.p.ring.isEmpty()) && !(await this.p.historyReceived()),
      noHolder,
      restoreSkipped: (await ctx.store.get("backup-restore-skipped")) !== undefined,
      pin,
      pinExhausted: current !== null && (escrow.exhausted ?? []).includes(current),
      pinAsked: (await ctx.store.get("backup-pin-asked")) !== undefined,
      otherDevices: others.length,
      lockedUntil: lockOf(escrow.locked_until),
      pinAttemptsLeft: pin && typeof escrow.attempts_left === "number" ? escrow.attempts_left : null,
      advancedProtection,
      supportCanRecover: current !== null && !advancedProtection && !!operator && !!ctx.operatorKeyFingerprint && (operator.versions ?? []).includes(current),
      recoveryCodeUntil: recovery && !recovery.exhausted ? recovery.expires_at : null,
      codeLockedUntil: lockOf(recovery?.locked_until),
      pending: hasKey ? await this.p.pending() : 0,
      mismatch: ctx.mismatch,
    };
  }

  /** Waits up to `ms` for the current version's key on a new device. */
  async waitForKey(ms: number): Promise<WaitAnswer> {
    const ctx = this.ctx;
    const deadline = ctx.now() + ms;
    await this.p.ring.refreshChecks().catch(() => undefined);
    if (await this.p.ring.holds(ctx.currentVersion)) return "handed";
    await this.p.fetchAccountKeys(true).catch(() => []);
    if (await this.p.ring.holds(ctx.currentVersion)) return "handed";
    const view = await this.p.versions.ownView();
    if (view.others.length === 0) return "none";
    const approve = () => !view.approved && view.others.some((d) => d.online === true);
    if (approve()) return "approve";
    await this.p.versions.askForKey(view.others, true).catch(() => undefined);
    while (!ctx.stopped && ctx.now() + 1000 <= deadline) {
      await sleep(1000);
      await this.p.readToDevice().catch(() => undefined);
      if (await this.p.ring.holds(ctx.currentVersion)) return "handed";
    }
    if (await this.p.ring.holds(ctx.currentVersion)) return "handed";
    return approve() ? "approve" : "none";
  }

  /** Whether this device's message keys are safe elsewhere, answered within `ms`. */
  async signOutCheck(ms = 10_000): Promise<SignOutAnswer> {
    const ctx = this.ctx;
    const deadline = ctx.now() + ms;
    let left: number;
    try {
      left = await within(deadline, ctx.now, this.p.backupNow());
    } catch {
      return { safe: false, reason: "not_backed_up" };
    }
    const version = ctx.currentVersion;
    if (left > 0 || version === null) return { safe: false, reason: "not_backed_up" };
    const escrow = await within(deadline, ctx.now, ctx.transport.escrowStatus()).catch(() => null);
    if (escrow?.versions?.includes(version)) return { safe: true, via: "pin" };
    const protectedOn = (await ctx.choice())?.protect === true;
    if (!protectedOn) {
      const account = await within(deadline, ctx.now, ctx.transport.accountKeyStatus()).catch(() => null);
      if (account?.available && !account.advanced_protection && account.versions?.includes(version)) return { safe: true, via: "account" };
    }
    const support = this.p.copies.supportCanRecover(version).catch(() => false);
    const unsafe = async (reason: SignOutReason): Promise<SignOutAnswer> =>
      (await within(deadline, ctx.now, support).catch(() => false)) ? { safe: true, via: "support" } : { safe: false, reason };
    let view;
    try {
      view = await within(deadline, ctx.now, this.p.versions.ownView());
    } catch {
      return unsafe("not_backed_up");
    }
    if (view.others.length === 0) return unsafe("only_device");
    const holds = async () => {
      const holders = (await ctx.store.get<Record<string, string[]>>("backup-holders"))?.[version] ?? [];
      return view.others.some((d) => holders.includes(d.id));
    };
    if (await holds()) return { safe: true, via: "device" };
    await within(deadline, ctx.now, this.p.versions.sendRing(view.others)).catch(() => 0);
    while (ctx.now() + 1000 <= deadline) {
      await sleep(1000);
      await this.p.readToDevice().catch(() => undefined);
      if (await holds()) return { safe: true, via: "device" };
    }
    return unsafe("only_holder");
  }
}
