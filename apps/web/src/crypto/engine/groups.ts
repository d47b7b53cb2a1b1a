// Group sessions of chats: the outbound session per chat with its rotation, sharing its key with
// every trusted device of every member from the right index, storing received keys, asking for
// missing ones and answering such requests, and history for the user's new devices.
import { GroupSession, InboundGroupSession } from "../module";
import { Lane } from "./lock";
import { release, slices, Requirement, type BatchScope, type EngineContext, type IncomingPayload } from "./context";
import type { PairwiseSessions } from "./pairwise";
import type { TrustBook } from "./trust";
import type { KeyStore } from "./store";
import type {
  ChatMembers, DeviceRecord, Envelope, ForwardedKey, InboundRecord, MessageRecord, NotificationKey, OutboundState, OutgoingItem, WantedEntry,
} from "./types";

export const ROTATE_AFTER_MESSAGES = 100;
export const ROTATE_AFTER_MS = 7 * 24 * 60 * 60 * 1000;
export const MAX_WANTED = 500;
export const REQUEST_GAP_MS = 5000;
export const ASK_AGAIN_MS = 10 * 60 * 1000;
export const REQUESTS_PER_PASS = 200;
export const REQUESTS_PER_MESSAGE = 100;
export const ANSWERS_PER_REQUEST = 200;
export const KEYS_PER_MESSAGE = 40;
export const FORWARDED_ACCEPTED = 1000;
export const HISTORY_LIMIT = 1000;
const WANT_REQUEST_DELAY_MS = 500;
const WANT_RESTORE_DELAY_MS = 1000;

export const inboundKey = (chatId: string, sessionId: string) => `in:${chatId}:${sessionId}`;
const outboundKey = (chatId: string) => "out:" + chatId;

/** The chat id of an `in:` store key; session ids never hold a colon, chat ids might. */
export function chatOfInboundKey(key: string): string {
  return key.slice(3, key.lastIndexOf(":"));
}

/** The member user ids of a chat, in member order; entries without a user id are left out. */
export const memberIds = (chat: ChatMembers): string[] =>
  (Array.isArray(chat.members) ? chat.members : []).map((m) => m?.user?.id).filter((id): id is string => typeof id === "string" && id.length > 0);

const isText = (v: unknown, max = 1024): v is string => typeof v === "string" && v.length > 0 && v.length <= max;

/** Fields of an inbound record other than the pickle and its time. */
export type InboundFields = Omit<InboundRecord, "pickle" | "at">;

export class GroupKeys {
  private wanted: Map<string, WantedEntry> | null = null;
  private lastRequestAt = -Infinity;
  private requestTimer: unknown = null;
  private pendingForce = false;

  constructor(
    private readonly ctx: EngineContext,
    private readonly trust: TrustBook,
    private readonly pairwise: PairwiseSessions,
  ) {
    pairwise.handle("m.room_key", Requirement.KnownDevice, (incoming) => this.receiveRoomKey(incoming));
    pairwise.handle("key_request", Requirement.TrustedDevice, (incoming, batch) => this.answer(incoming, batch));
    pairwise.handle("forwarded_key", Requirement.KnownDevice, (incoming) => this.acceptForwarded(incoming));
    pairwise.afterKeys = (chatIds) => this.forgetWanted(chatIds);
  }

  stop(): void {
    if (this.requestTimer !== null) this.ctx.clearTimer(this.requestTimer);
    this.requestTimer = null;
  }

  // ---- Inbound records ----

  async inbound(chatId: string, sessionId: string): Promise<InboundRecord | undefined> {
    const record = await this.ctx.store.get<InboundRecord>(inboundKey(chatId, sessionId));
    return record && typeof record.pickle === "string" ? record : undefined;
  }

