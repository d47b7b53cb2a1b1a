// The envelope every piece of chat content travels in: Megolm ciphertext of {chat_id, content}
// with the clear fields a receiver needs to find the key. Decryption never raises; every failure
// becomes one of the outcome reasons, which the timeline turns into the texts in texts.ts.
import { CryptoError, InboundGroupSession } from "../module";
import { Lane } from "./lock";
import { release, type EngineContext } from "./context";
import { memberIds, type GroupKeys } from "./groups";
import type { DeviceIdentity } from "./identity";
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

export class Envelopes {
  validate: ContentValidator = basicContentCheck;

  constructor(
    private readonly ctx: EngineContext,
    private readonly identity: DeviceIdentity,
    private readonly trust: TrustBook,
    private readonly groups: GroupKeys,
  ) {}

  /** Encrypts content for a chat whose full member list is given. */
  async encrypt(chat: ChatMembers, content: unknown): Promise<Envelope> {
    const ctx = this.ctx;
    await this.identity.ready();
    await this.trust.warm(memberIds(chat));
    return ctx.lock.run(async () => {
      const { session, state } = await this.groups.outbound(chat);
      try {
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
      } finally {
        release(session);
      }
    }, Lane.Urgent);
  }

  decrypt(message: MessageRecord): Promise<DecryptOutcome> {
    return this.ctx.lock.run(() => this.decryptUnlocked(message).catch(() => fail("invalid")), Lane.Urgent);
  }

  private async decryptUnlocked(message: MessageRecord): Promise<DecryptOutcome> {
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
    if (
      record.senderKey !== envelope.sender_key ||
      !(await this.sameSender(record.senderUserId, message.sender_id ?? null)) ||
      (message.sender_device_id && record.senderDeviceId !== message.sender_device_id)
    ) {
      return fail("invalid");
    }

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
   * merged into the one the service now shows.
   */
  private async sameSender(recordUser: string, sender: string | null): Promise<boolean> {
    if (recordUser === sender) return true;
    if (!sender) return false;
    const ctx = this.ctx;
    if (!ctx.mergedInto.has(recordUser)) {
      const id = await ctx.transport.user(recordUser).then(
        (user) => (user && typeof user.id === "string" ? user.id : null),
        () => null,
      );
      ctx.mergedInto.set(recordUser, id);
    }
    const merged = ctx.mergedInto.get(recordUser);
    return merged === sender && merged !== recordUser;
  }
}
