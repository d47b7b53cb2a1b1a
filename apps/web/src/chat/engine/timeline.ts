// The timeline: the message list of every conversation in memory (a chat, or a chat's thread),
// with its first page, older pages, syncs after a cursor, pushed records, relations, local echoes
// of messages being sent, decryption (and decryption again when late keys arrive), and the sealed
// copy of each list kept for the next start. Ingesting is the single merge point of every fetched
// and pushed record.
import { ApiError } from "../../api/errors";
import type { ChatRecord } from "../../api/types";
import { WaitingMessages } from "../../crypto/engine/retry";
import type { MessageRecord } from "../../crypto/engine/types";
import { validateContent, type Content } from "../content";
import { deliveryStatus } from "../texts";
import { chatOfKey, conversationKey, type OutboxEntry, type TimelineMessage, type WireMessage } from "../types";
import { time, type MessagingContext } from "./context";
import { applyRelation, cleanStored, SHOWN_KINDS, sortList } from "./relations";
import type { MessageInfo } from "./transport";

export const FIRST_PAGE = 50;
export const SYNC_PAGE = 200;
export const STORED_MESSAGES = 400;

const waitingForKey = (m: TimelineMessage) => m.problem === "missing_key" || m.problem === "lost";

export interface MessagePage {
  messages: TimelineMessage[];
  hasBefore: boolean;
  hasAfter: boolean;
  threadRoot: string | null;
}

export class Timeline {
  private readonly syncedTo = new Map<string, number>();
  /** How many times keys arrived for each chat, so a decryption that raced one is tried again. */
  private readonly keyArrivals = new Map<string, number>();
  /** Records that wait for a key, so a retry needs no refetch. */
  private readonly waiting = new WaitingMessages();
  private readonly syncs = new Map<string, { running: Promise<void>; again: boolean }>();
  private readonly stops: (() => void)[] = [];

  constructor(private readonly ctx: MessagingContext) {
    // Whoever changes a chat, its loaded list follows: cleared messages leave it and the ticks of
    // own messages are worked out again from the members' markers.
    this.stops.push(
      ctx.chats.onPut((chat) => this.chatChanged(chat)),
      ctx.chats.onRemoved((id) => this.dropChat(id)),
    );
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
  }

  list(key: string): readonly TimelineMessage[] {
    return this.ctx.list(key);
  }

  // ---- Opening and paging ----

  /** Brings a conversation into memory: stored list and outbox echoes, then the network. */
  async openChat(chatId: string): Promise<void> {
    if (!this.ctx.state.messages.has(chatId)) {
      const stored = await this.restore(chatId);
      if (!stored.some((m) => m.seq > 0)) {
        try {
          const page = await this.ctx.transport.messages(chatId, { limit: FIRST_PAGE });
          await this.ingest(chatId, page);
          this.setFlag(chatId, page.length === FIRST_PAGE);
          this.clearError(chatId);
        } catch (error) {
          this.setError(chatId, error);
          throw error;
        }
        return;
      }
      // A list kept from an earlier run may not reach back to the chat's first message.
      if (!this.ctx.state.hasOlder.has(chatId)) this.setFlag(chatId, Math.min(...stored.filter((m) => m.seq > 0).map((m) => m.seq)) > 1);
    }
    await this.syncChat(chatId);
  }

  async openThread(chatId: string, root: string): Promise<void> {
    const key = conversationKey(chatId, root);
    if (!this.ctx.state.messages.has(key)) await this.restore(key);
    await this.syncThread(chatId, root);
  }

  private async restore(key: string): Promise<TimelineMessage[]> {
    const stored = cleanStored(await this.ctx.store.get(`msgs:${key}`).catch(() => undefined));
    const entries = await this.ctx.parts.outbox.entries().catch(() => [] as OutboxEntry[]);
    const list = [...stored];
    const ids = new Set(list.map((m) => m.clientId).filter(Boolean));
    for (const e of entries) {
      if ((e.kind === "message" || e.kind === "notice") && conversationKey(e.chatId, e.threadRoot) === key && !ids.has(e.clientId)) list.push(this.echoOf(e));
    }
    // Another caller may have loaded the list meanwhile; theirs is at least as new.
    if (!this.ctx.state.messages.has(key)) this.setMessages(key, list, false);
    return list;
  }