  /** Writes an inbound record, schedules a backup of it and hands out its notification key. */
  async storeInbound(chatId: string, session: InboundGroupSession, fields: InboundFields): Promise<void> {
    const ctx = this.ctx;
    const record: InboundRecord = { ...fields, pickle: session.pickle(ctx.pickleKey), at: ctx.now() };
    for (const name of Object.keys(record) as (keyof InboundRecord)[]) if (record[name] === undefined) delete record[name];
    await ctx.store.set(inboundKey(chatId, session.sessionId()), record);
    if (ctx.hooks.scheduleBackup && record.backedUp !== (ctx.hooks.backupVersion?.() ?? null)) ctx.hooks.scheduleBackup();
    if (ctx.hooks.onNotificationKey) {
      const key = session.exportAt(session.firstKnownIndex());
      if (key !== undefined) ctx.hooks.onNotificationKey(notificationKey(chatId, session.sessionId(), record, key));
    }
  }

  // ---- Outbound ----

  /**
   * The chat's usable outbound session, shared with every trusted member device that lacks it.
   * Runs under the lock; the caller owns the session and saves the state with its new pickle.
   */
  async outbound(chat: ChatMembers): Promise<{ session: GroupSession; state: OutboundState }> {
    const ctx = this.ctx;
    const members = memberIds(chat);
    let state = await ctx.store.get<OutboundState>(outboundKey(chat.id));
    let session = state ? await this.usableSession(chat, members, state) : null;
    try {
      if (!session || !state) {
        session = GroupSession.create();
        state = { pickle: "", createdAt: ctx.now(), count: 0, sharedWith: [], members, sharedAt: {} };
        const own = InboundGroupSession.new(session.sessionKey());
        try {
          await this.storeInbound(chat.id, own, { senderKey: ctx.curve25519, senderUserId: ctx.userId, senderDeviceId: ctx.deviceId });
        } finally {
          release(own);
        }
      }
      state.members = members;
      state.deviceId = ctx.deviceId;
      state.sharedWith = Array.isArray(state.sharedWith) ? state.sharedWith : [];
      state.sharedAt = state.sharedAt && typeof state.sharedAt === "object" ? state.sharedAt : {};
      await this.shareOutbound(chat, session, state);
      return { session, state };
    } catch (error) {
      release(session);
      throw error;
    }
  }

  /** The stored session when no rotation rule applies to it, else null. */
  private async usableSession(chat: ChatMembers, members: string[], state: OutboundState): Promise<GroupSession | null> {
    const ctx = this.ctx;
    const now = ctx.now();
    if (!Array.isArray(state.members) || state.members.some((u) => !members.includes(u))) return null;
    if (!(state.count < ROTATE_AFTER_MESSAGES) || !(now - state.createdAt <= ROTATE_AFTER_MS)) return null;
    if (state.deviceId !== undefined && state.deviceId !== ctx.deviceId) return null;
    let session: GroupSession;
    try {
      session = GroupSession.unpickle(state.pickle, ctx.pickleKey);
    } catch {
      return null;
    }
    if (state.deviceId === undefined) {
      // Older states did not record their device: the session's own inbound copy tells it.
      const own = await this.inbound(chat.id, session.sessionId());
      if (own && own.senderDeviceId !== ctx.deviceId) {
        release(session);
        return null;
      }
    }
    return session;
  }

  private async shareOutbound(chat: ChatMembers, session: GroupSession, state: OutboundState): Promise<void> {
    const ctx = this.ctx;
    const shareWith: DeviceRecord[] = [];
    const shared = new Set(state.sharedWith);
    for (const user of memberIds(chat)) {
      const view = await this.trust.evaluate(user);
      if (user !== ctx.userId) await this.trust.settle(user, view);
      for (const device of view.devices) {
        if (device.id === ctx.deviceId || shared.has(device.id)) continue;
        if (view.trusted[device.id]) {
          shareWith.push(device);
          shared.add(device.id);
        } else if (user !== ctx.userId && view.key !== null) {
          await this.trust.raise("unapproved_device", user, device.id, device.name);
        }
      }
    }
    if (shareWith.length === 0) return;
    const index = session.messageIndex();
    const sessionId = session.sessionId();
    const body = { type: "m.room_key", chat_id: chat.id, session_id: sessionId, session_key: session.sessionKey() };
    const reached = await this.pairwise.olmSend(shareWith.map((device) => ({ device, body })));
    let added = false;
    for (const device of shareWith) {
      if (!reached.has(device.id)) continue;
      state.sharedWith.push(device.id);
      if (state.sharedAt[device.user_id] === undefined) {
        state.sharedAt[device.user_id] = index;
        added = true;
      }
    }
    if (added) {
      const own = await this.inbound(chat.id, sessionId);
      if (own) await ctx.store.set(inboundKey(chat.id, sessionId), { ...own, sharedAt: { ...state.sharedAt } });
    }
  }

