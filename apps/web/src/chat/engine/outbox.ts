// The outbox: every message, notice, vote, reaction and edit goes through a sealed queue keyed by
// its client id, so it is sent exactly once even across restarts and outages. Each conversation is
// sent in order (a message never overtakes an earlier one), one attempt per client id at a time,
// with a time limit per attempt and retries that back off from 1 s to 30 s.
import { ApiError } from "../../api/errors";
import { validateContent, type Content } from "../content";
import { conversationKey, type EntryKind, type OutboxEntry, type TimelineMessage, type WireMessage } from "../types";
import type { MessagingContext } from "./context";

export const ATTEMPT_LIMIT_MS = 30000;
export const FAILED_AFTER_MS = 120000;
const STORE_KEY = "outbox";

export type SendAnswer = "sent" | "queued" | "refused";

export interface SendOptions {
  clientId?: string;
  threadRoot?: string;
  mentions?: string[];
  /** Storage keys of the attachments uploaded for this message. */
  attachments?: string[];
}
type Outcome = "sent" | "rejected" | "waiting";

/** A batch being sent: its client ids in order, the outcomes so far, and those taken out. */
interface Batch {
  ids: string[];
  outcomes: Map<string, Outcome>;
  dropped: Set<string>;
}

/** A permanent failure: a 4xx answer other than 408 and 429. */
export function isPermanent(error: unknown): boolean {
  const status = error instanceof ApiError ? error.status : (error as { status?: unknown })?.status;
  return typeof status === "number" && status >= 400 && status <= 499 && status !== 408 && status !== 429;
}

const answerOf = (outcome: Outcome): SendAnswer => (outcome === "sent" ? "sent" : outcome === "rejected" ? "refused" : "queued");

/** What a relation the service refused for good says; reactions and edits never show as failed. */
const REFUSED: Partial<Record<EntryKind, string>> = {
  edit: "That edit did not go through.",
  reaction: "That reaction did not go through. Try again.",
};

class Gone extends Error {
  readonly status = 404;
  constructor() {
    super("This chat is not available.");
  }
}

class TimedOut extends Error {}

export class Outbox {
  private queueTail: Promise<unknown> = Promise.resolve();
  private readonly inFlight = new Map<string, Promise<Outcome>>();
  private readonly flushes = new Map<string, { running: Promise<void>; again: boolean }>();
  private retryTimer: unknown = null;
  private misses = 0;

  constructor(private readonly ctx: MessagingContext) {}

  stop(): void {
    if (this.retryTimer !== null) this.ctx.clearTimer(this.retryTimer);
    this.retryTimer = null;
  }

  // ---- The stored queue ----

  private read(): Promise<OutboxEntry[]> {
    return this.ctx.store.get<OutboxEntry[]>(STORE_KEY).then((v) => (Array.isArray(v) ? v : []));
  }

  /** The queued entries, after every change already asked for. */
  async entries(): Promise<OutboxEntry[]> {
    await this.queueTail;
    return this.read();
  }

  /** Applies outbox changes one at a time, so two changes never overwrite each other. */
  private change<T>(change: (entries: OutboxEntry[]) => { entries: OutboxEntry[]; result: T }): Promise<T> {
    const run = this.queueTail.then(async () => {
      const { entries, result } = change(await this.read());
      await this.ctx.store.set(STORE_KEY, entries);
      return result;
    });
    this.queueTail = run.catch(() => undefined);
    return run;
  }

  private queue(entry: OutboxEntry): Promise<void> {
    return this.change((entries) => ({ entries: [...entries.filter((e) => e.clientId !== entry.clientId), entry], result: undefined }));
  }

  private drop(clientId: string): Promise<void> {
    return this.change((entries) => ({ entries: entries.filter((e) => e.clientId !== clientId), result: undefined }));
  }

  private async isQueued(clientId: string): Promise<boolean> {
    return (await this.entries()).some((e) => e.clientId === clientId);
  }

  async hasUnsent(): Promise<boolean> {
    return (await this.entries()).length > 0;
  }

  // ---- Sending ----

  async send(chatId: string, content: Content, options: SendOptions = {}): Promise<SendAnswer> {
    const key = conversationKey(chatId, options.threadRoot);
    const timeline = this.ctx.parts.timeline;
    if (options.clientId) {
      const existing = timeline.list(key).find((m) => m.clientId === options.clientId);
      if (existing) {
        if (existing.status !== "sending" && existing.status !== "failed") return "sent";
        const flight = this.inFlight.get(options.clientId);
        if (flight) return answerOf(await flight);
        if (!(await this.isQueued(options.clientId))) return "refused";
        // Queued by an earlier call: share the conversation's flush instead of posting again.
        return answerOf(await this.flushConversation(key, options.clientId));
      }
    }
    const entry = this.entryFor(chatId, content, options.clientId ?? this.ctx.uuid(), options);
    timeline.addEcho(entry);
    try {
      await this.queue(entry);
    } catch {
      timeline.markEcho(entry, "failed");
      throw new Error("That message could not be saved on this device.");
    }
    return answerOf(await this.flushConversation(key, entry.clientId));
  }

