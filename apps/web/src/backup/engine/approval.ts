// Device approval with the user's signing key: creating the first key, approving this device
// when it can reach the key (from a sibling or from the backup), approving another device after
// the two show the same code, handing the key to approved devices and into the backup, and
// starting over when no other device is left. The trust summary is what the screens show.
import { Account } from "../../crypto/module";
import { deviceStatement, type DeviceRecord, type IncomingPayload, type SigningState } from "../../crypto/engine";
import { Requirement } from "../../crypto/engine";
import type { BackupContext } from "./context";
import { BackupError, TEXT } from "./errors";
import type { KeyRing } from "./ring";
import { approvalCode, exportSigningKey, importSigningKey, openSigningBackup, publicKeyOf, sealSigningBackup, signDevice } from "./signingKey";
import { codeOf, statusOf } from "./transport";

const HELD = "self-signing-key";

export interface TrustedDevice extends DeviceRecord {
  approved: boolean;
  current: boolean;
  code: string;
}

/** The device trust summary the screens read. */
export interface DeviceTrust {
  approved: boolean;
  canApprove: boolean;
  hasKey: boolean;
  automatic: boolean;
  code: string;
  devices: TrustedDevice[];
}

export interface ApprovalHooks {
  /** Fetches the account copy with force and adds it to the ring; never raises. */
  fetchAccountKeys(): Promise<void>;
  /** Whether the service hands the backup key to new devices and advanced protection is off. */
  handsOver(): Promise<boolean>;
  /** After starting over: a new backup version, and the older ones refused on this device. */
  afterStartOver(): Promise<void>;
}

export class Approval {
  /** undefined: not loaded yet; null: none held. */
  private held: Account | null | undefined = undefined;
  selfApproveFailed = false;
  trustDirty = false;

  constructor(
    private readonly ctx: BackupContext,
    private readonly ring: KeyRing,
    private readonly hooks: ApprovalHooks,
  ) {
    ctx.manager.handlePayload("self_signing_key", Requirement.OwnTrustedDevice, (incoming, batch) =>
      this.take(incoming).then((took) => {
        if (took) batch.afterBatch(() => this.ensure().then(() => undefined));
      }),
    );
  }

  // ---- The held key ----

  async heldKey(): Promise<Account | null> {
    if (this.held === undefined) {
      const text = await this.ctx.openLocal<string>(HELD);
      this.held = importSigningKey(text);
    }
    return this.held;
  }

  private async keep(key: Account | null): Promise<void> {
    const previous = await this.heldKey();
    if (previous && previous !== key) previous.free();
    this.held = key;
    if (key) await this.ctx.sealLocal(HELD, exportSigningKey(key));
    else await this.ctx.store.delete(HELD);
  }

  /** The user's signing key changed to `key`: a held key that differs is dropped. */
  async ownKeyChanged(key: string): Promise<void> {
    const held = await this.heldKey();
    if (held && publicKeyOf(held) !== key) await this.keep(null);
  }

  stop(): void {
    this.held?.free();
    this.held = null;
  }

  // ---- Trust set-up ----

