// Olm sessions with other devices and the to-device messages that travel over them: choosing and
// storing sessions, opening new ones with claimed one-time keys, sending payloads, and reading the
// queue with every check that binds a payload to its sender and to this device.
import { Session, verifySignature } from "../module";
import { Lane } from "./lock";
import { release, slices, Requirement, type BatchScope, type EngineContext, type PayloadHandler } from "./context";
import type { DeviceIdentity } from "./identity";
import type { TrustBook } from "./trust";
import type { DeviceRecord, IncomingToDevice, InnerPayload, OlmContent, OutgoingItem, OutgoingToDevice } from "./types";

/** Sessions kept per peer device, newest first. */
export const MAX_SESSIONS_PER_DEVICE = 5;
/** Messages per `sendToDevice` call. */
export const SEND_SLICE = 1000;
/**
 * Bytes of message bodies per `sendToDevice` call, well inside the service's request limit, so that
 * a slice of large payloads (forwarded keys for many devices) is split further instead of refused.
 */
export const SEND_SLICE_BYTES = 4 * 1024 * 1024;
/** Devices per key claim, as the service takes them. */
export const CLAIM_SLICE = 1000;
/** The service's page size: a full page means more may wait. */
export const TO_DEVICE_PAGE = 200;
/** Pages read per batch; the next to-device notice or catch-up goes on from the cursor. */
export const MAX_PAGES = 20;

/** Payload kinds that the signed-in user's own devices send, re-checked once with fresh trust. */
const OWN_KINDS_RECHECKED = new Set(["backup_keys", "backup_key_request", "backup_keys_ack", "self_signing_key"]);

/** Why one incoming message was dropped; none of these texts reach the user. */
export class ToDeviceError extends Error {
  override name = "ToDeviceError";
}

interface Registered {
  requirement: Requirement;
  handler: PayloadHandler | null;
}

const sessionKey = (peerKey: string) => "olm:" + peerKey;

export class PairwiseSessions {
  private readonly kinds = new Map<string, Registered>();
  /** Key claims in flight, by device id, settled once their sessions are stored. */
  private readonly claiming = new Map<string, Promise<void>>();
  /** The batch reading the queue now, and the one more batch asked for while it runs. */
  private reading: Promise<string[]> | null = null;
  private readAgain: Promise<string[]> | null = null;
  /** Why the most recent dropped messages were dropped, newest last; for diagnostics and tests. */
  readonly dropped: string[] = [];

  constructor(
    private readonly ctx: EngineContext,
    private readonly identity: DeviceIdentity,
    private readonly trust: TrustBook,
  ) {
    // The payload kinds of key backup, device approval and escrow are known here even before their
    // handlers are wired, so that their sender checks apply and they are not "unknown".
    for (const kind of ["backup_keys", "backup_key_request", "backup_keys_ack", "escrow_choice", "self_signing_key"]) {
      this.kinds.set(kind, { requirement: Requirement.OwnTrustedDevice, handler: null });
    }
  }

  /** Wires the handler of one payload kind. */
  handle(kind: string, requirement: Requirement, handler: PayloadHandler): void {
    this.kinds.set(kind, { requirement, handler });
  }

  // ---- Stored sessions ----

  /** Stores a session first in its peer's list, replacing an older copy of the same session. */
  async saveSession(peerKey: string, session: Session): Promise<void> {
    const ctx = this.ctx;
    const id = session.sessionId();
    const stored = (await ctx.store.get<string[]>(sessionKey(peerKey))) ?? [];
    const kept: string[] = [];
    for (const pickle of stored) {
      let other: Session | null = null;
      try {
        other = Session.unpickle(pickle, ctx.pickleKey);
        if (other.sessionId() !== id) kept.push(pickle);
      } catch {
        // A pickle that no longer opens is of no use to anyone; it is left out.
      } finally {
        release(other);
      }
    }
    await ctx.store.set(sessionKey(peerKey), [session.pickle(ctx.pickleKey), ...kept].slice(0, MAX_SESSIONS_PER_DEVICE));
  }

  private async storedPickles(peerKey: string): Promise<string[]> {
    const stored = await this.ctx.store.get<unknown>(sessionKey(peerKey));
    return Array.isArray(stored) ? stored.filter((p): p is string => typeof p === "string") : [];
  }

  // ---- Sending ----