  async loadOlder(chatId: string): Promise<void> {
    const first = this.list(chatId).find((m) => m.seq > 0);
    if (!first) return;
    const page = await this.ctx.transport.messages(chatId, { before: first.seq, limit: FIRST_PAGE });
    await this.ingest(chatId, page);
    this.setFlag(chatId, page.length === FIRST_PAGE);
  }

  // ---- Syncing ----

  syncChat(chatId: string): Promise<void> {
    return this.singleSync(chatId, async () => {
      if (!this.ctx.state.messages.has(chatId)) {
        await this.ctx.parts.chats.refreshChat(chatId);
        return;
      }
      await this.pageAfter(chatId, {});
      const chat = await this.ctx.parts.chats.refreshChat(chatId);
      if (chat) await this.ctx.parts.receipts.deliveredAfterSync(chatId);
    });
  }

  syncThread(chatId: string, root: string): Promise<void> {
    const key = conversationKey(chatId, root);
    return this.singleSync(key, () => this.pageAfter(key, { thread: root }));
  }

  /** Syncs the conversation a key names: the chat, or one of its threads. */
  syncKey(key: string): Promise<void> {
    const [chatId, root] = key.split("#");
    return root ? this.syncThread(chatId!, root) : this.syncChat(chatId!);
  }

  /** Syncs every conversation whose list is in memory. */
  async resyncLoaded(): Promise<void> {
    await Promise.all([...this.ctx.state.messages.keys()].map((key) => this.syncKey(key).catch(() => undefined)));
  }

  private async pageAfter(key: string, extra: Record<string, string>): Promise<void> {
    const chatId = chatOfKey(key);
    const fetchAfter = (after: number) => {
      const request = this.ctx.transport.messages(chatId, { ...extra, after, limit: SYNC_PAGE });
      // A page fetched ahead may fail while the one before it is being decrypted; its failure is
      // reported when the loop reaches it, not as an unhandled rejection.
      request.catch(() => undefined);
      return request;
    };
    let cursor = this.syncedTo.get(key) ?? Math.max(0, ...this.list(key).map((m) => m.seq));
    let next = fetchAfter(cursor);
    for (;;) {
      let page: WireMessage[];
      try {
        page = await next;
        this.clearError(key);
      } catch (error) {
        this.setError(key, error);
        throw error;
      }
      const reached = Math.max(cursor, ...page.map((r) => r.seq));
      const more = page.length === SYNC_PAGE && !this.ctx.stopped;
      // The next page is fetched while this one is decrypted, so a long catch-up waits for the
      // network once instead of once a page.
      if (more) next = fetchAfter(reached);
      await this.ingest(key, page);
      this.syncedTo.set(key, reached);
      cursor = reached;
      if (!more || this.ctx.stopped) return;
    }
  }

  /** One sync per conversation at a time; a sync asked for while one runs runs once more after it. */
  private singleSync(key: string, run: () => Promise<void>): Promise<void> {
    const existing = this.syncs.get(key);
    if (existing) {
      existing.again = true;
      return existing.running;
    }
    const slot = { running: Promise.resolve(), again: false };
    slot.running = (async () => {
      try {
        do {
          slot.again = false;
          await run();
        } while (slot.again && !this.ctx.stopped);
      } finally {
        this.syncs.delete(key);
      }
    })();
    this.syncs.set(key, slot);
    return slot.running;
  }

  // ---- Decoding and merging ----