  /** Creates the first signing key, or approves this device when the key can be reached. */
  async ensure(): Promise<DeviceTrust> {
    const ctx = this.ctx;
    const m = ctx.manager;
    let signing = await m.signingOf(ctx.userId, true);
    const devices = await m.devicesOf(ctx.userId, true);
    const me = devices.find((d) => d.id === ctx.deviceId);
    const pending = Array.isArray(signing.pending) ? signing.pending : [];
    if (!signing.key && me && !pending.includes(me.id)) {
      const key = Account.create();
      const signatures: Record<string, string> = {};
      for (const d of devices) if (!pending.includes(d.id)) signatures[d.id] = signDevice(key, d);
      try {
        signing = await ctx.transport.putSigningKey({ key: publicKeyOf(key), replaces: null, signatures });
        await ctx.store.set("ssk-pin:" + ctx.userId, publicKeyOf(key));
        await ctx.locked(() => this.keep(key));
        await ctx.store.set("own-devices", devices.filter((d) => d.id !== me.id).map((d) => d.id));
      } catch (error) {
        key.free();
        if (statusOf(error) !== 409) throw error;
        signing = await m.signingOf(ctx.userId, true);
      }
      m.keepSigning(ctx.userId, signing);
    } else if (signing.key && me && (await m.trustOf(ctx.userId, true)).trusted[me.id] !== true) {
      if ((await this.heldKey()) === null || publicKeyOf((await this.heldKey())!) !== signing.key) {
        await this.hooks.fetchAccountKeys();
        const found = await this.fromBackup(signing.key);
        if (found) await ctx.locked(() => this.keep(found));
      }
      const held = await this.heldKey();
      if (held && publicKeyOf(held) === signing.key) {
        signing = await ctx.transport.signDevice(me.id, signDevice(held, me));
        m.keepSigning(ctx.userId, signing);
        this.selfApproveFailed = false;
      } else {
        this.selfApproveFailed = true;
      }
    }
    const held = await this.heldKey();
    if (held && signing.key && publicKeyOf(held) === signing.key) {
      await this.backUp().catch(() => undefined);
      const view = await m.trustOf(ctx.userId, true);
      const others = (await m.devicesOf(ctx.userId)).filter((d) => d.id !== ctx.deviceId && view.trusted[d.id]);
      await this.share(others).catch(() => undefined);
    }
    return this.summary();
  }

  /** The signing key from the signing-key backups, opened with a ring key of its version. */
  private async fromBackup(publicKey: string): Promise<Account | null> {
    const ctx = this.ctx;
    if (await this.ring.isEmpty()) return null;
    await this.ring.refreshChecks().catch(() => undefined);
    const { backups } = await ctx.transport.signingKeyBackups();
    for (const b of Array.isArray(backups) ? backups : []) {
      if (b?.signing_key !== publicKey || typeof b.data !== "string") continue;
      const key = await this.ring.keyOf(b.version);
      if (!key) continue;
      const text = await openSigningBackup(key, ctx.userId, b.version, publicKey, b.data);
      const account = importSigningKey(text);
      if (account && publicKeyOf(account) === publicKey) return account;
      account?.free();
    }
    return null;
  }

  /** Backs up the held key under the current version, unless it is there already. */
  async backUp(): Promise<void> {
    const ctx = this.ctx;
    const held = await this.heldKey();
    const version = ctx.currentVersion;
    if (!held || version === null) return;
    const key = await this.ring.keyOf(version);
    if (!key) return;
    const publicKey = publicKeyOf(held);
    if ((await ctx.store.get("ssk-backed-up:" + publicKey)) === version) return;
    const signing = await ctx.manager.signingOf(ctx.userId);
    if (signing.key !== publicKey) return;
    const { backups } = await ctx.transport.signingKeyBackups();
    if (!(Array.isArray(backups) ? backups : []).some((b) => b.version === version && b.signing_key === publicKey)) {
      const data = await sealSigningBackup(key, ctx.userId, version, publicKey, exportSigningKey(held));
      await ctx.transport.putSigningKeyBackup({ version, signing_key: publicKey, data });
    }
    await ctx.store.set("ssk-backed-up:" + publicKey, version);
  }

  /** Sends the held key to own devices that have not had it. */
  async share(devices: DeviceRecord[]): Promise<void> {
    const ctx = this.ctx;
    const held = await this.heldKey();
    if (!held || devices.length === 0) return;
    const publicKey = publicKeyOf(held);
    const sent = (await ctx.store.get<string[]>("ssk-sent:" + publicKey)) ?? [];
    const due = devices.filter((d) => !sent.includes(d.id));
    if (due.length === 0) return;
    const body = { type: "self_signing_key", public: publicKey, key: exportSigningKey(held) };
    const reached = await ctx.manager.olmSend(due.map((device) => ({ device, body })));
    await ctx.store.set("ssk-sent:" + publicKey, [...sent, ...reached]);
  }

