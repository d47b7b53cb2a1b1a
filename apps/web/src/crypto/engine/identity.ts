// This device's identity: the account, its registration with the service, confirmation of a
// stored device id, and keeping the service stocked with signed one-time keys.
import { Account } from "../module";
import { Lane } from "./lock";
import type { EngineContext } from "./context";
import { isNetworkFailure } from "./transport";
import type { MyDeviceAnswer } from "./types";

/** One-time keys published per upload. */
export const KEYS_PER_UPLOAD = 50;
/** Below this many unclaimed keys on the service, more are uploaded. */
export const KEY_LOW_WATER = 25;

export const NOT_REACHED_TEXT = "This device has not reached the server yet.";

/**
 * Raised while this device's stored id has not been confirmed by the service. It is a network-type
 * error, so the outbox treats it like being offline and tries again later.
 */
export class DeviceNotReachedError extends TypeError {
  constructor() {
    super(NOT_REACHED_TEXT);
    this.name = "DeviceNotReachedError";
  }
}

/** The text a device publishes for one of its keys: the key, then its signature over the key. */
export function signedKeyText(account: Account, key: string): string {
  return JSON.stringify({ key, signature: account.sign(key) });
}

export class DeviceIdentity {
  private confirming: Promise<boolean> | null = null;
  private toppingUp: Promise<void> | null = null;
  /** Registration and key uploads, one after another (see `publish`). */
  private publishing: Promise<unknown> = Promise.resolve();

  constructor(private readonly ctx: EngineContext) {}

  /**
   * Opens or creates the account and finds this device's id; see `CryptoManager.start`. The
   * account is opened under the lock; the service is asked with it free.
   */
  async start(name: string, platform: string): Promise<void> {
    const ctx = this.ctx;
    const known = await ctx.lock.run(async () => {
      ctx.pickleKey = await ctx.loadPickleKey();
      const stored = await ctx.store.get<string>("account");
      let found = false;
      let account: Account;
      if (typeof stored === "string") {
        try {
          account = Account.unpickle(stored, ctx.pickleKey);
          found = true;
        } catch {
          // The stored account does not open under this key (the key was lost or replaced).
          // Its pickle is kept aside, never overwritten, and the device starts over with a new
          // identity, which the service then registers as a new device.
          await ctx.store.set(`account-unreadable:${ctx.now()}`, stored);
          account = Account.create();
        }
      } else {
        account = Account.create();
      }
      ctx.account?.free();
      ctx.account = account;
      const keys = account.identityKeys();
      ctx.curve25519 = keys.curve25519;
      ctx.ed25519 = keys.ed25519;
      ctx.deviceSetup = { name, platform: platform || "web" };
      const deviceId = await ctx.store.get<string>("device-id");
      if (found && typeof deviceId === "string" && deviceId) {
        ctx.deviceId = deviceId;
        ctx.unconfirmed = true;
        return true;
      }
      return false;
    }, Lane.Urgent);
    if (!known) await this.adopt(await ctx.transport.myDevice());
  }

  /**
   * Takes the service's view of this sign-in's device: the same identity keeps its id, anything
   * else registers this account as a new device. Call it with the lock free.
   */
  async adopt(answer: MyDeviceAnswer): Promise<void> {
    const ctx = this.ctx;
    if (answer.device && answer.device.curve25519 === ctx.curve25519) {
      const deviceId = answer.device.id;
      await ctx.lock.run(async () => {
        ctx.deviceId = deviceId;
        await ctx.store.set("device-id", deviceId);
        await ctx.saveAccount();
      }, Lane.Urgent);
      if (answer.one_time_key_count < KEY_LOW_WATER) await this.uploadMoreKeys();
      return;
    }
    await this.publish(async () => {
      const body = await ctx.lock.run(async () => {
        const account = ctx.openAccount;
        this.topUpUnpublished();
        if (Object.keys(account.fallbackKey()).length === 0) account.generateFallbackKey();
        const fallback = Object.values(account.fallbackKey())[0];
        // The new keys are kept before the service hears of them, so none that it hands out can
        // be missing here after a crash.
        await ctx.saveAccount();
        return {
          name: ctx.deviceSetup.name,
          platform: ctx.deviceSetup.platform,
          curve25519: ctx.curve25519,
          ed25519: ctx.ed25519,
          one_time_keys: this.signedUnpublished(),
          fallback_key: fallback === undefined ? null : signedKeyText(account, fallback),
        };
      }, Lane.Urgent);
      const device = await ctx.transport.registerDevice(body);
      await ctx.lock.run(async () => {
        ctx.openAccount.markKeysAsPublished();
        ctx.deviceId = device.id;
        await ctx.store.set("device-id", ctx.deviceId);
        await ctx.saveAccount();
      }, Lane.Urgent);
    });
  }