  /** Makes sure the chat has a session whose key reached every trusted member device. */
  async prepareUnlocked(chat: ChatMembers): Promise<void> {
    const { session, state } = await this.outbound(chat);
    try {
      state.pickle = session.pickle(this.ctx.pickleKey);
      await this.ctx.store.set(outboundKey(chat.id), state);
    } finally {
      release(session);
    }
  }

  rotate(chatId: string): Promise<void> {
    return this.ctx.lock.run(() => this.ctx.store.delete(outboundKey(chatId)));
  }

  // ---- Received keys ----

  private async receiveRoomKey({ payload, senderUser, sender, trusted }: IncomingPayload): Promise<string[]> {
    const ctx = this.ctx;
    const chatId = payload.chat_id;
    const sessionId = payload.session_id;
    const sessionKey = payload.session_key;
    if (!isText(chatId, 256) || !isText(sessionId, 256) || !isText(sessionKey, 4096)) throw new Error("malformed room key");
    const session = InboundGroupSession.new(sessionKey);
    try {
      if (session.sessionId() !== sessionId) throw new Error("session id mismatch");
      const existing = await this.inbound(chatId, sessionId);
      if (existing) {
        // The stored key is never replaced by a room key; a trusted owner only vouches for it.
        if (existing.unverified && trusted && existing.senderKey === sender.curve25519) {
          const { unverified: _dropped, ...rest } = existing;
          await ctx.store.set(inboundKey(chatId, sessionId), rest);
        }
        return [chatId];
      }
      const fields: InboundFields = { senderKey: sender.curve25519, senderUserId: senderUser, senderDeviceId: sender.id };
      if (!trusted) fields.unverified = true;
      await this.storeInbound(chatId, session, fields);
      return [chatId];
    } finally {
      release(session);
    }
  }

  /**
   * Takes forwarded keys. Another user's device may only forward its own sessions; the user's own
   * devices may forward any, but the sender they name must be that sender's listed, trusted device
   * with that key, or the key is kept as unverified.
   */
  private async acceptForwarded({ payload, senderUser, sender, trusted }: IncomingPayload): Promise<string[]> {
    const ctx = this.ctx;
    const keys = Array.isArray(payload.keys) ? (payload.keys as Partial<ForwardedKey>[]).slice(0, FORWARDED_ACCEPTED) : [];
    const own = senderUser === ctx.userId;
    const claims = new Map<string, Promise<boolean>>();
    const chats = new Set<string>();
    for (const key of keys) {
      if (!key || !isText(key.chat_id, 256) || !isText(key.session_id, 256) || !isText(key.sender_key, 256) || !isText(key.session_key, 4096)) continue;
      if (!isText(key.sender_device, 256) || (own && !isText(key.sender_user, 256))) continue;
      if (!own && (key.sender_device !== sender.id || key.sender_key !== sender.curve25519)) continue;
      let session: InboundGroupSession | null = null;
      try {
        session = InboundGroupSession.import(key.session_key);
        if (session.sessionId() !== key.session_id) continue;
        const existing = await this.inbound(key.chat_id, key.session_id);
        if (existing && !(existing.senderKey === key.sender_key && session.firstKnownIndex() < firstIndexOf(existing, ctx.pickleKey))) continue;
        const senderUserId = own ? key.sender_user! : senderUser;
        let unverified = !trusted || key.unverified === true;
        if (!unverified && own) {
          const claim = `${senderUserId}\n${key.sender_device}\n${key.sender_key}`;
          if (!claims.has(claim)) claims.set(claim, this.claimHolds(senderUserId, key.sender_device, key.sender_key));
          unverified = !(await claims.get(claim));
        }
        const fields: InboundFields = { senderKey: key.sender_key, senderUserId, senderDeviceId: key.sender_device, forwarded: true };
        if (existing?.sharedAt) fields.sharedAt = existing.sharedAt;
        if (unverified) fields.unverified = true;
        await this.storeInbound(key.chat_id, session, fields);
        chats.add(key.chat_id);
      } catch {
        // A key that does not import is skipped silently.
      } finally {
        release(session);
      }
    }
    if (chats.size > 0) await ctx.store.set("history-received", true);
    return [...chats];
  }

