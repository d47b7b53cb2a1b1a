// Group sessions of chats that this device can read: storing received keys, asking for missing
// ones and answering such requests, and history for the user's new devices. The outbound session
// of each chat and the sharing of its key are in outbound.ts.
//
// Every network call (key requests and answers, membership checks, trust of senders, history
// sends) happens with the lock free; the lock is taken only around reads-then-writes of the store.
import { InboundGroupSession } from "../module";
import { Lane } from "./lock";
import { release, slices, Requirement, type BatchScope, type EngineContext, type IncomingPayload } from "./context";
import type { PairwiseSessions } from "./pairwise";
import type { TrustBook } from "./trust";
import type { KeyStore } from "./store";
import type {
  ChatMembers, DeviceRecord, Envelope, ForwardedKey, InboundRecord, MessageRecord, NotificationKey, OutgoingItem, WantedEntry,
} from "./types";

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
  /** Whether a request pass is sending now; a pass asked for meanwhile is scheduled after it. */
  private requesting = false;
  /** History runs one after another, so that no new own device gets it twice. */
  private historyRuns: Promise<unknown> = Promise.resolve();
  /** Imports of older stores in flight, by that store's user id. */
  private readonly importing = new Map<string, Promise<string[]>>();

  constructor(
    private readonly ctx: EngineContext,
    private readonly trust: TrustBook,
    private readonly pairwise: PairwiseSessions,
  ) {
    pairwise.handle("m.room_key", Requirement.KnownDevice, (incoming) => this.receiveRoomKey(incoming));
    pairwise.handle("key_request", Requirement.TrustedDevice, (incoming, batch) => this.answer(incoming, batch));
    pairwise.handle("forwarded_key", Requirement.KnownDevice, (incoming) => this.acceptForwarded(incoming));
    pairwise.afterKeys = (chatIds) => ctx.lock.run(() => this.forgetWanted(chatIds));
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

  // ---- Received keys ----

  /** Stores a chat's key sent by its owner; under the lock, since it reads and then writes the record. */
  private receiveRoomKey(incoming: IncomingPayload): Promise<string[]> {
    return this.ctx.lock.run(() => this.storeRoomKey(incoming), Lane.Urgent);
  }

  private async storeRoomKey({ payload, senderUser, sender, trusted }: IncomingPayload): Promise<string[]> {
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
   * with that key, or the key is kept as unverified. Those claims are checked with the lock free;
   * the keys are then stored under it.
   */
  private async acceptForwarded({ payload, senderUser, sender, trusted }: IncomingPayload): Promise<string[]> {
    const ctx = this.ctx;
    const own = senderUser === ctx.userId;
    const keys = (Array.isArray(payload.keys) ? (payload.keys as Partial<ForwardedKey>[]).slice(0, FORWARDED_ACCEPTED) : []).filter(
      (key): key is ForwardedKey =>
        !!key &&
        isText(key.chat_id, 256) &&
        isText(key.session_id, 256) &&
        isText(key.sender_key, 256) &&
        isText(key.session_key, 4096) &&
        isText(key.sender_device, 256) &&
        (!own || isText(key.sender_user, 256)) &&
        (own || (key.sender_device === sender.id && key.sender_key === sender.curve25519)),
    );
    const claimOf = (key: ForwardedKey) => `${key.sender_user}\n${key.sender_device}\n${key.sender_key}`;
    const claims = new Map<string, Promise<boolean>>();
    if (own && trusted) {
      for (const key of keys) {
        if (key.unverified === true || claims.has(claimOf(key))) continue;
        claims.set(claimOf(key), this.claimHolds(key.sender_user, key.sender_device, key.sender_key));
      }
    }
    const holds = new Map<string, boolean>();
    for (const [claim, check] of claims) holds.set(claim, await check);

    return ctx.lock.run(async () => {
      const chats = new Set<string>();
      for (const key of keys) {
        let session: InboundGroupSession | null = null;
        try {
          session = InboundGroupSession.import(key.session_key);
          if (session.sessionId() !== key.session_id) continue;
          const existing = await this.inbound(key.chat_id, key.session_id);
          const senderUserId = own ? key.sender_user : senderUser;
          const unverified = !trusted || key.unverified === true || (own && holds.get(claimOf(key)) !== true);
          if (existing) {
            const sameSender = existing.senderKey === key.sender_key;
            const first = firstIndexOf(existing, ctx.pickleKey);
            // A copy that reaches further back replaces the stored one; so does a copy that
            // reaches as far and is vouched for, where the stored one (a restored key, say) is not.
            const reachesFurther = sameSender && session.firstKnownIndex() < first;
            const vouchesFor = sameSender && existing.unverified === true && !unverified && session.firstKnownIndex() <= first;
            if (!reachesFurther && !vouchesFor) continue;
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
    }, Lane.Urgent);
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

  /** Every wanted entry, oldest first. */
  async wantedEntries(): Promise<WantedEntry[]> {
    return [...(await this.loadWanted()).values()];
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

  /**
   * Asks own devices, and the sending device where known, for missing keys. The candidates are
   * chosen under the lock; the targets are looked up and the requests sent with it free; the
   * candidates are marked as asked under it once the requests went out.
   */
  async requestKeys(options: { force?: boolean } = {}): Promise<number> {
    const ctx = this.ctx;
    const pass = await ctx.lock.run(() => this.startRequestPass(options.force === true));
    if (pass === null) return 0;
    try {
      await this.pairwise.olmSend(await this.requestItems(pass.candidates));
      await ctx.lock.run(async () => {
        const wanted = await this.loadWanted();
        for (const entry of pass.candidates) {
          const current = wanted.get(entry.session_id);
          if (current) current.asked = pass.now;
        }
        await this.saveWanted();
      });
      return pass.candidates.length;
    } finally {
      this.requesting = false;
    }
  }

  /** Under the lock: the pace rules, then the wanted entries to ask for now, or null. */
  private async startRequestPass(force: boolean): Promise<{ now: number; candidates: WantedEntry[] } | null> {
    const now = this.ctx.now();
    const since = now - this.lastRequestAt;
    if (since < REQUEST_GAP_MS || this.requesting) {
      // A pass still sending counts as just made: the next one comes a full gap later.
      this.scheduleRequest(this.requesting ? REQUEST_GAP_MS : REQUEST_GAP_MS - since, force);
      return null;
    }
    this.lastRequestAt = now;
    const wanted = await this.loadWanted();
    const candidates = [...wanted.values()]
      .filter((e) => force || e.asked === 0 || now - e.asked > ASK_AGAIN_MS)
      .slice(0, REQUESTS_PER_PASS)
      .map((e) => ({ ...e }));
    if (candidates.length === 0) return null;
    this.requesting = true;
    return { now, candidates };
  }

  /** With the lock free: the key_request messages for each target device of the candidates. */
  private async requestItems(candidates: readonly WantedEntry[]): Promise<OutgoingItem[]> {
    const ctx = this.ctx;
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
    return items;
  }

  /**
   * Answers a trusted device's key request with forwarded keys, queued for after the batch. It
   * only reads stored records, so it runs with the lock free, membership checks included.
   */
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

  /**
   * Sends past keys to own trusted devices that have not had them; answers how many got them.
   * Runs one at a time: the own devices are looked up and everything sent with the lock free, and
   * the devices are remembered under it only once the send succeeded.
   */
  shareWithNewOwnDevices(): Promise<number> {
    const run = this.historyRuns.then(() => this.shareHistory());
    this.historyRuns = run.catch(() => undefined);
    return run;
  }

  private async shareHistory(): Promise<number> {
    const ctx = this.ctx;
    const view = await this.trust.evaluate(ctx.userId, true);
    const plan = await ctx.lock.run(async () => {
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
      const items: OutgoingItem[] = [];
      if (fresh.length > 0) {
        const history = await this.historyKeys();
        for (const device of fresh) {
          const backup = await ctx.hooks.backupKeysFor?.(device);
          if (backup) items.push({ device, body: backup });
          for (const part of slices(history, KEYS_PER_MESSAGE)) items.push({ device, body: { type: "forwarded_key", keys: part } });
        }
      }
      return { fresh, remembered, items };
    });
    if (plan.items.length > 0) await this.pairwise.olmSend(plan.items);
    // Remembered only once sent, so a failed send is tried again with the next change.
    await ctx.lock.run(() => ctx.store.set("own-devices", plan.remembered));
    if (plan.fresh.length > 0) await ctx.hooks.shareSigningKey?.(plan.fresh);
    return plan.fresh.length;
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

  /**
   * Copies the group sessions of an older store (an account merged into this one), once per such
   * user. `afterImport` runs with the lock free once the sessions are in, before the store is
   * marked as imported.
   */
  importSessionsFrom(other: KeyStore, otherPickleKey: Uint8Array, otherUserId: string, afterImport?: () => Promise<void>): Promise<string[]> {
    const running = this.importing.get(otherUserId);
    if (running) return running;
    const run = this.importOnce(other, otherPickleKey, otherUserId, afterImport).finally(() => this.importing.delete(otherUserId));
    this.importing.set(otherUserId, run);
    return run;
  }

  private async importOnce(other: KeyStore, otherPickleKey: Uint8Array, otherUserId: string, afterImport?: () => Promise<void>): Promise<string[]> {
    const ctx = this.ctx;
    const mark = "imported:" + otherUserId;
    const chats = await ctx.lock.run(async () => {
      if ((await ctx.store.get(mark)) !== undefined) return null;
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
      return [...chats];
    }, Lane.Normal);
    if (chats === null) return [];
    if (afterImport) await afterImport().catch(() => undefined);
    await ctx.lock.run(() => ctx.store.set(mark, ctx.now()));
    return chats;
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