  /** Decodes one shown record into a timeline message. */
  async decode(record: WireMessage): Promise<TimelineMessage> {
    const m: TimelineMessage = {
      id: record.id,
      clientId: record.client_id ?? null,
      chatId: record.chat_id,
      seq: record.seq,
      senderId: record.sender_id ?? null,
      createdAt: time(record.created_at) ?? 0,
      kind: record.kind === "system" ? "system" : "message",
      content: null,
      system: record.system ?? null,
      edited: null,
      reactions: {},
      deleted: record.deleted === true,
      status: "sent",
      expiresAt: time(record.expires_at),
      threadRoot: record.thread_root ?? null,
    };
    if (record.reply_count !== undefined) m.replyCount = record.reply_count;
    if (record.last_reply_at !== undefined) m.lastReplyAt = time(record.last_reply_at);
    if (record.kind === "system") return m;
    if (record.deleted || !record.envelope) {
      m.problem = "deleted";
      return m;
    }
    const outcome = await this.ctx.crypto.decrypt(record).catch(() => ({ ok: false as const, reason: "malformed" }));
    this.waiting.note(record as unknown as MessageRecord, outcome as Parameters<WaitingMessages["note"]>[1]);
    if (outcome.ok) {
      const content = validateContent(outcome.content);
      if (content) {
        m.content = content;
        if (outcome.unverified) m.unverified = true;
      } else m.problem = "malformed";
    } else m.problem = outcome.reason;
    return m;
  }

  /** The single merge point of every fetched and pushed record. */
  async ingest(key: string, records: readonly WireMessage[]): Promise<void> {
    const sorted = [...records].sort((a, b) => a.seq - b.seq);
    const chatId = chatOfKey(key);
    const arrivals = this.keyArrivals.get(chatId) ?? 0;
    const decoded = new Map<string, TimelineMessage>();
    const relations = new Map<string, Content | null>();
    const before = this.list(key);
    const known = new Set(before.filter((m) => m.seq > 0).map((m) => m.seq));
    const ids = new Set(before.map((m) => m.id));
    for (const r of sorted) {
      if (known.has(r.seq)) continue;
      this.ctx.parts.chats.noteMembership(r);
      if (SHOWN_KINDS.has(r.kind)) {
        decoded.set(r.id, await this.decode(r));
        ids.add(r.id);
      } else if (r.kind !== "delete" && r.relates_to && ids.has(r.relates_to)) {
        const outcome = await this.ctx.crypto.decrypt(r).catch(() => ({ ok: false as const, reason: "malformed" }));
        relations.set(r.id, outcome.ok ? validateContent(outcome.content) : null);
      }
    }
    // Decryption awaited; start again from the list as it is now, since pushes may have landed.
    let list = [...this.list(key)];
    const seqs = new Set(list.filter((m) => m.seq > 0).map((m) => m.seq));
    for (const r of sorted) {
      if (seqs.has(r.seq)) {
        const present = list.find((m) => m.seq === r.seq);
        if (r.client_id && present?.clientId === r.client_id) list = list.filter((m) => !(m.seq === 0 && m.clientId === r.client_id));
        continue;
      }
      const m = decoded.get(r.id);
      if (m) {
        const echo = m.clientId ? list.findIndex((e) => e.seq === 0 && e.clientId === m.clientId) : -1;
        if (echo >= 0) list[echo] = m;
        else list.push(m);
        seqs.add(r.seq);
        continue;
      }
      if (SHOWN_KINDS.has(r.kind)) continue;
      seqs.add(r.seq);
      list = applyRelation(list, r, relations.get(r.id));
    }
    this.setMessages(key, sortList(list));
    this.retryIfKeysCame(chatId, arrivals);
  }