  /** Whether a named sender device is listed for that user with that key and trusted by them. */
  private async claimHolds(userId: string, deviceId: string, curve25519: string): Promise<boolean> {
    try {
      const device = await this.trust.findDevice(userId, deviceId);
      if (!device || device.curve25519 !== curve25519) return false;
      return (await this.trust.trustOf(userId)).trusted[deviceId] === true;
    } catch {
      return false;
    }
  }

  // ---- Wanted keys and requests ----

  private async loadWanted(): Promise<Map<string, WantedEntry>> {
    if (this.wanted === null) {
      const stored = await this.ctx.store.get<WantedEntry[]>("wanted");
      this.wanted = new Map((Array.isArray(stored) ? stored : []).filter((e) => e && typeof e.session_id === "string").map((e) => [e.session_id, e]));
    }
    return this.wanted;
  }

  private async saveWanted(): Promise<void> {
    await this.ctx.store.set("wanted", [...(await this.loadWanted()).values()]);
  }

  /** The wanted entry of a session, if any. */
  async wantedEntry(sessionId: string): Promise<WantedEntry | undefined> {
    return (await this.loadWanted()).get(sessionId);
  }

  /**
   * Notes a session that a message needs. `index` is given when a copy of the session is held
   * but starts after the message. Runs inside the decryption job; changes the list in memory only.
   */
  async want(message: MessageRecord, envelope: Envelope, index?: number): Promise<WantedEntry> {
    const wanted = await this.loadWanted();
    const existing = wanted.get(envelope.session_id);
    if (existing) {
      if (index !== undefined && existing.index !== undefined && index < existing.index) existing.index = index;
      return existing;
    }
    const entry: WantedEntry = {
      chat_id: message.chat_id,
      session_id: envelope.session_id,
      sender_key: envelope.sender_key,
      sender_user: message.sender_id ?? null,
      sender_device: message.sender_device_id ?? envelope.device_id ?? null,
      asked: 0,
    };
    if (index !== undefined) entry.index = index;
    wanted.set(entry.session_id, entry);
    let dropped = false;
    while (wanted.size > MAX_WANTED) {
      wanted.delete(wanted.keys().next().value!);
      dropped = true;
    }
    if (dropped) await this.saveWanted();
    this.scheduleRequest(WANT_REQUEST_DELAY_MS);
    this.ctx.hooks.scheduleRestore?.(WANT_RESTORE_DELAY_MS);
    return entry;
  }

  /** Marks entries as lost (their key cannot come any more); used by key backup. */
  async markLost(sessionIds: readonly string[]): Promise<void> {
    const wanted = await this.loadWanted();
    let changed = false;
    for (const id of sessionIds) {
      const entry = wanted.get(id);
      if (entry && !entry.lost) {
        entry.lost = true;
        changed = true;
      }
    }
    if (changed) await this.saveWanted();
  }