  private entryFor(chatId: string, content: Content, clientId: string, options: SendOptions): OutboxEntry {
    const entry: OutboxEntry = { chatId, clientId, content, kind: "message", queuedAt: this.ctx.now() };
    if (options.attachments?.length) entry.attachments = options.attachments;
    if (options.threadRoot) {
      entry.kind = content.type === "notice" ? "notice" : "message";
      entry.threadRoot = options.threadRoot;
      if (options.mentions?.length) entry.mentions = options.mentions;
    } else if (content.type === "vote") {
      entry.kind = "vote";
      entry.relatesTo = String(content.poll_id);
    } else if (content.type === "notice" || content.type === "oriska_title") {
      entry.kind = "notice";
    } else if (options.mentions?.length) entry.mentions = options.mentions;
    return entry;
  }

  /**
   * Sends several contents as one batch, in order, answering one outcome per content. All echoes
   * show at once and all are queued before the first attempt. The batch stops at the first one
   * that is not sent: when that one failed, the rest of the batch is marked failed too. A refused
   * one also takes the rest out of the queue, so they never go out without it; each can still be
   * retried by hand.
   */
  async sendAll(chatId: string, contents: readonly Content[], options: { threadRoot?: string } = {}): Promise<SendAnswer[]> {
    const key = conversationKey(chatId, options.threadRoot);
    const timeline = this.ctx.parts.timeline;
    const entries = contents.map((content) => this.entryFor(chatId, content, this.ctx.uuid(), options));
    if (!entries.length) return [];
    for (const entry of entries) timeline.addEcho(entry);
    try {
      for (const entry of entries) await this.queue(entry);
    } catch {
      for (const entry of entries) await this.drop(entry.clientId).catch(() => undefined);
      for (const entry of entries) timeline.markEcho(entry, "failed");
      throw new Error("Those messages could not be saved on this device.");
    }
    // A flush already under way would send the batch without watching it; let it finish first.
    for (let running = this.flushes.get(key); running; running = this.flushes.get(key)) await running.running.catch(() => undefined);
    const batch: Batch = { ids: entries.map((e) => e.clientId), outcomes: new Map(), dropped: new Set() };
    await this.flushConversation(key, undefined, batch);
    const queued = new Set((await this.entries()).map((e) => e.clientId));
    return entries.map((entry) => {
      const outcome = batch.outcomes.get(entry.clientId);
      if (outcome) return answerOf(outcome);
      if (batch.dropped.has(entry.clientId)) return "refused";
      if (queued.has(entry.clientId)) return "queued";
      // Sent by another flush meanwhile, unless its echo is still there and failed.
      return timeline.echoFailed(key, entry.clientId) ? "refused" : "sent";
    });
  }

  /** The first not-sent member of a batch stops it; see `sendAll`. */
  private async settleBatch(batch: Batch, entry: OutboxEntry, outcome: Outcome): Promise<void> {
    batch.outcomes.set(entry.clientId, outcome);
    if (outcome === "sent") return;
    const timeline = this.ctx.parts.timeline;
    const failed = timeline.echoFailed(conversationKey(entry.chatId, entry.threadRoot), entry.clientId);
    const later = batch.ids.slice(batch.ids.indexOf(entry.clientId) + 1).filter((id) => !batch.outcomes.has(id));
    if (outcome === "rejected") {
      for (const id of later) {
        batch.dropped.add(id);
        await this.drop(id).catch(() => undefined);
      }
    }
    if (failed || outcome === "rejected") for (const id of later) timeline.markEcho({ ...entry, clientId: id }, "failed");
  }

  /** One attempt per client id at a time; a second caller shares the first one's outcome. */
  private attempt(entry: OutboxEntry): Promise<Outcome> {
    const running = this.inFlight.get(entry.clientId);
    if (running) return running;
    const p = this.attemptOnce(entry).finally(() => this.inFlight.delete(entry.clientId));
    this.inFlight.set(entry.clientId, p);
    return p;
  }

