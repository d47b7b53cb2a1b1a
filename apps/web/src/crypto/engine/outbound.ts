// The outbound group session of each chat on this device: when a new one starts, and sharing its
// key with every trusted device of every member from the right index before a message goes out.
//
// Sharing reaches the service (device lists, key claims, to-device sends), so it never runs under
// the lock: trust is evaluated first with the lock free; a short locked step decides which devices
// lack the key and marks the chat's share as in flight; the key goes out with the lock free; and
// a second locked step records who got it. Only then, under the lock once more, is the message
// encrypted, in the same step that found nothing left to share.
import { GroupSession, InboundGroupSession } from "../module";
import { Lane } from "./lock";
import { release, type EngineContext } from "./context";
import { inboundKey, memberIds, type GroupKeys } from "./groups";
import type { PairwiseSessions } from "./pairwise";
import type { TrustBook, TrustView } from "./trust";
import type { ChatMembers, DeviceRecord, OutboundState, OutgoingItem } from "./types";

export const ROTATE_AFTER_MESSAGES = 100;
export const ROTATE_AFTER_MS = 7 * 24 * 60 * 60 * 1000;
/**
 * Rounds of evaluating, sharing and waiting for other shares before a send gives up. Each round
 * either shares with devices not tried before in this call, waits for another share of the same
 * chat, or finishes, so only a chat whose devices keep changing meets the limit.
 */
const MAX_SHARE_ROUNDS = 20;

export const SHARE_UNSETTLED_TEXT = "Tovel could not share this chat's key with every device. Try again.";

const outboundKey = (chatId: string) => "out:" + chatId;

/** What a locked step of sharing decided. */
type ShareStep<T> =
  | { kind: "done"; value: T }
  | { kind: "wait"; until: Promise<void> }
  | { kind: "send"; sessionId: string; index: number; items: OutgoingItem[]; finish: () => void };

export class OutboundSessions {
  /** Shares in flight, by chat id; a second sender of the chat waits for it instead of sending too. */
  private readonly sharing = new Map<string, Promise<void>>();

  constructor(
    private readonly ctx: EngineContext,
    private readonly trust: TrustBook,
    private readonly pairwise: PairwiseSessions,
    private readonly groups: GroupKeys,
  ) {}

  /**
   * Runs `use` under the lock on the chat's usable outbound session, once its key has reached
   * every trusted device of every member (as far as they can be reached); `use` saves the state
   * with the session's new pickle. Call it with the lock free. A failure to share raises, and
   * devices the key did not reach are not recorded, so the next send tries them again.
   */
  async withShared<T>(chat: ChatMembers, lane: Lane, use: (session: GroupSession, state: OutboundState) => Promise<T>): Promise<T> {
    const ctx = this.ctx;
    const members = memberIds(chat);
    // Devices this call has sent the key to, or tried to: a device that could not be reached (no
    // session and no key to claim) is left for the next send rather than tried again at once.
    const tried = new Set<string>();
    for (let round = 0; round < MAX_SHARE_ROUNDS; round++) {
      const views = await this.memberViews(members);
      const step = await ctx.lock.run(() => this.shareStep(chat, members, views, tried, use), lane);
      if (step.kind === "done") return step.value;
      if (step.kind === "wait") {
        await step.until;
        continue;
      }
      try {
        const reached = await this.pairwise.olmSend(step.items, lane);
        await ctx.lock.run(() => this.recordShare(chat.id, step.sessionId, step.index, step.items, reached), lane);
      } finally {
        step.finish();
      }
    }
    throw new Error(SHARE_UNSETTLED_TEXT);
  }

  /** Makes sure the chat has a session whose key reached every trusted member device. */
  prepare(chat: ChatMembers): Promise<void> {
    return this.withShared(chat, Lane.Normal, async (session, state) => {
      state.pickle = session.pickle(this.ctx.pickleKey);
      await this.ctx.store.set(outboundKey(chat.id), state);
    });
  }

  /** Discards the chat's outbound state, so that the next message starts a new session. */
  rotate(chatId: string): Promise<void> {
    return this.ctx.lock.run(() => this.ctx.store.delete(outboundKey(chatId)));
  }

  /** Trust of every member's devices, with the lock free; settles other members' notices. */
  private async memberViews(members: readonly string[]): Promise<Map<string, TrustView>> {
    const views = new Map<string, TrustView>();
    for (const user of members) {
      const view = await this.trust.evaluate(user);
      if (user !== this.ctx.userId) await this.trust.settle(user, view);
      views.set(user, view);
    }
    return views;
  }