  /** Takes the signing key from an own trusted device, if it is the user's current key. */
  private async take({ payload }: IncomingPayload): Promise<boolean> {
    const ctx = this.ctx;
    const signing = await ctx.manager.signingOf(ctx.userId, true);
    if (!signing.key || payload.public !== signing.key) return false;
    const held = await this.heldKey();
    if (held && publicKeyOf(held) === signing.key) return false;
    const key = importSigningKey(payload.key);
    if (!key || publicKeyOf(key) !== signing.key) {
      key?.free();
      return false;
    }
    await ctx.locked(() => this.keep(key));
    this.trustDirty = true;
    return true;
  }

  // ---- The summary and the user's actions ----

  async summary(): Promise<DeviceTrust> {
    const ctx = this.ctx;
    const m = ctx.manager;
    const trust = await m.trustOf(ctx.userId, true);
    const devices = await m.devicesOf(ctx.userId);
    const held = await this.heldKey();
    const list: TrustedDevice[] = [];
    for (const d of devices) list.push({ ...d, approved: trust.trusted[d.id] === true, current: d.id === ctx.deviceId, code: await approvalCode(d) });
    return {
      approved: trust.trusted[ctx.deviceId] === true,
      canApprove: !!held && !!trust.key && publicKeyOf(held) === trust.key,
      hasKey: trust.key !== null,
      automatic: !this.selfApproveFailed && (await this.hooks.handsOver()),
      code: await approvalCode({ user_id: ctx.userId, id: ctx.deviceId, ed25519: m.ed25519, curve25519: m.curve25519 }),
      devices: list,
    };
  }

  /** Approves another own device; its history follows through the crypto engine's key sharing. */
  async approve(deviceId: string): Promise<void> {
    const ctx = this.ctx;
    const m = ctx.manager;
    const signing = await m.signingOf(ctx.userId, true);
    const held = await this.heldKey();
    if (!held || !signing.key || publicKeyOf(held) !== signing.key) throw new BackupError(TEXT.cannotApprove);
    const device = (await m.devicesOf(ctx.userId, true)).find((d) => d.id === deviceId);
    if (!device) throw new BackupError(TEXT.deviceGone);
    let state: SigningState;
    try {
      state = await ctx.transport.signDevice(device.id, signDevice(held, device));
    } catch (error) {
      if (statusOf(error) === 404) throw new BackupError(TEXT.deviceGone);
      throw error;
    }
    m.keepSigning(ctx.userId, state);
    m.forgetDevices(ctx.userId);
    await m.shareKeys();
  }

  /** Replaces the signing key with a new one that approves only this device. */
  async startOver(): Promise<DeviceTrust> {
    const ctx = this.ctx;
    const m = ctx.manager;
    const signing = await m.signingOf(ctx.userId, true);
    const me = (await m.devicesOf(ctx.userId, true)).find((d) => d.id === ctx.deviceId);
    if (!me) throw new BackupError(TEXT.notSignedIn);
    const key = Account.create();
    let state: SigningState;
    try {
      state = await ctx.transport.putSigningKey({ key: publicKeyOf(key), replaces: signing.key, signatures: { [me.id]: key.sign(deviceStatement(me)) } });
    } catch (error) {
      key.free();
      // A fresh sign-in is asked for by the screens, which then run this again.
      if (codeOf(error) === "reauth_required") throw error;
      if (statusOf(error) === 403) throw new BackupError(TEXT.approveInstead);
      throw error;
    }
    await ctx.store.set("ssk-pin:" + ctx.userId, publicKeyOf(key));
    await ctx.locked(() => this.keep(key));
    m.keepSigning(ctx.userId, state);
    await this.hooks.afterStartOver();
    await this.backUp().catch(() => undefined);
    return this.summary();
  }
}