  /** Drops the wanted entries of these chats whose keys are now held far enough back. */
  async forgetWanted(chatIds: readonly string[]): Promise<void> {
    const chats = new Set(chatIds);
    const wanted = await this.loadWanted();
    let changed = false;
    for (const entry of [...wanted.values()]) {
      if (!chats.has(entry.chat_id)) continue;
      const record = await this.inbound(entry.chat_id, entry.session_id);
      if (!record) continue;
      if (entry.index !== undefined && firstIndexOf(record, this.ctx.pickleKey) > entry.index) continue;
      wanted.delete(entry.session_id);
      changed = true;
    }
    if (changed) await this.saveWanted();
  }

  scheduleRequest(delayMs: number, force = false): void {
    const ctx = this.ctx;
    this.pendingForce ||= force;
    if (this.requestTimer !== null || ctx.stopped) return;
    this.requestTimer = ctx.setTimer(() => {
      this.requestTimer = null;
      const forced = this.pendingForce;
      this.pendingForce = false;
      this.requestKeys({ force: forced }).catch(() => undefined);
    }, Math.max(0, delayMs));
  }

  /** Asks own devices, and the sending device where known, for missing keys. */
  requestKeys(options: { force?: boolean } = {}): Promise<number> {
    return this.ctx.lock.run(() => this.requestPass(options.force === true));
  }

  private async requestPass(force: boolean): Promise<number> {
    const ctx = this.ctx;
    const now = ctx.now();
    const since = now - this.lastRequestAt;
    if (since < REQUEST_GAP_MS) {
      this.scheduleRequest(REQUEST_GAP_MS - since, force);
      return 0;
    }
    this.lastRequestAt = now;
    const wanted = await this.loadWanted();
    const candidates = [...wanted.values()]
      .filter((e) => force || e.asked === 0 || now - e.asked > ASK_AGAIN_MS)
      .slice(0, REQUESTS_PER_PASS);
    if (candidates.length === 0) return 0;

    const own = await this.trust.evaluate(ctx.userId, true);
    const ownTargets = own.devices.filter((d) => d.id !== ctx.deviceId && own.trusted[d.id]);
    const perDevice = new Map<string, { device: DeviceRecord; requests: { chat_id: string; session_id: string; sender_key: string }[] }>();
    const add = (device: DeviceRecord, request: { chat_id: string; session_id: string; sender_key: string }) => {
      let slot = perDevice.get(device.id);
      if (!slot) perDevice.set(device.id, (slot = { device, requests: [] }));
      slot.requests.push(request);
    };
    for (const entry of candidates) {
      const request = { chat_id: entry.chat_id, session_id: entry.session_id, sender_key: entry.sender_key };
      for (const device of ownTargets) add(device, request);
      if (entry.sender_user && entry.sender_device && entry.sender_user !== ctx.userId) {
        const devices = await this.trust.devicesOf(entry.sender_user).catch(() => [] as DeviceRecord[]);
        const device = devices.find((d) => d.id === entry.sender_device && d.curve25519 === entry.sender_key);
        if (device) add(device, request);
      }
    }
    const items: OutgoingItem[] = [];
    for (const { device, requests } of perDevice.values()) {
      for (const part of slices(requests, REQUESTS_PER_MESSAGE)) items.push({ device, body: { type: "key_request", requests: part } });
    }
    await this.pairwise.olmSend(items);
    for (const entry of candidates) entry.asked = now;
    await this.saveWanted();
    return candidates.length;
  }