  /**
   * Under the lock: waits for a share of this chat already in flight, or opens (or starts) the
   * chat's session and either finds every trusted device served and runs `use`, or marks a share
   * as in flight and answers what to send.
   */
  private async shareStep<T>(
    chat: ChatMembers,
    members: string[],
    views: Map<string, TrustView>,
    tried: Set<string>,
    use: (session: GroupSession, state: OutboundState) => Promise<T>,
  ): Promise<ShareStep<T>> {
    const ctx = this.ctx;
    const inFlight = this.sharing.get(chat.id);
    if (inFlight) return { kind: "wait", until: inFlight };
    const { session, state } = await this.open(chat, members, views);
    try {
      const shareWith: DeviceRecord[] = [];
      const shared = new Set(state.sharedWith);
      for (const user of members) {
        const view = views.get(user);
        if (!view) continue;
        for (const device of view.devices) {
          if (device.id === ctx.deviceId || shared.has(device.id)) continue;
          if (view.trusted[device.id]) {
            if (!tried.has(device.id)) shareWith.push(device);
            shared.add(device.id);
          } else if (user !== ctx.userId && view.key !== null) {
            await this.trust.raise("unapproved_device", user, device.id, device.name);
          }
        }
      }
      if (shareWith.length === 0) return { kind: "done", value: await use(session, state) };

      for (const device of shareWith) tried.add(device.id);
      let finish!: () => void;
      const settled = new Promise<void>((resolve) => (finish = resolve));
      this.sharing.set(chat.id, settled);
      const body = { type: "m.room_key", chat_id: chat.id, session_id: session.sessionId(), session_key: session.sessionKey() };
      return {
        kind: "send",
        sessionId: session.sessionId(),
        index: session.messageIndex(),
        items: shareWith.map((device) => ({ device, body })),
        finish: () => {
          if (this.sharing.get(chat.id) === settled) this.sharing.delete(chat.id);
          finish();
        },
      };
    } finally {
      release(session);
    }
  }

  /**
   * Under the lock: the chat's usable session, or a new one. A new session is stored at once,
   * with its own inbound copy, so that every sender of the chat shares and uses the same one.
   */
  private async open(chat: ChatMembers, members: string[], views: Map<string, TrustView>): Promise<{ session: GroupSession; state: OutboundState }> {
    const ctx = this.ctx;
    const stored = await ctx.store.get<OutboundState>(outboundKey(chat.id));
    let session = stored && !lostARecipient(stored, views) ? await this.usableSession(chat, members, stored) : null;
    try {
      let state: OutboundState;
      if (session && stored) {
        state = stored;
      } else {
        session = GroupSession.create();
        state = { pickle: session.pickle(ctx.pickleKey), createdAt: ctx.now(), count: 0, sharedWith: [], members, sharedAt: {} };
        const own = InboundGroupSession.new(session.sessionKey());
        try {
          await this.groups.storeInbound(chat.id, own, { senderKey: ctx.curve25519, senderUserId: ctx.userId, senderDeviceId: ctx.deviceId });
        } finally {
          release(own);
        }
        state.deviceId = ctx.deviceId;
        await ctx.store.set(outboundKey(chat.id), state);
      }
      // Kept with the next save of the state (when a message is encrypted or `prepare` is done).
      state.members = members;
      state.deviceId = ctx.deviceId;
      state.sharedWith = Array.isArray(state.sharedWith) ? state.sharedWith : [];
      state.sharedAt = state.sharedAt && typeof state.sharedAt === "object" ? state.sharedAt : {};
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
      const own = await this.groups.inbound(chat.id, session.sessionId());
      if (own && own.senderDeviceId !== ctx.deviceId) {
        release(session);
        return null;
      }
    }
    return session;
  }

  /**
   * Under the lock, once the key went out: records the devices it reached and, for users reached
   * for the first time, the index they got it at. Nothing is recorded when the chat has moved on
   * to another session meanwhile (a rotation), whose key those devices never got.
   */
  private async recordShare(chatId: string, sessionId: string, index: number, items: OutgoingItem[], reached: Set<string>): Promise<void> {
    const ctx = this.ctx;
    const state = await ctx.store.get<OutboundState>(outboundKey(chatId));
    if (!state || sessionIdOf(state, ctx.pickleKey) !== sessionId) return;
    const sharedWith = new Set(Array.isArray(state.sharedWith) ? state.sharedWith : []);
    const sharedAt = state.sharedAt && typeof state.sharedAt === "object" ? state.sharedAt : {};
    let added = false;
    for (const { device } of items) {
      if (!reached.has(device.id) || sharedWith.has(device.id)) continue;
      sharedWith.add(device.id);
      if (sharedAt[device.user_id] === undefined) {
        sharedAt[device.user_id] = index;
        added = true;
      }
    }
    await ctx.store.set(outboundKey(chatId), { ...state, sharedWith: [...sharedWith], sharedAt });
    if (added) {
      const own = await this.groups.inbound(chatId, sessionId);
      if (own) await ctx.store.set(inboundKey(chatId, sessionId), { ...own, sharedAt: { ...sharedAt } });
    }
  }
}

/**
 * Whether a device that was given the session's key is gone from its user's list or no longer
 * trusted (removed, signed out, or untrusted after its owner started over). Such a device could
 * go on reading the session, so the chat starts a new one that it never gets.
 */
function lostARecipient(state: OutboundState, views: Map<string, TrustView>): boolean {
  const trusted = new Set<string>();
  for (const view of views.values()) for (const d of view.devices) if (view.trusted[d.id]) trusted.add(d.id);
  return (Array.isArray(state.sharedWith) ? state.sharedWith : []).some((id) => !trusted.has(id));
}

/** The session id of a stored outbound state, or null when its pickle does not open. */
function sessionIdOf(state: OutboundState, pickleKey: Uint8Array): string | null {
  let session: GroupSession | null = null;
  try {
    session = GroupSession.unpickle(state.pickle, pickleKey);
    return session.sessionId();
  } catch {
    return null;
  } finally {
    release(session);
  }
}