  /**
   * Encrypts each item for its device and sends them all; answers the ids of the devices that a
   * message was made for. A device with no session and no claimable, correctly signed key gets
   * nothing. Call it with the lock free: it takes the lock only to open, make and save sessions,
   * and claims keys and sends with the lock free, so that decryptions never wait on the service.
   * A rejection means some messages may not have left; the sessions were advanced all the same.
   */
  async olmSend(items: readonly OutgoingItem[], lane: Lane = Lane.Normal): Promise<Set<string>> {
    const ctx = this.ctx;
    if (items.length === 0) return new Set();
    const devices = new Map<string, DeviceRecord>();
    for (const item of items) if (!devices.has(item.device.id)) devices.set(item.device.id, item.device);

    const plan = await ctx.lock.run(() => this.planClaims([...devices.values()]), lane);
    if (plan.claim.length > 0) await this.claimSessions(plan.claim, plan.done, lane);
    await Promise.all(plan.waitFor);
    const { messages, reached } = await ctx.lock.run(() => this.encryptItems(items, devices), lane);
    for (const slice of sendSlices(messages)) await ctx.transport.sendToDevice(slice);
    return reached;
  }

  /**
   * Under the lock: the devices without a stored session that this send claims keys for, and the
   * claims of other sends to wait for. A device's key is claimed by one send at a time, so two
   * sends to a new device use one one-time key and one session between them.
   */
  private async planClaims(devices: DeviceRecord[]): Promise<{ claim: DeviceRecord[]; waitFor: Promise<void>[]; done: () => void }> {
    const claim: DeviceRecord[] = [];
    const waitFor = new Set<Promise<void>>();
    for (const device of devices) {
      const inFlight = this.claiming.get(device.id);
      if (inFlight) {
        waitFor.add(inFlight);
        continue;
      }
      const session = await this.newestSession(device.curve25519);
      if (session) release(session);
      else claim.push(device);
    }
    if (claim.length === 0) return { claim, waitFor: [...waitFor], done: () => undefined };
    let settle!: () => void;
    const claimed = new Promise<void>((resolve) => (settle = resolve));
    for (const device of claim) this.claiming.set(device.id, claimed);
    const done = () => {
      for (const device of claim) if (this.claiming.get(device.id) === claimed) this.claiming.delete(device.id);
      settle();
    };
    return { claim, waitFor: [...waitFor], done };
  }

  /**
   * Claims one-time keys with the lock free and, under the lock, opens a session from each and
   * stores it at once: a claimed key is used up on the service, so its session is kept even when
   * nothing is sent on it in the end, and it is stored before any pre-key message made with it
   * leaves, so that the peer's answer finds it.
   */
  private async claimSessions(devices: DeviceRecord[], done: () => void, lane: Lane): Promise<void> {
    const ctx = this.ctx;
    try {
      for (const part of slices(devices, CLAIM_SLICE)) {
        const claimed = await ctx.transport.claimKeys(part.map((d) => d.id));
        await ctx.lock.run(async () => {
          let made = false;
          for (const device of part) {
            const session = this.sessionFromClaim(device, claimed?.[device.id]);
            if (!session) continue;
            try {
              await this.saveSession(device.curve25519, session);
              made = true;
            } finally {
              release(session);
            }
          }
          if (made) await ctx.saveAccount();
        }, lane);
      }
    } finally {
      done();
    }
  }

  /** Under the lock: each item encrypted with its device's newest session, the sessions saved. */
  private async encryptItems(items: readonly OutgoingItem[], devices: Map<string, DeviceRecord>): Promise<{ messages: OutgoingToDevice[]; reached: Set<string> }> {
    const ctx = this.ctx;
    const reached = new Set<string>();
    const messages: OutgoingToDevice[] = [];
    const sessions = new Map<string, Session>();
    try {
      for (const device of devices.values()) {
        const session = await this.newestSession(device.curve25519);
        if (session) sessions.set(device.id, session);
      }
      for (const item of items) {
        const session = sessions.get(item.device.id);
        if (!session) continue;
        const payload: InnerPayload = {
          ...item.body,
          sender_user: ctx.userId,
          sender_device: ctx.deviceId,
          sender_ed25519: ctx.ed25519,
          recipient_device: item.device.id,
          recipient_ed25519: item.device.ed25519,
        };
        const encrypted = session.encrypt(JSON.stringify(payload));
        messages.push({ device_id: item.device.id, type: "m.olm", content: { sender_key: ctx.curve25519, type: encrypted.type, body: encrypted.body } });
        reached.add(item.device.id);
      }
      // Sessions are saved before anything is sent: a failed send must not leave the stored
      // ratchet behind the one that produced messages a retry would send again.
      for (const [deviceId, session] of sessions) {
        if (reached.has(deviceId)) await this.saveSession(devices.get(deviceId)!.curve25519, session);
      }
      return { messages, reached };
    } finally {
      release(...sessions.values());
    }
  }