  /** Answers a trusted device's key request with forwarded keys, queued for after the batch. */
  private async answer({ payload, senderUser, sender }: IncomingPayload, batch: BatchScope): Promise<void> {
    const ctx = this.ctx;
    const requests = Array.isArray(payload.requests) ? (payload.requests as Record<string, unknown>[]).slice(0, ANSWERS_PER_REQUEST) : [];
    const membership = new Map<string, Promise<boolean>>();
    const isMember = (chatId: string) => {
      if (!membership.has(chatId)) {
        membership.set(chatId, ctx.transport.chat(chatId).then((chat) => memberIds(chat).includes(senderUser), () => false));
      }
      return membership.get(chatId)!;
    };
    const keys: ForwardedKey[] = [];
    for (const request of requests) {
      if (!request || !isText(request.chat_id, 256) || !isText(request.session_id, 256) || typeof request.sender_key !== "string") continue;
      const record = await this.inbound(request.chat_id, request.session_id);
      if (!record || record.senderKey !== request.sender_key) continue;
      let session: InboundGroupSession | null = null;
      try {
        session = InboundGroupSession.unpickle(record.pickle, ctx.pickleKey);
        let index: number;
        if (senderUser === ctx.userId) {
          index = session.firstKnownIndex();
        } else {
          const sharedAt = record.sharedAt?.[senderUser];
          if (record.senderDeviceId !== ctx.deviceId || typeof sharedAt !== "number") continue;
          if (!(await isMember(request.chat_id))) continue;
          index = Math.max(session.firstKnownIndex(), sharedAt);
        }
        const exported = session.exportAt(index);
        if (exported === undefined) continue;
        const key: ForwardedKey = {
          chat_id: request.chat_id,
          session_id: request.session_id,
          sender_key: record.senderKey,
          session_key: exported,
          sender_user: record.senderUserId,
          sender_device: record.senderDeviceId,
        };
        if (record.unverified) key.unverified = true;
        keys.push(key);
      } catch {
        // A record that does not open is not answered.
      } finally {
        release(session);
      }
    }
    batch.reply(slices(keys, KEYS_PER_MESSAGE).map((part) => ({ device: sender, body: { type: "forwarded_key", keys: part } })));
  }

  // ---- History for new own devices ----

  /** Sends past keys to own trusted devices that have not had them; answers how many got them. */
  shareWithNewOwnDevices(): Promise<number> {
    return this.ctx.lock.run(async () => {
      const ctx = this.ctx;
      const view = await this.trust.evaluate(ctx.userId, true);
      const trustedOwn = view.devices.filter((d) => d.id !== ctx.deviceId && view.trusted[d.id]);
      const previous = await ctx.store.get<string[]>("own-devices");
      let fresh: DeviceRecord[];
      if (Array.isArray(previous)) {
        fresh = trustedOwn.filter((d) => !previous.includes(d.id));
      } else {
        const mine = view.devices.find((d) => d.id === ctx.deviceId)?.created_at;
        fresh = mine === undefined ? [] : trustedOwn.filter((d) => d.created_at > mine);
      }
      const listed = new Set(view.devices.map((d) => d.id));
      const remembered = [...new Set([...(previous ?? []).filter((id) => listed.has(id)), ...trustedOwn.map((d) => d.id)])];
      if (fresh.length > 0) {
        const history = await this.historyKeys();
        const items: OutgoingItem[] = [];
        for (const device of fresh) {
          const backup = await ctx.hooks.backupKeysFor?.(device);
          if (backup) items.push({ device, body: backup });
          for (const part of slices(history, KEYS_PER_MESSAGE)) items.push({ device, body: { type: "forwarded_key", keys: part } });
        }
        await this.pairwise.olmSend(items);
      }
      // Remembered only once sent, so a failed send is tried again with the next change.
      await ctx.store.set("own-devices", remembered);
      if (fresh.length > 0) await ctx.hooks.shareSigningKey?.(fresh);
      return fresh.length;
    });
  }

  /** The newest inbound sessions, each exported at its first known index. */
  private async historyKeys(): Promise<ForwardedKey[]> {
    const keys: ForwardedKey[] = [];
    for (const { chatId, record } of await this.newestRecords(HISTORY_LIMIT)) {
      let session: InboundGroupSession | null = null;
      try {
        session = InboundGroupSession.unpickle(record.pickle, this.ctx.pickleKey);
        const exported = session.exportAt(session.firstKnownIndex());
        if (exported === undefined) continue;
        const key: ForwardedKey = {
          chat_id: chatId,
          session_id: session.sessionId(),
          sender_key: record.senderKey,
          session_key: exported,
          sender_user: record.senderUserId,
          sender_device: record.senderDeviceId,
        };
        if (record.unverified) key.unverified = true;
        keys.push(key);
      } catch {
        // Left out.
      } finally {
        release(session);
      }
    }
    return keys;
  }