  /** A record pushed over the socket. */
  async receive(record: WireMessage): Promise<void> {
    const chats = this.ctx.parts.chats;
    chats.noteMembership(record);
    if (record.sender_id !== this.ctx.me) this.ctx.parts.receipts.queueDelivered(record.chat_id, record.seq);
    if (record.thread_root) {
      const key = conversationKey(record.chat_id, record.thread_root);
      if (!this.ctx.state.messages.has(key)) return;
      await this.showPushed(key, record);
      await this.syncThread(record.chat_id, record.thread_root).catch(() => undefined);
      return;
    }
    if (this.ctx.state.messages.has(record.chat_id)) {
      await this.showPushed(record.chat_id, record);
    } else {
      const chat = this.ctx.chat(record.chat_id);
      // Only a record beyond the chat's last one counts, so a repeated push does not count twice.
      if (chat && record.kind === "message" && record.seq > Number(chat.last_seq ?? 0)) {
        const counts = record.sender_id !== this.ctx.me && !record.deleted;
        const next: ChatRecord = {
          ...chat,
          last_seq: record.seq,
          last_message: record,
          last_message_at: record.created_at,
          unread: Number(chat.unread ?? 0) + (counts ? 1 : 0),
        };
        this.ctx.chats.put(next);
        await this.ctx.parts.previews.update(next).catch(() => undefined);
      }
    }
    await this.syncChat(record.chat_id).catch(() => undefined);
  }

  private async showPushed(key: string, record: WireMessage): Promise<void> {
    // The sync after this push must still fetch everything between the older part and it.
    if (!this.syncedTo.has(key)) this.syncedTo.set(key, Math.max(0, ...this.list(key).map((m) => m.seq)));
    await this.ingest(key, [record]);
  }

  onThreadUpdated(p: { chat_id: string; message_id: string; reply_count: number; last_reply_at: string | null }): void {
    const list = this.ctx.state.messages.get(p.chat_id);
    if (!list?.some((m) => m.id === p.message_id)) return;
    this.setMessages(
      p.chat_id,
      list.map((m) => (m.id === p.message_id ? { ...m, replyCount: p.reply_count, lastReplyAt: time(p.last_reply_at) } : m)),
    );
  }

  /** A reply was stored: the root's reply count in the chat's list follows the thread's list. */
  bumpThread(chatId: string, root: string, at: string): void {
    const count = this.list(conversationKey(chatId, root)).filter((m) => m.seq > 0 && m.content?.type !== "notice").length;
    const list = this.ctx.state.messages.get(chatId);
    const target = list?.find((m) => m.id === root);
    if (!list || !target || (target.replyCount ?? 0) >= count) return;
    this.setMessages(
      chatId,
      list.map((m) => (m.id === root ? { ...m, replyCount: count, lastReplyAt: time(at) } : m)),
    );
  }

  // ---- Late keys ----

  /** Keys arrived late: decode again the messages that waited for them. */
  async retryUndecrypted(chatId: string): Promise<void> {
    const arrivals = (this.keyArrivals.get(chatId) ?? 0) + 1;
    this.keyArrivals.set(chatId, arrivals);
    await this.decodeWaiting(chatId);
    this.retryIfKeysCame(chatId, arrivals);
  }

  /**
   * A decryption that was under way when keys arrived may have missed them, and the retry for
   * those keys may have run before its entry was stored; such entries get one more try.
   */
  private retryIfKeysCame(chatId: string, arrivals: number): void {
    if ((this.keyArrivals.get(chatId) ?? 0) === arrivals) return;
    const waiting = [...this.ctx.state.messages].some(([key, list]) => chatOfKey(key) === chatId && list.some(waitingForKey));
    if (waiting) void this.retryUndecrypted(chatId).catch(() => undefined);
  }

  private async decodeWaiting(chatId: string): Promise<void> {
    const chat = this.ctx.chat(chatId);
    if (chat) await this.ctx.parts.previews.update(chat).catch(() => undefined);
    for (const [key, list] of [...this.ctx.state.messages]) {
      if (chatOfKey(key) !== chatId) continue;
      const waiting = list.filter(waitingForKey);
      if (!waiting.length) continue;
      const held = new Map(this.waiting.waiting(chatId).map((r) => [r.id, r as unknown as WireMessage]));
      let records = waiting.map((m) => held.get(m.id)).filter((r): r is WireMessage => !!r);
      if (records.length < waiting.length) {
        const lowest = Math.min(...waiting.map((m) => m.seq));
        const query: Record<string, string | number> = { after: lowest - 1, limit: SYNC_PAGE };
        if (key !== chatId) query.thread = key.split("#")[1]!;
        const page = await this.ctx.transport.messages(chatId, query);
        const wanted = new Set(waiting.map((m) => m.seq));
        records = page.filter((r) => wanted.has(r.seq));
      }
      const fresh = new Map<number, TimelineMessage>();
      for (const r of records) fresh.set(r.seq, await this.decode(r));
      this.setMessages(
        key,
        this.list(key).map((m) => {
          const f = fresh.get(m.seq);
          // Relations already applied to the waiting entry stay with it.
          return f && waitingForKey(m) ? { ...f, reactions: m.reactions, edited: m.edited, ...(m.editedFormat ? { editedFormat: m.editedFormat } : {}) } : m;
        }),
      );
    }
  }

