// The crypto manager: one per signed-in user. It owns the device's account, the caches and the
// single lock under which all stored key state changes, and offers the operations the chat engine
// and the other parts of the encryption subsystem use. The work itself is done by the parts it
// wires together (identity, trust, pairwise sessions, group keys, outbound sessions, envelopes);
// network I/O goes only through the injected driver and state only through the injected store.
// No part waits on the network while it holds the lock: a decryption never waits behind a key
// share, a key request or a read of the to-device queue.
import { Lane } from "./lock";
import { EngineContext, type EngineOptions, type PayloadHandler, type Requirement } from "./context";
import { DeviceIdentity } from "./identity";
import { TrustBook } from "./trust";
import { PairwiseSessions } from "./pairwise";
import { GroupKeys, memberIds } from "./groups";
import { OutboundSessions } from "./outbound";
import { Envelopes, type ContentValidator } from "./envelope";
import { BackupRecords } from "./backupRecords";
import type { EngineHooks } from "./context";
import type { KeyStore } from "./store";
import type {
  ChatMembers, DecryptOutcome, DeviceRecord, Envelope, MessageRecord, NotificationKey, OutgoingItem, SigningState, Trust, TrustNotice,
} from "./types";

export interface CryptoManagerOptions extends EngineOptions {
  /** The messaging layer's content check; by default any object with a string `type` passes. */
  validateContent?: ContentValidator;
}

export class CryptoManager {
  private readonly ctx: EngineContext;
  private readonly identity: DeviceIdentity;
  private readonly trustBook: TrustBook;
  private readonly pairwise: PairwiseSessions;
  private readonly groups: GroupKeys;
  private readonly outbound: OutboundSessions;
  private readonly envelopes: Envelopes;
  /** The group keys as the key backup sees them; use only under `locked`. */
  readonly backupRecords: BackupRecords;

  constructor(options: CryptoManagerOptions) {
    this.ctx = new EngineContext(options);
    this.identity = new DeviceIdentity(this.ctx);
    this.trustBook = new TrustBook(this.ctx);
    this.pairwise = new PairwiseSessions(this.ctx, this.identity, this.trustBook);
    this.groups = new GroupKeys(this.ctx, this.trustBook, this.pairwise);
    this.outbound = new OutboundSessions(this.ctx, this.trustBook, this.pairwise, this.groups);
    this.envelopes = new Envelopes(this.ctx, this.identity, this.trustBook, this.groups, this.outbound);
    if (options.validateContent) this.envelopes.validate = options.validateContent;
    this.backupRecords = new BackupRecords(this.ctx, this.groups);
  }

  /**
   * Adds hooks of a part that is wired after the manager was made (key backup, device approval).
   * A hook that is already set keeps running, before the added one.
   */
  extendHooks(more: EngineHooks): void {
    const hooks = this.ctx.hooks as Record<string, unknown>;
    for (const [name, added] of Object.entries(more) as [string, (...args: unknown[]) => unknown][]) {
      const existing = hooks[name] as ((...args: unknown[]) => unknown) | undefined;
      hooks[name] = existing
        ? (...args: unknown[]) => {
            existing(...args);
            return added(...args);
          }
        : added;
    }
  }

  /** This device's own Ed25519 signature over a text (for statements that name this device). */
  signAsDevice(text: string): string {
    return this.ctx.openAccount.sign(text);
  }

  // ---- Identity ----

  get userId(): string {
    return this.ctx.userId;
  }
  get deviceId(): string {
    return this.ctx.deviceId;
  }
  get curve25519(): string {
    return this.ctx.curve25519;
  }
  get ed25519(): string {
    return this.ctx.ed25519;
  }
  get deviceUnconfirmed(): boolean {
    return this.ctx.unconfirmed;
  }
  get stopped(): boolean {
    return this.ctx.stopped;
  }

  /** Opens or creates this device's account and registers it, or adopts the stored device id. */
  async start(name = "", platform = "web"): Promise<void> {
    await this.identity.start(name, platform);
    // Notices about devices that were approved or removed while this device was away are settled
    // once per start, in the background; a failure leaves them for the next change.
    void this.trustBook.recheckAll().catch(() => undefined);
  }

  /** Stops timers and releases the account; the manager is not used afterwards. */
  stop(): void {
    this.ctx.stopped = true;
    this.groups.stop();
    this.ctx.account?.free();
    this.ctx.account = null;
  }

  confirmDevice(): Promise<boolean> {
    return this.identity.confirm();
  }

  /** Raises "This device has not reached the server yet." while the device cannot be confirmed. */
  ready(): Promise<void> {
    return this.identity.ready();
  }

  /**
   * Uploads more one-time keys when the service runs low; joins a top-up already running. Never
   * fails: a failed top-up is tried again after the next batch of to-device messages.
   */
  topUpKeys(): Promise<void> {
    return this.identity.topUp();
  }

  async removeDevice(deviceId: string): Promise<void> {
    await this.ctx.transport.removeDevice(deviceId);
    this.forgetDevices(this.ctx.userId);
  }

  // ---- Devices and trust ----

  devicesOf(userId: string, force = false): Promise<DeviceRecord[]> {
    return this.trustBook.devicesOf(userId, force);
  }
  signingOf(userId: string, force = false): Promise<SigningState> {
    return this.trustBook.signingOf(userId, force);
  }
  /** Stores a signing state that a write call returned. */
  keepSigning(userId: string, state: SigningState): void {
    this.ctx.signing.put(userId, state);
  }
  trustOf(userId: string, force = false): Promise<Trust> {
    return this.trustBook.trustOf(userId, force);
  }
  revalidateDevices(): void {
    this.trustBook.revalidateDevices();
  }
  forgetDevices(userId?: string): void {
    this.trustBook.forgetDevices(userId);
  }
  /** Fetches signing states and devices of every member in parallel, ignoring errors. */
  warm(chat: ChatMembers): Promise<void> {
    return this.trustBook.warm(memberIds(chat));
  }