  private async post(entry: OutboxEntry): Promise<WireMessage> {
    // Members are checked before each attempt; a failure to check them is not the chat being gone.
    const chat = await this.ctx.parts.chats.fullChat(entry.chatId);
    if (!chat) throw new Gone();
    const envelope = await this.ctx.crypto.encrypt(chat as never, entry.content);
    const body: Record<string, unknown> = { client_id: entry.clientId, kind: entry.kind, envelope };
    if (entry.relatesTo) body.relates_to = entry.relatesTo;
    if (entry.threadRoot && (entry.kind === "message" || entry.kind === "notice")) body.thread_root = entry.threadRoot;
    if (entry.mentions?.length) body.mentions = entry.mentions;
    if (entry.attachments?.length) body.attachments = entry.attachments;
    if (entry.forwarded?.length) body.forwarded = entry.forwarded;
    if (entry.kind === "message" && entry.content.type === "call") body.silent = true;
    return this.ctx.transport.post(entry.chatId, body);
  }

  private async attemptOnce(entry: OutboxEntry): Promise<Outcome> {
    const timeline = this.ctx.parts.timeline;
    const shown = entry.kind === "message" || entry.kind === "notice";
    let timer: unknown = null;
    try {
      const limit = new Promise<never>((_, reject) => {
        timer = this.ctx.setTimer(() => reject(new TimedOut()), ATTEMPT_LIMIT_MS);
      });
      const record = await Promise.race([this.post(entry), limit]);
      await this.drop(entry.clientId);
      const key = conversationKey(entry.chatId, entry.threadRoot);
      if (this.ctx.state.messages.has(key)) await timeline.ingest(key, [record]);
      if (entry.threadRoot && entry.kind === "message") timeline.bumpThread(entry.chatId, entry.threadRoot, record.created_at);
      this.misses = 0;
      return "sent";
    } catch (error) {
      if (isPermanent(error)) {
        await this.drop(entry.clientId).catch(() => undefined);
        if (shown) timeline.markEcho(entry, "failed");
        return "rejected";
      }
      if (shown && this.ctx.online() && this.ctx.now() - entry.queuedAt > FAILED_AFTER_MS) timeline.markEcho(entry, "failed");
      this.scheduleRetry();
      return "waiting";
    } finally {
      if (timer !== null) this.ctx.clearTimer(timer);
    }
  }

  private scheduleRetry(): void {
    if (this.retryTimer !== null || this.ctx.stopped) return;
    const delay = Math.min(30000, 1000 * 2 ** this.misses);
    this.misses += 1;
    this.retryTimer = this.ctx.setTimer(() => {
      this.retryTimer = null;
      void this.flushAll();
    }, delay);
  }

  /** How many retries in a row found the service unreachable; the next delay grows with it. */
  get retryMisses(): number {
    return this.misses;
  }

  /**
   * Sends a conversation's queued entries in order and stops at the first that must wait, so
   * messages never overtake one another. Answers the outcome of `clientId` when it was reached.
   */
  private async flushConversation(key: string, clientId?: string, batch?: Batch): Promise<Outcome> {
    const running = this.flushes.get(key);
    if (running) {
      running.again = true;
      await running.running;
      if (!clientId) return "waiting";
      const flight = this.inFlight.get(clientId);
      if (flight) return flight;
      if (await this.isQueued(clientId)) return "waiting";
      return this.ctx.parts.timeline.list(key).some((m) => m.clientId === clientId && m.seq > 0) ? "sent" : "rejected";
    }
    let mine: Outcome = "waiting";
    const slot = { running: Promise.resolve(), again: false };
    slot.running = (async () => {
      do {
        slot.again = false;
        const entries = (await this.entries()).filter((e) => conversationKey(e.chatId, e.threadRoot) === key);
        for (const entry of entries) {
          if (this.ctx.stopped) return;
          if (batch?.dropped.has(entry.clientId)) continue;
          const outcome = await this.attempt(entry);
          if (entry.clientId === clientId) mine = outcome;
          if (batch?.ids.includes(entry.clientId)) await this.settleBatch(batch, entry, outcome);
          if (outcome === "waiting") return;
        }
      } while (slot.again && !this.ctx.stopped);
    })().finally(() => this.flushes.delete(key));
    this.flushes.set(key, slot);
    await slot.running;
    return mine;
  }

  /** Sends everything queued; each conversation goes in order, conversations side by side. */
  async flushAll(): Promise<void> {
    const entries = await this.entries();
    const keys = [...new Set(entries.map((e) => conversationKey(e.chatId, e.threadRoot)))];
    await Promise.all(keys.map((k) => this.flushConversation(k)));
  }

  /** The connection came back: try everything at once and start the schedule afresh. */
  retryNow(): Promise<void> {
    if (this.retryTimer !== null) this.ctx.clearTimer(this.retryTimer);
    this.retryTimer = null;
    this.misses = 0;
    return this.flushAll();
  }

