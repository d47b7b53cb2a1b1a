// The envelope every piece of chat content travels in: Megolm ciphertext of {chat_id, content}
// with the clear fields a receiver needs to find the key. Decryption never raises; every failure
// becomes one of the outcome reasons, which the timeline turns into the texts in texts.ts.
import { CryptoError, InboundGroupSession } from "../module";
import { Lane } from "./lock";
import { release, type EngineContext } from "./context";
import { memberIds, type GroupKeys } from "./groups";
import type { DeviceIdentity } from "./identity";
import type { OutboundSessions } from "./outbound";
import type { TrustBook } from "./trust";
import { MEGOLM_ALGORITHM, type ChatMembers, type DecryptOutcome, type Envelope, type FailureReason, type MessageRecord } from "./types";

/** Checks decrypted content and answers it, possibly cleaned, or null when it cannot be shown. */
export type ContentValidator = (content: unknown) => Record<string, unknown> | null;

/** The fallback check used until the messaging layer supplies its own: an object with a type. */
export const basicContentCheck: ContentValidator = (content) =>
  content !== null && typeof content === "object" && !Array.isArray(content) && typeof (content as { type?: unknown }).type === "string"
    ? (content as Record<string, unknown>)
    : null;

const fail = (reason: FailureReason): DecryptOutcome => ({ ok: false, reason });

/** A decryption that needs a user record from the service first, fetched with the lock free. */
interface NeedsUser {
  lookUp: string;
}

/** Decryption attempts per message; the first may stop to look a user up, the next one never needs to. */
const DECRYPT_ATTEMPTS = 3;

export class Envelopes {
  validate: ContentValidator = basicContentCheck;

  /** User records being fetched to tell an account merge, by user id. */
  private readonly lookups = new Map<string, Promise<void>>();

  constructor(
    private readonly ctx: EngineContext,
    private readonly identity: DeviceIdentity,
    private readonly trust: TrustBook,
    private readonly groups: GroupKeys,
    private readonly outbound: OutboundSessions,
  ) {}

  /**
   * Encrypts content for a chat whose full member list is given. The chat's key reaches the devices
   * that lack it first (with the lock free); the message is encrypted under the lock in the same
   * step that found nothing left to share.
   */
  async encrypt(chat: ChatMembers, content: unknown): Promise<Envelope> {
    const ctx = this.ctx;
    await this.identity.ready();
    await this.trust.warm(memberIds(chat));
    return this.outbound.withShared(chat, Lane.Urgent, async (session, state) => {
      const ciphertext = session.encrypt(JSON.stringify({ chat_id: chat.id, content }));
      state.count += 1;
      state.pickle = session.pickle(ctx.pickleKey);
      await ctx.store.set("out:" + chat.id, state);
      return {
        alg: MEGOLM_ALGORITHM,
        session_id: session.sessionId(),
        sender_key: ctx.curve25519,
        device_id: ctx.deviceId,
        ciphertext,
      };
    });
  }

  /**
   * Decrypts under the lock, in the urgent lane. When the sender check needs a user record that is
   * not known yet (an account merge), the locked step ends, the record is fetched with the lock
   * free, and the decryption starts over.
   */
  async decrypt(message: MessageRecord): Promise<DecryptOutcome> {
    for (let attempt = 0; attempt < DECRYPT_ATTEMPTS; attempt++) {
      const result = await this.ctx.lock.run(() => this.decryptUnlocked(message).catch(() => fail("invalid")), Lane.Urgent);
      if (!("lookUp" in result)) return result;
      await this.lookUpMerged(result.lookUp);
    }
    return fail("invalid");
  }

  /** Fetches a user's record once and remembers whom that user answers to now (null on failure). */
  private lookUpMerged(userId: string): Promise<void> {
    const ctx = this.ctx;
    let pending = this.lookups.get(userId);
    if (!pending) {
      pending = ctx.transport
        .user(userId)
        .then(
          (user) => (user && typeof user.id === "string" ? user.id : null),
          () => null,
        )
        .then((id) => {
          ctx.mergedInto.set(userId, id);
        })
        .finally(() => this.lookups.delete(userId));
      this.lookups.set(userId, pending);
    }
    return pending;
  }

  private async decryptUnlocked(message: MessageRecord): Promise<DecryptOutcome | NeedsUser> {
    const ctx = this.ctx;
    if (message.deleted || !message.envelope) return fail("deleted");
    const envelope = message.envelope;
    if (typeof envelope !== "object" || typeof envelope.session_id !== "string" || typeof envelope.ciphertext !== "string" || typeof envelope.sender_key !== "string") {
      return fail("invalid");
    }
    const record = await this.groups.inbound(message.chat_id, envelope.session_id);
    if (!record) {
      const entry = await this.groups.want(message, envelope);
      return fail(entry.lost ? "lost" : "missing_key");
    }
    if (record.senderKey !== envelope.sender_key) return fail("invalid");
    if (message.sender_device_id && record.senderDeviceId !== message.sender_device_id) return fail("invalid");
    const same = this.sameSender(record.senderUserId, message.sender_id ?? null);
    if (typeof same === "object") return same;
    if (!same) return fail("invalid");

    let plaintext: string;
    let index: number;
    let session: InboundGroupSession | null = null;
    try {
      session = InboundGroupSession.unpickle(record.pickle, ctx.pickleKey);
      try {
        ({ plaintext, messageIndex: index } = session.decrypt(envelope.ciphertext));
      } catch (error) {
        // A message from before the part of the session this device holds is not damaged: a copy
        // that reaches further back can still come from another device, so it waits like a
        // message whose key has not arrived. The module says so only for a message that carries
        // the sender's valid signature; anything else is refused.
        if (error instanceof CryptoError && error.code === "unknown_message_index" && error.messageIndex !== undefined) {
          const entry = await this.groups.want(message, envelope, error.messageIndex);
          return fail(entry.lost ? "lost" : "missing_key");
        }
        return fail("invalid");
      }
    } finally {
      release(session);
    }

    const seenKey = `seen:${envelope.session_id}:${index}`;
    const seen = await ctx.store.get<string>(seenKey);
    if (seen !== undefined && seen !== message.id) return fail("replay");
    if (seen === undefined) await ctx.store.set(seenKey, message.id);

    let parsed: { chat_id?: unknown; content?: unknown };
    try {
      parsed = JSON.parse(plaintext) as typeof parsed;
    } catch {
      return fail("invalid");
    }
    if (!parsed || typeof parsed !== "object" || parsed.chat_id !== message.chat_id) return fail("invalid");
    const content = this.validate(parsed.content);
    if (content === null) return fail("malformed");
    return { ok: true, content, unverified: record.unverified === true };
  }

  /**
   * Whether the key's sending user is the message's sender, allowing for an account that was
   * merged into the one the service now shows; asks for the user record when that is not known.
   */
  private sameSender(recordUser: string, sender: string | null): boolean | NeedsUser {
    if (recordUser === sender) return true;
    if (!sender) return false;
    if (!this.ctx.mergedInto.has(recordUser)) return { lookUp: recordUser };
    const merged = this.ctx.mergedInto.get(recordUser);
    return merged === sender && merged !== recordUser;
  }
}