  /** The newest stored session with a peer that still opens, or null. */
  private async newestSession(peerKey: string): Promise<Session | null> {
    for (const pickle of await this.storedPickles(peerKey)) {
      try {
        return Session.unpickle(pickle, this.ctx.pickleKey);
      } catch {
        // Try the next one.
      }
    }
    return null;
  }

  private sessionFromClaim(device: DeviceRecord, claim: { key?: unknown } | undefined): Session | null {
    if (!claim || typeof claim.key !== "string") return null;
    let signed: unknown;
    try {
      signed = JSON.parse(claim.key);
    } catch {
      return null;
    }
    const { key, signature } = (signed ?? {}) as { key?: unknown; signature?: unknown };
    if (typeof key !== "string" || typeof signature !== "string") return null;
    if (!verifySignature(device.ed25519, key, signature)) return null;
    try {
      return this.ctx.openAccount.createOutboundSession(device.curve25519, key);
    } catch {
      return null;
    }
  }

  // ---- Receiving ----

  /**
   * Reads the to-device queue and answers the chat ids for which group keys arrived. Nothing is
   * read while the device is unconfirmed and cannot be confirmed.
   */
  async processToDevice(): Promise<string[]> {
    const ctx = this.ctx;
    if (ctx.unconfirmed) {
      const confirmed = await this.identity.confirm().catch(() => false);
      if (!confirmed) return [];
    }
    const chats = await this.readQueue();
    void this.identity.topUp();
    return chats;
  }

  /** Hook for the group-key part: drop wanted entries of chats whose keys arrived. */
  afterKeys: (chatIds: string[]) => Promise<void> = async () => undefined;

  /**
   * One batch at a time, since a batch reads the queue from the stored cursor. A call while a
   * batch runs asks for one more batch after it (the notice may be about messages that came after
   * the running batch read its page); every call made meanwhile shares that one.
   */
  private readQueue(): Promise<string[]> {
    if (this.reading === null) {
      this.reading = this.batch().finally(() => {
        this.reading = null;
      });
      return this.reading;
    }
    this.readAgain ??= this.reading
      .catch(() => undefined)
      .then(() => {
        this.readAgain = null;
        return this.readQueue();
      });
    return this.readAgain;
  }

  /**
   * Reads up to MAX_PAGES pages of the queue. The lock is taken only to decrypt each message and
   * by handlers around their changes of key state; reading the queue, looking up senders and
   * sending replies happen with it free, so that decryptions of chat messages go on meanwhile.
   */
  private async batch(): Promise<string[]> {
    const ctx = this.ctx;
    const chats = new Set<string>();
    const replies: OutgoingItem[] = [];
    const followUps: (() => Promise<void>)[] = [];
    const scope: BatchScope = {
      reply: (items) => replies.push(...items),
      afterBatch: (work) => followUps.push(work),
    };
    let cursor = Number(await ctx.store.get<number>("to-device-cursor")) || 0;
    for (let page = 0; page < MAX_PAGES; page++) {
      const answer = await ctx.transport.toDevice(cursor);
      const messages = Array.isArray(answer?.messages) ? answer.messages : [];
      const senders = [...new Set(messages.map((m) => m?.sender_user_id).filter((u): u is string => typeof u === "string"))];
      await this.trust.warm(senders);
      for (const message of messages) {
        try {
          for (const chat of await this.handleOne(message, scope)) chats.add(chat);
        } catch (error) {
          this.dropped.push(error instanceof Error ? error.message : String(error));
          if (this.dropped.length > 100) this.dropped.shift();
        }
      }
      const next = Number(answer?.next);
      if (Number.isSafeInteger(next) && next > cursor) {
        cursor = next;
        await ctx.store.set("to-device-cursor", cursor);
      }
      if (messages.length < TO_DEVICE_PAGE) break;
    }
    // Acknowledging the cursor tells the service that everything up to it was read.
    if (cursor !== 0) ctx.transport.ackToDevice(cursor).catch(() => undefined);

    if (replies.length > 0) await this.olmSend(replies).catch(() => undefined);
    for (const work of followUps) await work().catch(() => undefined);
    const ids = [...chats];
    if (ids.length > 0) await this.afterKeys(ids).catch(() => undefined);
    return ids;
  }

