// State shared by the parts of the crypto manager: who this device is, the store, the driver, the
// lock and the caches. Each part (identity, trust, pairwise sessions, group keys, envelopes) is a
// small class over this context, so no single file has to hold the whole engine.
import type { Account } from "../module";
import { KeyLock } from "./lock";
import type { KeyStore } from "./store";
import type { CryptoTransport } from "./transport";
import { UserCache, type Clock } from "./userCache";
import type { DeviceRecord, InnerPayload, NotificationKey, OutgoingItem, SigningState, TrustNotice } from "./types";

/**
 * Hooks for the parts of the engine that live elsewhere (key backup, device approval, escrow) and
 * for the chat engine. Every hook is optional; a missing one means that work is not done here.
 * Hooks called while the lock is held (marked below) must not wait for the lock themselves and
 * must not reach the service. The others are called with the lock free: they take it themselves
 * (through `CryptoManager.locked`) around reads-then-writes of key state, never across network
 * calls.
 */
export interface EngineHooks {
  onTrustNotice?(notice: TrustNotice): void;
  onTrustNoticesChanged?(notices: TrustNotice[]): void;
  onNotificationKey?(key: NotificationKey): void;
  /** The device was confirmed by the service for the first time in this run. */
  onDeviceConfirmed?(): void;
  /** A group key was stored that the current backup does not hold yet. */
  scheduleBackup?(): void;
  /** A message needs a key that this device lacks: look in the key backup soon. */
  scheduleRestore?(delayMs: number): void;
  /** The version of the current key backup, or null when there is none. */
  backupVersion?(): string | null;
  /** Under the lock: the backup-keys payload for a new own device, or null when none is held. */
  backupKeysFor?(device: DeviceRecord): Promise<OutgoingItem["body"] | null>;
  /** After history went to new own devices: hand them the signing key too. */
  shareSigningKey?(devices: DeviceRecord[]): Promise<void>;
  /** The signed-in user's signing key changed to `key`: drop a locally held key that differs. */
  ownSigningKeyChanged?(key: string): Promise<void>;
  /** Offer the backup key to own devices that lack it (after history was shared). */
  offerBackupKey?(): Promise<void>;
}

/** A decrypted to-device payload with what is known about its sender. */
export interface IncomingPayload {
  payload: InnerPayload;
  senderUser: string;
  sender: DeviceRecord;
  trusted: boolean;
}

/** Who may send a payload kind, checked before its handler runs. */
export enum Requirement {
  /** Any device in the sender's device list. */
  KnownDevice = "known",
  /** A device the sender's signing state vouches for. */
  TrustedDevice = "trusted",
  /** A trusted device of the signed-in user. */
  OwnTrustedDevice = "own-trusted",
}

/**
 * A handler of one payload kind. It answers the chat ids for which group keys arrived. It runs with
 * the lock free, so it may look things up on the service, and takes the lock itself around its
 * reads-then-writes of key state.
 */
export type PayloadHandler = (incoming: IncomingPayload, batch: BatchScope) => Promise<string[] | void>;

/** What a handler may do beyond its own answer: queue replies and follow-ups of the batch. */
export interface BatchScope {
  reply(items: OutgoingItem[]): void;
  /** Work to run once the batch has ended (its replies sent), with the lock free; failures are ignored. */
  afterBatch(work: () => Promise<void>): void;
}

export interface EngineOptions {
  userId: string;
  store: KeyStore;
  transport: CryptoTransport;
  pickleKey: () => Promise<Uint8Array>;
  hooks?: EngineHooks;
  now?: Clock;
  /** Timers, replaceable in tests. */
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class EngineContext {
  readonly userId: string;
  readonly store: KeyStore;
  readonly transport: CryptoTransport;
  readonly hooks: EngineHooks;
  readonly now: Clock;
  readonly lock = new KeyLock();
  readonly devices: UserCache<DeviceRecord[]>;
  readonly signing: UserCache<SigningState>;
  /** Per user id: the id that user answers to after an account merge, or null. */
  readonly mergedInto = new Map<string, string | null>();
  readonly setTimer: (fn: () => void, ms: number) => unknown;
  readonly clearTimer: (handle: unknown) => void;
  readonly loadPickleKey: () => Promise<Uint8Array>;

  account: Account | null = null;
  pickleKey: Uint8Array = new Uint8Array(0);
  deviceId = "";
  curve25519 = "";
  ed25519 = "";
  deviceSetup = { name: "", platform: "web" };
  unconfirmed = false;
  stopped = false;

  constructor(options: EngineOptions) {
    this.userId = options.userId;
    this.store = options.store;
    this.transport = options.transport;
    this.hooks = options.hooks ?? {};
    this.now = options.now ?? Date.now;
    this.loadPickleKey = options.pickleKey;
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    this.devices = new UserCache((user) => this.transport.userDevices(user), this.now);
    this.signing = new UserCache((user) => this.transport.signing(user), this.now);
  }

  /** The open account; using the engine before `start` is a programming error. */
  get openAccount(): Account {
    if (!this.account) throw new Error("The encryption engine has not started.");
    return this.account;
  }

  async saveAccount(): Promise<void> {
    await this.store.set("account", this.openAccount.pickle(this.pickleKey));
  }
}

/** Releases module objects whatever happens; each object is released once. */
export function release(...objects: ({ free(): void } | null | undefined)[]): void {
  for (const o of objects) o?.free();
}

/** Splits a list into slices of at most `size` items. */
export function slices<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}