  trustNotices(): Promise<TrustNotice[]> {
    return this.trustBook.trustNotices();
  }
  dismissTrustNotice(id: string): Promise<void> {
    return this.trustBook.dismiss(id);
  }
  recheckTrustNotices(userId: string): Promise<void> {
    return this.trustBook.recheck(userId);
  }
  recheckAllTrustNotices(): Promise<void> {
    return this.trustBook.recheckAll();
  }

  // ---- To-device messages ----

  /**
   * Encrypts and sends payloads to devices; answers the ids of the devices reached. Call it with
   * the lock free (never from inside `locked`): it takes the lock itself, only around its changes
   * of session state, and reaches the service with it free.
   */
  olmSend(items: readonly OutgoingItem[]): Promise<Set<string>> {
    return this.pairwise.olmSend(items);
  }

  /** Reads the to-device queue; answers the chat ids for which group keys arrived. */
  processToDevice(): Promise<string[]> {
    return this.pairwise.processToDevice();
  }

  /** Wires the handler of a payload kind owned by another part (backup, approval, escrow). */
  handlePayload(kind: string, requirement: Requirement, handler: PayloadHandler): void {
    this.pairwise.handle(kind, requirement, handler);
  }

  /**
   * Runs work under the manager's lock; for other parts of the subsystem. The work must not reach
   * the service or wait for the lock: do network calls before or after, with the lock free.
   */
  locked<T>(job: () => Promise<T>, lane: Lane = Lane.Normal): Promise<T> {
    return this.ctx.lock.run(job, lane);
  }

  /** The reasons of recently dropped to-device messages, newest last. */
  get droppedMessages(): readonly string[] {
    return this.pairwise.dropped;
  }

  // ---- Group sessions ----

  /** Makes sure the chat has a session whose key reached every trusted member device. */
  async prepare(chat: ChatMembers): Promise<void> {
    await this.identity.ready();
    await this.trustBook.warm(memberIds(chat));
    await this.outbound.prepare(chat);
  }

  /** Discards the chat's outbound session, so that the next message starts a new one. */
  rotate(chatId: string): Promise<void> {
    return this.outbound.rotate(chatId);
  }

  requestKeys(options: { force?: boolean } = {}): Promise<number> {
    return this.groups.requestKeys(options);
  }

  shareWithNewOwnDevices(): Promise<number> {
    return this.groups.shareWithNewOwnDevices();
  }

  /**
   * History for new own devices, the backup key offered to them, then missing keys asked for
   * with force; every failure is ignored. Runs after start-up, when the user's devices change and after an account merge.
   */
  async shareKeys(): Promise<void> {
    await this.groups.shareWithNewOwnDevices().catch(() => undefined);
    await this.ctx.hooks.offerBackupKey?.().catch(() => undefined);
    await this.groups.requestKeys({ force: true }).catch(() => undefined);
  }

  /**
   * Copies the group sessions of an older store once; `afterImport` runs with the lock free (it
   * takes the lock itself for changes of key state) before the import is marked done.
   */
  importSessionsFrom(other: KeyStore, otherPickleKey: Uint8Array, otherUserId: string, afterImport?: () => Promise<void>): Promise<string[]> {
    return this.groups.importSessionsFrom(other, otherPickleKey, otherUserId, afterImport);
  }

  notificationKeys(limit?: number): Promise<NotificationKey[]> {
    return this.groups.notificationKeys(limit);
  }

  /** Marks wanted sessions whose key can no longer come (used by key backup). */
  markLost(sessionIds: readonly string[]): Promise<void> {
    return this.ctx.lock.run(() => this.groups.markLost(sessionIds));
  }

  /** Drops wanted entries of chats whose keys are now held (after a backup restore). */
  forgetWanted(chatIds: readonly string[]): Promise<void> {
    return this.ctx.lock.run(() => this.groups.forgetWanted(chatIds));
  }

  // ---- Envelopes ----

  encrypt(chat: ChatMembers, content: unknown): Promise<Envelope> {
    return this.envelopes.encrypt(chat, content);
  }

  /** Never raises: every failure is an outcome with its reason. */
  decrypt(message: MessageRecord): Promise<DecryptOutcome> {
    return this.envelopes.decrypt(message);
  }

  // ---- Realtime notices ----

  /** The socket (re)connected: cached device lists are refreshed on their next use. */
  onSocketConnect(): void {
    this.revalidateDevices();
  }

  /**
   * A user's devices changed. For the signed-in user, new own devices get history and missing
   * keys are asked for again; for another user, missing keys are asked for again and that user's
   * device notices are settled.
   */
  async onDevicesChanged(userId: string): Promise<void> {
    this.forgetDevices(userId);
    if (userId === this.ctx.userId) {
      await this.shareKeys();
      return;
    }
    await this.groups.requestKeys({ force: true }).catch(() => undefined);
    await this.trustBook.recheck(userId).catch(() => undefined);
  }

  /** A chat's members changed: every cached device list may be stale. */
  onChatMembersChanged(): void {
    this.forgetDevices();
  }

  /** An account was merged: lists are stale, and for the signed-in user own devices get keys. */
  async onAccountMerged(userId: string): Promise<void> {
    this.forgetDevices();
    if (userId === this.ctx.userId) await this.shareKeys();
  }

  /** A user came online: devices that may hold missing keys can answer now. */
  async onPresence(_userId: string, online: boolean): Promise<void> {
    if (online) await this.groups.requestKeys({ force: true }).catch(() => undefined);
  }
}