  /**
   * Decrypts, checks and dispatches one message; raises to drop it. The sender is looked up and
   * trust evaluated with the lock free; only the decryption itself holds it. Handlers run with the
   * lock free and take it around their own changes of key state.
   */
  private async handleOne(message: IncomingToDevice, scope: BatchScope): Promise<string[]> {
    const ctx = this.ctx;
    const senderUser = String(message?.sender_user_id ?? "");
    const senderDeviceId = String(message?.sender_device_id ?? "");
    const content = (message?.content ?? {}) as Partial<OlmContent>;
    const senderKey = typeof content.sender_key === "string" ? content.sender_key : "";
    const type = Number(content.type);
    const body = typeof content.body === "string" ? content.body : "";

    const sender = await this.trust.findDevice(senderUser, senderDeviceId).catch(() => undefined);
    if (!sender || sender.curve25519 !== senderKey) throw new ToDeviceError("unknown sender device");

    const plaintext = await ctx.lock.run(() => this.decryptFrom(senderKey, type, body), Lane.Urgent);

    let payload: InnerPayload;
    try {
      payload = JSON.parse(plaintext) as InnerPayload;
    } catch {
      throw new ToDeviceError("key message is not JSON");
    }
    if (
      !payload ||
      typeof payload !== "object" ||
      payload.recipient_device !== ctx.deviceId ||
      payload.recipient_ed25519 !== ctx.ed25519 ||
      payload.sender_user !== senderUser ||
      payload.sender_device !== senderDeviceId ||
      payload.sender_ed25519 !== sender.ed25519
    ) {
      throw new ToDeviceError("key message does not match its sender");
    }

    const registered = typeof payload.type === "string" ? this.kinds.get(payload.type) : undefined;
    if (!registered) throw new ToDeviceError("unknown key message");

    let trusted = (await this.trust.trustOf(senderUser)).trusted[senderDeviceId] === true;
    if (!trusted && senderUser === ctx.userId && OWN_KINDS_RECHECKED.has(payload.type)) {
      trusted = (await this.trust.trustOf(senderUser, true)).trusted[senderDeviceId] === true;
    }
    const allowed =
      registered.requirement === Requirement.KnownDevice ||
      (registered.requirement === Requirement.TrustedDevice && trusted) ||
      (registered.requirement === Requirement.OwnTrustedDevice && trusted && senderUser === ctx.userId);
    if (!allowed || !registered.handler) return [];
    return (await registered.handler({ payload, senderUser, sender, trusted }, scope)) ?? [];
  }

  /**
   * Under the lock: finds the session that decrypts a message, newest first, or opens one for a
   * pre-key message.
   * A pre-key message that belongs to a stored session never opens a second one: it is a copy of
   * a message already read (a replay, which a fallback key would otherwise accept again).
   */
  private async decryptFrom(senderKey: string, type: number, body: string): Promise<string> {
    const ctx = this.ctx;
    const message = { type: type === 0 ? 0 : 1, body } as const;
    if (type !== 0 && type !== 1) throw new ToDeviceError("message type must be 0 or 1");
    let matchedStored = false;
    for (const pickle of await this.storedPickles(senderKey)) {
      let session: Session | null = null;
      try {
        session = Session.unpickle(pickle, ctx.pickleKey);
        if (type === 0) {
          if (!session.matchesPreKey(senderKey, message)) continue;
          matchedStored = true;
        }
        let plaintext: string;
        try {
          plaintext = session.decrypt(message);
        } catch {
          continue;
        }
        await this.saveSession(senderKey, session);
        return plaintext;
      } catch (error) {
        if (error instanceof ToDeviceError) throw error;
        // A pickle that does not open or a malformed message for this session: try the next.
      } finally {
        release(session);
      }
    }
    if (type !== 0) throw new ToDeviceError("no session");
    if (matchedStored) throw new ToDeviceError("pre-key message already read");
    const created = ctx.openAccount.createInboundSession(senderKey, message);
    try {
      await this.saveSession(senderKey, created.session);
      await ctx.saveAccount();
      return created.plaintext;
    } finally {
      release(created.session);
    }
  }
}

/** Splits outgoing messages into calls of at most SEND_SLICE messages and SEND_SLICE_BYTES. */
export function sendSlices(messages: readonly OutgoingToDevice[]): OutgoingToDevice[][] {
  const out: OutgoingToDevice[][] = [];
  let current: OutgoingToDevice[] = [];
  let bytes = 0;
  for (const m of messages) {
    const size = m.content.body.length + 200;
    if (current.length > 0 && (current.length === SEND_SLICE || bytes + size > SEND_SLICE_BYTES)) {
      out.push(current);
      current = [];
      bytes = 0;
    }
    current.push(m);
    bytes += size;
  }
  if (current.length > 0) out.push(current);
  return out;
}