  private async newestRecords(limit: number, store: KeyStore = this.ctx.store): Promise<{ key: string; chatId: string; record: InboundRecord }[]> {
    const out: { key: string; chatId: string; record: InboundRecord }[] = [];
    for (const key of await store.keys("in:")) {
      const record = await store.get<InboundRecord>(key);
      if (record && typeof record.pickle === "string") out.push({ key, chatId: chatOfInboundKey(key), record });
    }
    out.sort((a, b) => (b.record.at ?? 0) - (a.record.at ?? 0));
    return out.slice(0, limit);
  }

  /** Keys for a platform adapter that decrypts notifications outside the page. */
  async notificationKeys(limit = HISTORY_LIMIT): Promise<NotificationKey[]> {
    const out: NotificationKey[] = [];
    for (const { chatId, record } of await this.newestRecords(limit)) {
      let session: InboundGroupSession | null = null;
      try {
        session = InboundGroupSession.unpickle(record.pickle, this.ctx.pickleKey);
        const key = session.exportAt(session.firstKnownIndex());
        if (key !== undefined) out.push(notificationKey(chatId, session.sessionId(), record, key));
      } catch {
        // Left out.
      } finally {
        release(session);
      }
    }
    return out;
  }

  /** Copies the group sessions of an older store (an account merged into this one). */
  importSessionsFrom(other: KeyStore, otherPickleKey: Uint8Array, otherUserId: string, afterImport?: () => Promise<void>): Promise<string[]> {
    const ctx = this.ctx;
    return ctx.lock.run(async () => {
      const mark = "imported:" + otherUserId;
      if ((await ctx.store.get(mark)) !== undefined) return [];
      const chats = new Set<string>();
      for (const { chatId, record } of await this.newestRecords(Number.MAX_SAFE_INTEGER, other)) {
        let old: InboundGroupSession | null = null;
        let copy: InboundGroupSession | null = null;
        try {
          old = InboundGroupSession.unpickle(record.pickle, otherPickleKey);
          const exported = old.exportAt(old.firstKnownIndex());
          if (exported === undefined) continue;
          copy = InboundGroupSession.import(exported);
          const local = await this.inbound(chatId, copy.sessionId());
          if (local && (local.senderKey !== record.senderKey || firstIndexOf(local, ctx.pickleKey) <= copy.firstKnownIndex())) continue;
          const fields: InboundFields = {
            senderKey: record.senderKey,
            senderUserId: record.senderUserId,
            senderDeviceId: record.senderDeviceId,
            forwarded: true,
          };
          if (local?.sharedAt) fields.sharedAt = local.sharedAt;
          if (record.unverified) fields.unverified = true;
          await this.storeInbound(chatId, copy, fields);
          chats.add(chatId);
        } catch {
          // A record that does not open under the old key is skipped.
        } finally {
          release(old, copy);
        }
      }
      if (afterImport) await afterImport().catch(() => undefined);
      await ctx.store.set(mark, ctx.now());
      return [...chats];
    }, Lane.Normal);
  }
}

/** The first known index of a stored record; a record that does not open counts as holding nothing. */
function firstIndexOf(record: InboundRecord, pickleKey: Uint8Array): number {
  let session: InboundGroupSession | null = null;
  try {
    session = InboundGroupSession.unpickle(record.pickle, pickleKey);
    return session.firstKnownIndex();
  } catch {
    return Number.POSITIVE_INFINITY;
  } finally {
    release(session);
  }
}

function notificationKey(chatId: string, sessionId: string, record: InboundRecord, key: string): NotificationKey {
  return {
    chat_id: chatId,
    session_id: sessionId,
    sender_key: record.senderKey,
    sender_user_id: record.senderUserId,
    sender_device_id: record.senderDeviceId,
    key,
    at: record.at,
  };
}