  // ---- Local echoes of messages being sent ----

  echoOf(entry: OutboxEntry, status: "sending" | "failed" = "sending"): TimelineMessage {
    return {
      id: "local:" + entry.clientId,
      clientId: entry.clientId,
      chatId: entry.chatId,
      seq: 0,
      senderId: this.ctx.me,
      createdAt: entry.queuedAt,
      kind: "message",
      content: entry.content,
      system: null,
      edited: null,
      reactions: {},
      deleted: false,
      status,
      expiresAt: null,
      threadRoot: entry.threadRoot ?? null,
    };
  }

  addEcho(entry: OutboxEntry): void {
    if (entry.kind === "reaction" || entry.kind === "edit") return;
    const key = conversationKey(entry.chatId, entry.threadRoot);
    const list = this.list(key).filter((m) => m.clientId !== entry.clientId || m.seq > 0);
    if (list.some((m) => m.clientId === entry.clientId)) return;
    this.setMessages(key, [...list, this.echoOf(entry)]);
  }

  markEcho(entry: Pick<OutboxEntry, "chatId" | "clientId" | "threadRoot">, status: "sending" | "failed"): void {
    const key = conversationKey(entry.chatId, entry.threadRoot);
    const list = this.ctx.state.messages.get(key);
    if (!list?.some((m) => m.seq === 0 && m.clientId === entry.clientId && m.status !== status)) return;
    this.setMessages(
      key,
      list.map((m) => (m.seq === 0 && m.clientId === entry.clientId ? { ...m, status } : m)),
    );
  }

  /** Whether the echo of a client id is there and marked failed. */
  echoFailed(key: string, clientId: string): boolean {
    return this.list(key).some((m) => m.seq === 0 && m.clientId === clientId && m.status === "failed");
  }

  dropEcho(key: string, clientId: string): void {
    this.setMessages(
      key,
      this.list(key).filter((m) => !(m.seq === 0 && m.clientId === clientId)),
    );
  }

  // ---- Deleting and hiding ----

  /**
   * Deletes messages for everyone and takes them out of every loaded list of the chat at once.
   * A message the service no longer has counts as gone; the first other failure is raised
   * after the rest were tried, and the messages it concerns stay.
   */
  async deleteMessages(chatId: string, ids: readonly string[], threadRoot?: string): Promise<void> {
    let first: unknown = null;
    const gone: string[] = [];
    for (const id of ids) {
      try {
        await this.ctx.transport.remove(chatId, id);
        gone.push(id);
      } catch (error) {
        if (error instanceof ApiError && error.status === 404) gone.push(id);
        else if (first === null) first = error;
      }
    }
    if (gone.length) this.dropHidden(chatId, gone);
    await this.syncKey(conversationKey(chatId, threadRoot)).catch(() => undefined);
    if (first !== null) throw first;
  }

  /** Hides messages for this user only (on all of the user's devices). */
  async hideMessages(chatId: string, ids: string[]): Promise<void> {
    await this.ctx.transport.hide(chatId, ids);
    this.dropHidden(chatId, ids);
    await this.ctx.parts.chats.refreshChat(chatId);
  }

  dropHidden(chatId: string, ids: readonly string[]): void {
    const gone = new Set(ids);
    for (const [key, list] of this.ctx.state.messages) {
      if (chatOfKey(key) !== chatId || !list.some((m) => gone.has(m.id))) continue;
      this.setMessages(key, list.filter((m) => !gone.has(m.id)));
    }
  }