  async retry(chatId: string, clientId: string, threadRoot?: string): Promise<SendAnswer> {
    const key = conversationKey(chatId, threadRoot);
    const timeline = this.ctx.parts.timeline;
    const echo = timeline.list(key).find((m) => m.seq === 0 && m.clientId === clientId);
    if (!echo?.content) return "refused";
    const queued = (await this.entries()).find((e) => e.clientId === clientId);
    // A retried message starts its two minutes afresh, so it does not turn failed again at once.
    const entry: OutboxEntry = {
      ...(queued ?? { chatId, clientId, content: echo.content, kind: echo.content.type === "notice" ? "notice" : "message", ...(threadRoot ? { threadRoot } : {}), ...rebuiltExtras(echo.content) }),
      queuedAt: this.ctx.now(),
    };
    timeline.markEcho(entry, "sending");
    await this.queue(entry);
    return answerOf(await this.flushConversation(key, clientId));
  }

  async discardUnsent(chatId: string, clientId: string, threadRoot?: string): Promise<void> {
    await this.drop(clientId);
    this.ctx.parts.timeline.dropEcho(conversationKey(chatId, threadRoot), clientId);
  }

  // ---- Relations ----

  /** Sends a reaction or an edit; one the service refuses for good raises its sentence. */
  private async relation(chatId: string, kind: EntryKind, relatesTo: string, content: Content): Promise<void> {
    const entry: OutboxEntry = { chatId, clientId: this.ctx.uuid(), content, kind, relatesTo, queuedAt: this.ctx.now() };
    await this.queue(entry);
    const outcome = await this.flushConversation(chatId, entry.clientId);
    if (outcome === "rejected") throw new Error(REFUSED[kind] ?? "That did not go through. Try again.");
  }

  react(chatId: string, messageId: string, key: string, remove = false): Promise<void> {
    return this.relation(chatId, "reaction", messageId, remove ? { type: "reaction", key, remove: true } : { type: "reaction", key });
  }

  edit(chatId: string, messageId: string, body: string, format?: "md", mentions?: string[]): Promise<void> {
    const content: Content = { type: "edit", body };
    if (format) content.format = format;
    if (mentions?.length) content.mentions = mentions;
    return this.relation(chatId, "edit", messageId, content);
  }

  // ---- Forwarding ----

  /**
   * Forwards text, media, a location or a contact to other chats, each with an optional note
   * after it. Anything else, and anything deleted or unreadable, cannot be forwarded.
   */
  async forward(message: TimelineMessage, targets: string[], note = ""): Promise<void> {
    const { content, forwarded } = forwardedContent(message);
    for (const chatId of targets) {
      const entry: OutboxEntry = { chatId, clientId: this.ctx.uuid(), content, kind: "message", queuedAt: this.ctx.now(), ...(forwarded ? { forwarded } : {}) };
      this.ctx.parts.timeline.addEcho(entry);
      await this.queue(entry);
      await this.flushConversation(chatId, entry.clientId);
      if (note.trim()) await this.send(chatId, { type: "text", body: note.trim() });
    }
  }
}

/** What a message rebuilt from its echo carries besides its content: its mentions and its upload's key. */
function rebuiltExtras(content: Content): Pick<OutboxEntry, "mentions" | "attachments"> {
  const extras: Pick<OutboxEntry, "mentions" | "attachments"> = {};
  if ((content.type === "text" || content.type === "media") && Array.isArray(content.mentions) && content.mentions.length) extras.mentions = content.mentions as string[];
  const key = (content.media as Record<string, unknown> | undefined)?.key;
  if (content.type === "media" && content.forwarded !== true && typeof key === "string" && key) extras.attachments = [key];
  return extras;
}

/** The content a forwarded copy carries, and the media keys the service must know it reuses. */
export function forwardedContent(message: TimelineMessage): { content: Content; forwarded?: { key: string; message_id: string }[] } {
  const c = message.content as Record<string, unknown> | null;
  if (message.deleted || !c) throw new Error("This message cannot be forwarded.");
  if (c.type === "text") {
    const content: Content = { type: "text", body: message.edited ?? String(c.body), forwarded: true };
    const format = message.edited !== null ? message.editedFormat : c.format;
    if (format === "md") content.format = "md";
    const card = validateContent({ ...content, preview: c.preview });
    if (card?.preview) content.preview = card.preview;
    return { content };
  }
  if (c.type === "media") {
    const content: Content = { type: "media", kind: c.kind, media: c.media, forwarded: true };
    const caption = message.edited ?? c.caption;
    if (typeof caption === "string" && caption) content.caption = caption;
    const key = (c.media as Record<string, unknown>)?.key;
    return typeof key === "string" ? { content, forwarded: [{ key, message_id: message.id }] } : { content };
  }
  if (c.type === "location") {
    const content: Content = { type: "location", lat: c.lat, lng: c.lng };
    if (typeof c.title === "string") content.title = c.title;
    return { content };
  }
  if (c.type === "contact") return { content: { type: "contact", user_id: c.user_id, name: c.name } };
  throw new Error("This message cannot be forwarded.");
}
