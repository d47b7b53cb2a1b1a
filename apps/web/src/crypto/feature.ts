// The encryption feature: the device's keys and the group keys of the user's chats, driven by the
// client's lifecycle. It starts the crypto manager (creating or loading this device's account and
// registering it), imports the keys of older stores of a merged account, shares keys with the
// user's other devices once this device is confirmed, reads the to-device queue in every catch-up
// and on its notices, and keeps the device notices that chats show in their band.
import type { MessageCrypto } from "../chat/types";
import type { ChatClient } from "../session/chatClient";
import type { Feature } from "../session/feature";
import type { EventHandlers } from "../realtime/dispatcher";
import { apiTransport, CryptoManager, type ContentValidator, type TrustNotice } from "./engine";

export const ENCRYPTION = "encryption";

export interface EncryptionState {
  /** Device notices (new unapproved devices, changed safety numbers), newest last. */
  readonly notices: readonly TrustNotice[];
}

type KeysListener = (chatIds: string[]) => void;

export class EncryptionFeature implements Feature {
  readonly name = ENCRYPTION;
  readonly manager: CryptoManager;
  private state: EncryptionState = { notices: [] };
  private readonly listeners = new Set<() => void>();
  private readonly keyListeners = new Set<KeysListener>();

  constructor(
    private readonly client: ChatClient,
    validateContent?: ContentValidator,
  ) {
    this.manager = new CryptoManager({
      userId: client.me.id,
      store: client.store,
      transport: apiTransport(client.api),
      // The store owner's key: the same key that seals the store, so a merged account's keys open.
      pickleKey: client.deps.pickleKey,
      validateContent,
      hooks: {
        onDeviceConfirmed: () => void this.shareKeys(),
        onTrustNotice: (notice) => this.setNotices([...this.state.notices.filter((n) => n.id !== notice.id), notice]),
        onTrustNoticesChanged: (notices) => this.setNotices(notices),
      },
    });
  }

  /** The envelopes messaging encrypts and decrypts with. */
  get messageCrypto(): MessageCrypto {
    return this.manager as unknown as MessageCrypto;
  }

  // ---- Observable state ----

  getSnapshot = (): EncryptionState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private setNotices(notices: readonly TrustNotice[]): void {
    this.state = { notices };
    for (const l of [...this.listeners]) l();
  }

  /** Dismisses a device notice; the same notice is never raised again. */
  async dismissNotice(id: string): Promise<void> {
    await this.manager.dismissTrustNotice(id);
    this.setNotices(this.state.notices.filter((n) => n.id !== id));
  }

  /** Listeners learn the chats for which group keys arrived (waiting messages may now open). */
  onKeysArrived(listener: KeysListener): () => void {
    this.keyListeners.add(listener);
    return () => this.keyListeners.delete(listener);
  }

  /** Tells the listeners that keys for these chats arrived (from here or from the key backup). */
  keysArrived(chatIds: readonly string[]): void {
    const unique = [...new Set(chatIds)];
    if (!unique.length) return;
    for (const l of [...this.keyListeners]) l(unique);
  }

  // ---- Lifecycle ----

  async start(): Promise<void> {
    const deps = this.client.deps;
    await this.manager.start(deps.deviceName, deps.device === "desktop" ? "desktop" : "web");
    this.setNotices(await this.manager.trustNotices().catch(() => []));
    await this.importOlderStores();
    // A device confirmed at start shares keys now; otherwise the first confirmation does.
    if (!this.manager.deviceUnconfirmed) void this.shareKeys();
  }

  ready(): Promise<boolean> {
    return this.manager.confirmDevice().catch(() => false);
  }

  connected(): void {
    this.manager.onSocketConnect();
  }

  catchUp(): Promise<void> {
    return this.processToDevice();
  }

  stop(): void {
    this.manager.stop();
  }

  readonly events: EventHandlers = {
    to_device: () => this.processToDevice(),
    "devices.changed": (p) => this.manager.onDevicesChanged(p.user_id),
    "chat.updated": (p) => {
      if (p.members !== undefined) this.manager.onChatMembersChanged();
    },
    presence: (p) => this.manager.onPresence(p.user_id, p.online === true),
    "account.merged": (p) => this.manager.onAccountMerged(p.user_id),
  };

  // ---- Work ----

  private async processToDevice(): Promise<void> {
    this.keysArrived(await this.manager.processToDevice());
  }

  /** History for new own devices and missing keys asked for; failures wait for the next trigger. */
  private async shareKeys(): Promise<void> {
    if (this.manager.stopped) return;
    await this.manager.shareKeys().catch(() => undefined);
  }

  /**
   * The group keys of the older stores of a merged account move into this store once (each older
   * store is marked as imported); messages that waited for them can then open.
   */
  private async importOlderStores(): Promise<void> {
    const older = (await this.client.deps.olderStores?.().catch(() => [])) ?? [];
    for (const { userId, store, key } of older) {
      if (!key) continue;
      const chats = await this.manager.importSessionsFrom(store, key, userId).catch(() => [] as string[]);
      this.keysArrived(chats);
    }
  }
}