  // ---- Context page and message info ----

  /** The page around one message, decoded; a 404 becomes the sentence the chat screen shows. */
  async messagePage(chatId: string, messageId: string, limit?: number): Promise<MessagePage> {
    try {
      const answer = await this.ctx.transport.context(chatId, messageId, limit);
      const messages: TimelineMessage[] = [];
      for (const r of answer.messages ?? []) if (SHOWN_KINDS.has(r.kind)) messages.push(await this.decode(r));
      return { messages, hasBefore: answer.has_before === true, hasAfter: answer.has_after === true, threadRoot: answer.thread_root ?? null };
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) throw new Error("This message is not available to you. It may have been deleted, or you are not in this chat.");
      throw new Error(error instanceof Error && error.message ? error.message : "The message could not be opened.");
    }
  }

  messageInfo(chatId: string, messageId: string): Promise<MessageInfo> {
    return this.ctx.transport.info(chatId, messageId);
  }

  // ---- The lists themselves ----

  /** Stores a list: delivery marks of own messages are recomputed, then it is published and kept. */
  setMessages(key: string, list: readonly TimelineMessage[], persist = true): void {
    const chatId = chatOfKey(key);
    const chat = this.ctx.chat(chatId);
    const withStatus = key === chatId && chat ? this.withTicks(chat, list) : [...list];
    const messages = new Map(this.ctx.state.messages);
    messages.set(key, withStatus);
    this.ctx.update({ messages });
    if (persist) {
      const kept = withStatus.filter((m) => m.seq > 0).slice(-STORED_MESSAGES);
      void this.ctx.store.set(`msgs:${key}`, kept).catch(() => undefined);
    }
  }

  private withTicks(chat: ChatRecord, list: readonly TimelineMessage[]): TimelineMessage[] {
    const me = this.ctx.me;
    return list.map((m) => {
      if (m.seq === 0 || m.senderId !== me) return m;
      const status = deliveryStatus(chat, m.seq, me);
      return m.status === status ? m : { ...m, status };
    });
  }

  /** A changed chat: cleared messages leave its list, and ticks follow the members' markers. */
  private chatChanged(chat: ChatRecord): void {
    const list = this.ctx.state.messages.get(chat.id);
    if (!list) return;
    const cleared = Number(chat.cleared_seq ?? 0);
    const kept = cleared > 0 ? list.filter((m) => !(m.seq > 0 && m.seq <= cleared)) : list;
    const ticked = this.withTicks(chat, kept);
    if (kept.length === list.length && ticked.every((m, i) => m === list[i])) return;
    this.setMessages(chat.id, ticked);
  }

  /** The chat left the list: its conversations leave memory (their stored copies stay). */
  private dropChat(chatId: string): void {
    const messages = new Map(this.ctx.state.messages);
    let changed = false;
    for (const key of [...messages.keys()]) {
      if (chatOfKey(key) !== chatId) continue;
      messages.delete(key);
      changed = true;
    }
    if (changed) this.ctx.update({ messages });
  }

  /** Forgets a cleared chat's messages, in memory and in the store. */
  async forget(chatId: string): Promise<void> {
    this.dropChat(chatId);
    for (const key of await this.ctx.store.keys("msgs:" + chatId).catch(() => [] as string[])) await this.ctx.store.delete(key).catch(() => undefined);
  }

  private setFlag(key: string, value: boolean): void {
    const hasOlder = new Map(this.ctx.state.hasOlder);
    hasOlder.set(key, value);
    this.ctx.update({ hasOlder });
  }

  private setError(key: string, error: unknown): void {
    const errors = new Map(this.ctx.state.errors);
    errors.set(key, error instanceof Error && error.message ? error.message : "The messages could not be loaded.");
    this.ctx.update({ errors });
  }

  private clearError(key: string): void {
    if (!this.ctx.state.errors.has(key)) return;
    const errors = new Map(this.ctx.state.errors);
    errors.delete(key);
    this.ctx.update({ errors });
  }
}