  /**
   * Generates, uploads and marks published a batch of one-time keys. The keys are made and saved
   * under the lock, uploaded with it free, and marked published under it once the service took
   * them.
   */
  uploadMoreKeys(): Promise<void> {
    const ctx = this.ctx;
    return this.publish(async () => {
      const keys = await ctx.lock.run(async () => {
        this.topUpUnpublished();
        await ctx.saveAccount();
        return this.signedUnpublished();
      });
      await ctx.transport.uploadKeys(keys);
      await ctx.lock.run(async () => {
        ctx.openAccount.markKeysAsPublished();
        await ctx.saveAccount();
      });
    });
  }

  /**
   * Runs registrations and uploads one after another. Marking keys published marks every key
   * made so far, so no other batch may be made while one is on its way to the service.
   */
  private publish<T>(work: () => Promise<T>): Promise<T> {
    const run = this.publishing.then(work, work);
    this.publishing = run.catch(() => undefined);
    return run;
  }

  /**
   * Confirms a device id read from the store with the service. Concurrent callers share one
   * confirmation. No answer at all gives false; a refusal is raised. The service is asked with the
   * lock free.
   */
  confirm(): Promise<boolean> {
    const ctx = this.ctx;
    if (!ctx.unconfirmed) return Promise.resolve(true);
    this.confirming ??= (async () => {
      let answer: MyDeviceAnswer;
      try {
        answer = await ctx.transport.myDevice();
      } catch (error) {
        if (isNetworkFailure(error)) return false;
        throw error;
      }
      await this.adopt(answer);
      ctx.unconfirmed = false;
      return true;
    })()
      .then((confirmed) => {
        if (confirmed) ctx.hooks.onDeviceConfirmed?.();
        return confirmed;
      })
      .finally(() => {
        this.confirming = null;
      });
    return this.confirming;
  }

  /** Raises `DeviceNotReachedError` while the device cannot be confirmed. */
  async ready(): Promise<void> {
    if (!this.ctx.unconfirmed) return;
    if (!(await this.confirm())) throw new DeviceNotReachedError();
  }

  /**
   * Uploads more keys when the service runs low. One top-up at a time; failures are ignored and
   * the next batch of to-device messages tries again.
   */
  topUp(): Promise<void> {
    const ctx = this.ctx;
    this.toppingUp ??= (async () => {
      const answer = await ctx.transport.myDevice();
      if (ctx.stopped || !answer.device || answer.device.id !== ctx.deviceId) return;
      if (answer.one_time_key_count >= KEY_LOW_WATER) return;
      await this.uploadMoreKeys();
    })()
      .catch(() => undefined)
      .finally(() => {
        this.toppingUp = null;
      });
    return this.toppingUp;
  }

  /**
   * Under the lock: brings the unpublished keys up to one batch. Keys left unpublished by a failed
   * upload are sent again rather than joined by a new batch, so retries never exceed what the
   * service accepts.
   */
  private topUpUnpublished(): void {
    const account = this.ctx.openAccount;
    const missing = KEYS_PER_UPLOAD - Object.keys(account.oneTimeKeys()).length;
    if (missing > 0) account.generateOneTimeKeys(missing);
  }

  private signedUnpublished(): Record<string, string> {
    const account = this.ctx.openAccount;
    const signed: Record<string, string> = {};
    for (const [id, key] of Object.entries(account.oneTimeKeys())) signed[id] = signedKeyText(account, key);
    return signed;
  }
}
