// Devices for the engine's tests: full engine devices over the reference service, a bare device
// that speaks Olm by hand (to send what a well-behaved engine never would), and a user's signing
// key as device approval would set it up.
import { afterAll, afterEach, beforeAll } from "vitest";
import { Account, initCrypto, Session } from "../../module";
import { CryptoManager, type CryptoManagerOptions } from "../manager";
import { MemoryStore } from "../store";
import { apiTransport, type CryptoTransport } from "../transport";
import { deviceStatement } from "../trust";
import { signedKeyText } from "../identity";
import type { DeviceRecord, MessageRecord, OlmContent } from "../types";
import { TestService, type SignedIn } from "./service";

export interface EngineDevice {
  who: SignedIn;
  manager: CryptoManager;
  store: MemoryStore;
  pickleKey: Uint8Array;
  transport: CryptoTransport;
  /** Timers the engine set; they only run when a test runs them. */
  timers: { fn: () => void; ms: number }[];
}

const started: CryptoManager[] = [];

/** Stops every engine made since the last call. */
export function stopEngines(): void {
  for (const m of started.splice(0)) m.stop();
}

/**
 * Loads the encryption module and starts one reference service for a test file, and stops the
 * engines each test started. The service is read through the answer once the file's set-up ran.
 */
export function serviceForFile(): { readonly svc: TestService } {
  const file = {} as { svc: TestService };
  beforeAll(async () => {
    await initCrypto();
    file.svc = await TestService.start();
  });
  afterAll(() => file.svc?.stop());
  afterEach(() => stopEngines());
  return file;
}

export function randomKey(): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(32));
}

/** A started engine for one sign-in, with its own in-memory store. */
export async function engineDevice(who: SignedIn, name = "Test device", extra: Partial<CryptoManagerOptions> = {}): Promise<EngineDevice> {
  const store = new MemoryStore();
  const pickleKey = randomKey();
  const transport = apiTransport(who.api);
  const timers: EngineDevice["timers"] = [];
  const manager = new CryptoManager({
    userId: who.userId,
    store,
    transport,
    pickleKey: async () => pickleKey,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => undefined,
    ...extra,
  });
  started.push(manager);
  await manager.start(name, "desktop");
  return { who, manager, store, pickleKey, transport, timers };
}

/** A device that registers real keys and encrypts Olm by hand. */
export class RawDevice {
  private constructor(
    readonly who: SignedIn,
    readonly account: Account,
    readonly id: string,
    readonly curve25519: string,
    readonly ed25519: string,
  ) {}

  static async register(who: SignedIn, oneTimeKeys = 5, fallback = true): Promise<RawDevice> {
    const account = Account.create();
    account.generateOneTimeKeys(oneTimeKeys);
    if (fallback) account.generateFallbackKey();
    const keys = account.identityKeys();
    const signed: Record<string, string> = {};
    for (const [id, key] of Object.entries(account.oneTimeKeys())) signed[id] = signedKeyText(account, key);
    const fb = Object.values(account.fallbackKey())[0];
    const device = await who.api.request<DeviceRecord>("POST", "/api/devices", {
      name: "Raw device",
      platform: "web",
      curve25519: keys.curve25519,
      ed25519: keys.ed25519,
      one_time_keys: signed,
      fallback_key: fb === undefined ? null : signedKeyText(account, fb),
    });
    account.markKeysAsPublished();
    return new RawDevice(who, account, device.id, keys.curve25519, keys.ed25519);
  }

  /** Opens an Olm session to a device with a key claimed from the service. */
  async openSession(to: { id: string; curve25519: string }): Promise<Session> {
    const claimed = await this.who.api.request<Record<string, { key: string }>>("POST", "/api/keys/claim", { device_ids: [to.id] });
    const { key } = JSON.parse(claimed[to.id]!.key) as { key: string };
    return this.account.createOutboundSession(to.curve25519, key);
  }

  /** The binding fields an honest sender would add for `to`. */
  binding(to: { id: string; ed25519: string }) {
    return { sender_user: this.who.userId, sender_device: this.id, sender_ed25519: this.ed25519, recipient_device: to.id, recipient_ed25519: to.ed25519 };
  }

  encrypt(session: Session, payload: unknown): OlmContent {
    const m = session.encrypt(JSON.stringify(payload));
    return { sender_key: this.curve25519, type: m.type, body: m.body };
  }

  async post(toDeviceId: string, contents: OlmContent[]): Promise<void> {
    await this.who.api.request("POST", "/api/to-device", { messages: contents.map((content) => ({ device_id: toDeviceId, type: "m.olm", content })) });
  }
}

/**
 * Gives a user a signing key that approves exactly the listed devices, as device approval does.
 * Answers the signing account, which can approve more devices later.
 */
export async function approveDevices(owner: SignedIn, devices: DeviceRecord[], signingKey?: Account): Promise<Account> {
  const key = signingKey ?? Account.create();
  const publicKey = key.identityKeys().ed25519;
  const signatures: Record<string, string> = {};
  for (const d of devices) signatures[d.id] = key.sign(deviceStatement(d));
  const current = await owner.api.request<{ key: string | null }>("GET", `/api/users/${owner.userId}/signing`);
  if (current.key === publicKey) {
    for (const [id, signature] of Object.entries(signatures)) await owner.api.request("POST", `/api/devices/${id}/signature`, { signature });
  } else {
    await owner.api.request("PUT", "/api/devices/signing-key", { key: publicKey, replaces: current.key, signatures });
  }
  return key;
}

/** A chat as the engine needs it, made on the service by its first member. */
export async function groupChat(creator: SignedIn, others: SignedIn[], title = "Group"): Promise<{ id: string; members: { user: { id: string } }[] }> {
  const chat = await creator.api.request<{ id: string }>("POST", "/api/chats", { kind: "group", title, member_ids: others.map((o) => o.userId) });
  return fullChat(creator, chat.id);
}

export async function fullChat(who: SignedIn, chatId: string): Promise<{ id: string; members: { user: { id: string } }[] }> {
  return who.api.request("GET", `/api/chats/${chatId}`);
}

/** Posts an envelope as a message of the chat and answers the stored record. */
export async function postMessage(who: SignedIn, chatId: string, envelope: unknown): Promise<Record<string, unknown> & { id: string; chat_id: string }> {
  return who.api.request("POST", `/api/chats/${chatId}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope });
}

export async function freshSignIn(svc: TestService, who: SignedIn): Promise<SignedIn> {
  return svc.signIn(who.email);
}

export type TestChat = Awaited<ReturnType<typeof groupChat>>;

/** Encrypts a content for the chat from a device, posts it and answers the stored message record. */
export async function sendContent(from: EngineDevice, chat: TestChat, content: unknown): Promise<MessageRecord> {
  const envelope = await from.manager.encrypt(chat, content);
  return (await postMessage(from.who, chat.id, envelope)) as unknown as MessageRecord;
}
