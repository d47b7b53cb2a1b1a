// The messaging engine: the chats and their order, personal settings and read markers, the
// sealed outbox with its single post per client id and its retry schedule, and the message lists
// of every open conversation with their pages, syncs, relations, late keys and receipts. All of
// it runs on the page's one event loop; order comes from single-flight syncs per conversation and
// one outbox flush per conversation at a time.
import { ApiError } from "../api/errors";
import type { ApiClient } from "../api/client";
import type { ChatRecord, User } from "../api/types";
import type { KvStore } from "../store/kv";
import { validateContent, type Content } from "./content";
import { deliveryStatus, describeSystem, plainText, previewOf } from "./texts";
import { chatOfKey, conversationKey, type EntryKind, type MessageCrypto, type OutboxEntry, type TimelineMessage, type WireMessage } from "./types";

export const FIRST_PAGE = 50;
export const SYNC_PAGE = 200;
export const STORED_MESSAGES = 400;
export const ATTEMPT_LIMIT_MS = 30000;
export const FAILED_AFTER_MS = 120000;
export const ACK_DELAY_MS = 1500;
export const ACK_BATCH = 500;
const SHOWN_KINDS = new Set(["message", "system", "vote", "notice", "import"]);
/** System lines that say the chat's members changed. */
const MEMBERSHIP_EVENTS = new Set(["member_added", "member_removed", "member_left", "member_joined", "channel_joined"]);

export interface MessagingState {
  readonly chats: ReadonlyMap<string, ChatRecord>;
  readonly chatOrder: readonly string[];
  readonly chatsFresh: boolean;
  readonly previews: ReadonlyMap<string, string>;
  readonly lastLines: ReadonlyMap<string, { seq: number; type: string | null }>;
  readonly messages: ReadonlyMap<string, readonly TimelineMessage[]>;
  readonly hasOlder: ReadonlyMap<string, boolean>;
  /** Conversation keys whose last fetch failed, with the text to show. */
  readonly errors: ReadonlyMap<string, string>;
}

export interface MessagingDeps {
  api: ApiClient;
  /** The user's sealed store: message lists, the outbox and previews are sealed by their keys. */
  store: KvStore;
  me: string;
  crypto: MessageCrypto;
  /** Whether the realtime socket is connected (a message waiting while online turns failed). */
  online?: () => boolean;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  uuid?: () => string;
}

export type SendAnswer = "sent" | "queued" | "refused";

/** What an invite link shows before joining. */
export interface InvitePreview {
  chat_id: string;
  kind: string;
  title?: string | null;
  about?: string | null;
  avatar_url?: string | null;
  member_count?: number;
  member?: boolean;
}

export interface GroupPatch {
  title?: string;
  about?: string;
  disappear_after?: number;
  only_admins_post?: boolean;
  assistant_allowed?: boolean;
}
const GROUP_KEYS = ["title", "about", "disappear_after", "only_admins_post", "assistant_allowed"] as const;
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

class Failure extends Error {
  constructor(
    message: string,
    readonly status?: number,
  ) {
    super(message);
  }
}

function sortList(list: TimelineMessage[]): TimelineMessage[] {
  return list.sort((a, b) => (a.seq === 0 ? (b.seq === 0 ? 0 : 1) : b.seq === 0 ? -1 : a.seq - b.seq));
}

const time = (iso: string | null | undefined): number | null => {
  if (!iso) return null;
  const t = Date.parse(iso);
  return Number.isFinite(t) ? t : null;
};

export class Messaging {
  private state: MessagingState = {
    chats: new Map(),
    chatOrder: [],
    chatsFresh: false,
    previews: new Map(),
    lastLines: new Map(),
    messages: new Map(),
    hasOlder: new Map(),
    errors: new Map(),
  };
  private readonly listeners = new Set<() => void>();
  private readonly syncedTo = new Map<string, number>();
  /** How many times keys arrived for each chat, so a decryption that raced one is tried again. */
  private readonly keyArrivals = new Map<string, number>();
  /** Chats whose membership changed after their record was fetched: chat id to the change's seq. */
  private readonly staleMembers = new Map<string, number>();
  private readonly undecrypted = new Map<string, Map<number, WireMessage>>();
  private readonly pendingAcks = new Map<string, number>();
  private ackTimer: unknown = null;
  private readonly syncs = new Map<string, { running: Promise<void>; again: boolean }>();
  private readonly inFlight = new Map<string, Promise<Outcome>>();
  private readonly flushes = new Map<string, { running: Promise<void>; again: boolean }>();
  private outboxQueue: Promise<unknown> = Promise.resolve();
  private retryTimer: unknown = null;
  private misses = 0;
  private readonly prepared = new Map<string, number>();
  private stopped = false;

  constructor(private readonly deps: MessagingDeps) {}

  // ---- Observable state ----

  getSnapshot = (): MessagingState => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  private update(changes: Partial<MessagingState>): void {
    this.state = { ...this.state, ...changes };
    for (const l of [...this.listeners]) l();
  }
  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }
  private setTimer(fn: () => void, ms: number): unknown {
    return (this.deps.setTimer ?? ((f, t) => setTimeout(f, t)))(fn, ms);
  }
  private clearTimer(handle: unknown): void {
    (this.deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>)))(handle);
  }
  get me(): string {
    return this.deps.me;
  }
  list(key: string): readonly TimelineMessage[] {
    return this.state.messages.get(key) ?? [];
  }

  stop(): void {
    this.stopped = true;
    if (this.retryTimer !== null) this.clearTimer(this.retryTimer);
    if (this.ackTimer !== null) this.clearTimer(this.ackTimer);
    this.retryTimer = this.ackTimer = null;
  }

  // ==== Chats ====

  /** Shows the cached list and previews before the first network answer. */
  async loadCached(): Promise<void> {
    const [list, previews] = await Promise.all([
      this.deps.store.get<ChatRecord[]>("chat-list").catch(() => undefined),
      this.deps.store.get<Record<string, string>>("previews").catch(() => undefined),
    ]);
    if (this.state.chatOrder.length === 0 && Array.isArray(list)) {
      const chats = new Map<string, ChatRecord>();
      for (const c of list) if (c && typeof c.id === "string") chats.set(c.id, c);
      this.update({ chats, chatOrder: [...chats.keys()] });
    }
    if (previews && typeof previews === "object") {
      const map = new Map(this.state.previews);
      for (const [k, v] of Object.entries(previews)) if (typeof v === "string" && !map.has(k)) map.set(k, v);
      this.update({ previews: map });
    }
  }

  showChats(fetched: readonly ChatRecord[]): void {
    // Receipts may have arrived while the list was on its way.
    const list = fetched.map((c) => keepNewerMarkers(c, this.state.chats.get(c.id), this.me));
    const chats = new Map<string, ChatRecord>();
    for (const c of list) chats.set(c.id, c);
    this.update({ chats, chatOrder: list.map((c) => c.id), chatsFresh: true });
    for (const chat of list) {
      const member = chat.members?.find((m) => m?.user?.id === this.me);
      const delivered = member ? (member.delivered_seq ?? 0) : Number(chat.read_seq ?? 0);
      if (Number(chat.last_seq ?? 0) > delivered) this.queueDelivered(chat.id, Number(chat.last_seq));
    }
    this.cacheChatList(list);
  }

  /**
   * The cached list is kept unsealed so it can show before the keys are open; an invite code
   * lets anyone holding it join the group, so it stays out of that copy.
   */
  private cacheChatList(list: readonly ChatRecord[]): void {
    const kept = list.map((c) => {
      if (c.invite_code === undefined) return c;
      const copy = { ...c };
      delete copy.invite_code;
      return copy;
    });
    void this.deps.store.set("chat-list", kept).catch(() => undefined);
  }

  /** Puts one changed chat: cleared messages leave its list, and the order is rebuilt. */
  putChat(chat: ChatRecord): void {
    const cleared = Number(chat.cleared_seq ?? 0);
    const chats = new Map(this.state.chats);
    chats.set(chat.id, chat);
    const order = this.state.chatOrder.includes(chat.id) ? [...this.state.chatOrder] : [chat.id, ...this.state.chatOrder];
    const index = new Map(order.map((id, i) => [id, i]));
    order.sort((a, b) => {
      const ca = chats.get(a)!;
      const cb = chats.get(b)!;
      if (!!ca.pinned !== !!cb.pinned) return ca.pinned ? -1 : 1;
      const ta = String(ca.last_message_at ?? "");
      const tb = String(cb.last_message_at ?? "");
      if (ta !== tb) return ta < tb ? 1 : -1;
      return index.get(a)! - index.get(b)!;
    });
    this.update({ chats, chatOrder: order });
    if (cleared > 0) {
      const list = this.state.messages.get(chat.id);
      if (list?.some((m) => m.seq > 0 && m.seq <= cleared)) this.setMessages(chat.id, list.filter((m) => !(m.seq > 0 && m.seq <= cleared)));
    } else {
      const list = this.state.messages.get(chat.id);
      if (list) this.setMessages(chat.id, list);
    }
  }

  private writeChatList(): void {
    if (!this.state.chatsFresh) return;
    const list = this.state.chatOrder.map((id) => this.state.chats.get(id)).filter((c): c is ChatRecord => !!c);
    this.cacheChatList(list);
  }

  private removeChat(id: string): void {
    const chats = new Map(this.state.chats);
    chats.delete(id);
    const messages = new Map(this.state.messages);
    for (const key of messages.keys()) if (chatOfKey(key) === id) messages.delete(key);
    this.update({ chats, chatOrder: this.state.chatOrder.filter((c) => c !== id), messages });
    this.writeChatList();
  }

  async refreshChats(): Promise<void> {
    const list = await this.deps.api.request<ChatRecord[]>("GET", "/api/chats");
    this.showChats(list);
    await Promise.all(list.map((c) => this.updatePreview(c).catch(() => undefined)));
    await this.resyncLoaded();
  }

  /** Syncs every conversation whose list is in memory. */
  async resyncLoaded(): Promise<void> {
    await Promise.all(
      [...this.state.messages.keys()].map((key) => {
        const [chatId, root] = key.split("#");
        return (root ? this.syncThread(chatId!, root) : this.syncChat(chatId!)).catch(() => undefined);
      }),
    );
  }

  async refreshChat(id: string): Promise<ChatRecord | null> {
    try {
      const fetched = await this.deps.api.request<ChatRecord>("GET", `/api/chats/${encodeURIComponent(id)}`);
      const stale = this.staleMembers.get(id);
      if (stale !== undefined && Number(fetched.last_seq ?? 0) >= stale) this.staleMembers.delete(id);
      // A receipt may have arrived while the record was on its way.
      const chat = keepNewerMarkers(fetched, this.state.chats.get(id), this.me);
      this.putChat(chat);
      this.writeChatList();
      void this.updatePreview(chat).catch(() => undefined);
      return chat;
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) {
        this.staleMembers.delete(id);
        this.removeChat(id);
        return null;
      }
      return this.state.chats.get(id) ?? null;
    }
  }

  /** The chat with all its members: sending and encryption never use a partial member list. */
  async fullChat(id: string): Promise<ChatRecord | null> {
    const known = this.state.chats.get(id);
    const stale = this.staleMembers.has(id);
    if (known && !stale && (known.members?.length ?? 0) >= Number(known.member_count ?? 0) && known.members) return known;
    const chat = await this.refreshChat(id);
    // Encrypting for the members of before a change would leave a new member out, or keep a
    // removed one in; the send waits for its next try instead.
    if (stale && this.staleMembers.has(id)) throw new Error("The chat's members could not be checked. Try again.");
    return chat;
  }

  /** A membership line newer than the chat's record means the record's members are out of date. */
  private noteMembership(record: WireMessage): void {
    if (record.kind !== "system" || !MEMBERSHIP_EVENTS.has(String(record.system?.event))) return;
    const chat = this.state.chats.get(record.chat_id);
    if (!chat || record.seq <= Number(chat.last_seq ?? 0)) return;
    this.staleMembers.set(record.chat_id, Math.max(record.seq, this.staleMembers.get(record.chat_id) ?? 0));
  }

  async createDirect(userId: string): Promise<ChatRecord> {
    return this.created(await this.deps.api.request<ChatRecord>("POST", "/api/chats", { kind: "direct", user_id: userId }));
  }
  async createGroup(title: string, memberIds: string[]): Promise<ChatRecord> {
    return this.created(await this.deps.api.request<ChatRecord>("POST", "/api/chats", { kind: "group", title, member_ids: memberIds }));
  }
  async selfChat(): Promise<ChatRecord> {
    return this.created(await this.deps.api.request<ChatRecord>("POST", "/api/chats/self"));
  }
  private created(chat: ChatRecord): ChatRecord {
    this.putChat(chat);
    this.writeChatList();
    void this.prepareToSend(chat.id);
    return chat;
  }

  /** Gets the chat's group session ready; at most once a minute per chat, retried after a failure. */
  async prepareToSend(id: string): Promise<void> {
    const last = this.prepared.get(id);
    if (last !== undefined && this.now() - last < 60000) return;
    this.prepared.set(id, this.now());
    try {
      const chat = await this.fullChat(id);
      if (chat && this.deps.crypto.prepare) await this.deps.crypto.prepare(chat as never);
    } catch {
      this.prepared.delete(id);
    }
  }

  /** Optimistic personal settings; a failure restores exactly the touched keys and re-raises. */
  async setChatSettings(id: string, patch: Record<string, unknown>): Promise<void> {
    const before = this.state.chats.get(id);
    if (!before) throw new Error("This chat is not available.");
    const local = { ...patch };
    delete local.follow_space;
    const previous: Record<string, unknown> = {};
    for (const k of Object.keys(local)) previous[k] = before[k];
    this.putChat({ ...before, ...local });
    try {
      const answer = await this.deps.api.request<ChatRecord>("PATCH", `/api/chats/${encodeURIComponent(id)}/me`, patch);
      this.putChat(answer);
      this.writeChatList();
    } catch (error) {
      const current = this.state.chats.get(id);
      if (current) this.putChat({ ...current, ...previous });
      throw error;
    }
  }
  starChat(id: string, on: boolean): Promise<void> {
    return this.setChatSettings(id, { starred: on });
  }

  async markUnread(id: string, on: boolean): Promise<void> {
    if (on) return this.setChatSettings(id, { marked_unread: true });
    const chat = this.state.chats.get(id);
    if (!chat) return;
    if (chat.marked_unread) await this.setChatSettings(id, { marked_unread: false });
    await this.deps.api.request("POST", `/api/chats/${encodeURIComponent(id)}/read`, { seq: Number(chat.last_seq ?? 0) });
    await this.refreshChat(id);
  }

  async markUnreadFrom(id: string, messageId: string): Promise<void> {
    this.putChat(await this.deps.api.request<ChatRecord>("POST", `/api/chats/${encodeURIComponent(id)}/unread-from`, { message_id: messageId }));
  }

  /**
   * Moves the read marker to the newest loaded message, when that is news. A screen that knows
   * which messages the reader actually saw passes the newest of them as `seen`, so messages
   * still out of view stay unread.
   */
  async markRead(id: string, seen?: number): Promise<void> {
    const chat = this.state.chats.get(id);
    if (!chat) return;
    const loaded = Math.max(0, ...this.list(id).map((m) => m.seq));
    const n = seen === undefined ? loaded : Math.min(loaded, seen);
    const readSeq = Number(chat.read_seq ?? 0);
    if (n <= readSeq && !chat.marked_unread) return;
    const seq = Math.max(n, readSeq);
    this.putChat({ ...chat, unread: 0, mentioned: false, marked_unread: false, read_seq: seq });
    await this.deps.api.request("POST", `/api/chats/${encodeURIComponent(id)}/read`, { seq });
  }

  async markArchivedRead(): Promise<void> {
    this.markAllRead(await this.deps.api.request<{ chat_ids?: unknown }>("POST", "/api/archive/read"));
  }

  async markSpaceRead(spaceId: string): Promise<void> {
    this.markAllRead(await this.deps.api.request<{ chat_ids?: unknown }>("POST", `/api/spaces/${encodeURIComponent(spaceId)}/read`));
  }

  /** The service moved the read markers of these chats to their newest message. */
  private markAllRead(answer: { chat_ids?: unknown } | null | undefined): void {
    const ids = Array.isArray(answer?.chat_ids) ? answer.chat_ids.filter((id): id is string => typeof id === "string") : [];
    let changed = false;
    for (const id of ids) {
      const chat = this.state.chats.get(id);
      if (!chat) continue;
      this.putChat({ ...chat, unread: 0, mentioned: false, marked_unread: false, read_seq: chat.last_seq });
      changed = true;
    }
    if (changed) this.writeChatList();
  }

  async clearChat(id: string, remove: boolean): Promise<void> {
    const chat = await this.deps.api.request<ChatRecord>("POST", `/api/chats/${encodeURIComponent(id)}/clear`, { delete: remove });
    const messages = new Map(this.state.messages);
    for (const key of [...messages.keys()]) if (chatOfKey(key) === id) messages.delete(key);
    const previews = new Map(this.state.previews);
    previews.delete(id);
    this.update({ messages, previews });
    this.persistPreviews();
    for (const key of await this.deps.store.keys("msgs:" + id).catch(() => [] as string[])) await this.deps.store.delete(key).catch(() => undefined);
    if (remove) this.removeChat(id);
    else if (chat && typeof chat === "object") this.putChat(chat);
  }

  /**
   * Adds members; answers the text about skipped users, or null when everyone was added. A
   * skipped user is not a member, so their name comes from `known` (the users the caller found).
   */
  async addMembers(id: string, userIds: string[], known: readonly User[] = []): Promise<string | null> {
    const answer = await this.deps.api.request<{ skipped?: string[] }>("POST", `/api/chats/${encodeURIComponent(id)}/members`, { user_ids: userIds });
    await this.refreshChat(id);
    const skipped = Array.isArray(answer?.skipped) ? answer.skipped : [];
    if (!skipped.length) return null;
    const chat = this.state.chats.get(id);
    const nameOf = (u: string) => known.find((k) => k.id === u)?.display_name ?? chat?.members?.find((m) => m.user.id === u)?.user.display_name;
    const names = skipped.map((u) => nameOf(u)?.trim().split(/\s+/)[0] || "Someone");
    return `${names.join(", ")} could not be added because of their privacy settings. Send them an invite link instead.`;
  }

  async removeMember(id: string, userId: string): Promise<void> {
    await this.deps.api.request("DELETE", `/api/chats/${encodeURIComponent(id)}/members/${encodeURIComponent(userId)}`);
    // The next message must go out under a key the removed member never had.
    await this.deps.crypto.rotate?.(id).catch(() => undefined);
    await this.refreshChat(id);
  }

  leaveGroup(id: string): Promise<void> {
    return this.removeMember(id, this.me);
  }

  /** Makes a member an admin or a plain member again; the chat is refetched either way. */
  async setRole(id: string, userId: string, role: "admin" | "member"): Promise<void> {
    await this.deps.api.request("PATCH", `/api/chats/${encodeURIComponent(id)}/members/${encodeURIComponent(userId)}`, { role });
    await this.refreshChat(id);
  }

  /** The group's invite code, made when there is none yet. */
  async createInvite(id: string): Promise<string> {
    const answer = await this.deps.api.request<{ code?: unknown }>("POST", `/api/chats/${encodeURIComponent(id)}/invite`);
    if (typeof answer?.code !== "string" || !answer.code) throw new Error("The invite link could not be made. Try again.");
    const chat = this.state.chats.get(id);
    if (chat) this.putChat({ ...chat, invite_code: answer.code });
    return answer.code;
  }

  /** Turns the invite link off: the old code stops working for everyone. */
  async revokeInvite(id: string): Promise<void> {
    await this.deps.api.request("DELETE", `/api/chats/${encodeURIComponent(id)}/invite`);
    const chat = this.state.chats.get(id);
    if (chat) {
      const next = { ...chat };
      delete next.invite_code;
      this.putChat(next);
    }
  }

  invitePreview(code: string): Promise<InvitePreview> {
    return this.deps.api.request<InvitePreview>("GET", `/api/invites/${encodeURIComponent(code)}`);
  }

  async joinInvite(code: string): Promise<ChatRecord> {
    const chat = this.created(await this.deps.api.request<ChatRecord>("POST", `/api/invites/${encodeURIComponent(code)}/join`));
    void this.updatePreview(chat).catch(() => undefined);
    return chat;
  }

  /**
   * Changes the group's name, description or rules. Only the settings the service knows are
   * sent, and the chat is refetched afterwards, since a change also adds a line to the chat.
   */
  async updateGroup(id: string, patch: GroupPatch): Promise<void> {
    const body: Record<string, unknown> = {};
    for (const key of GROUP_KEYS) if (patch[key] !== undefined) body[key] = patch[key];
    if (!Object.keys(body).length) return;
    await this.deps.api.request("PATCH", `/api/chats/${encodeURIComponent(id)}`, body);
    await this.refreshChat(id);
  }

  // ---- Notices ----

  onReceipt(p: { chat_id: string; user_id: string; read_seq?: number; delivered_seq?: number }): void {
    const chat = this.state.chats.get(p.chat_id);
    if (!chat) return;
    let next: ChatRecord = {
      ...chat,
      members: chat.members?.map((m) =>
        m.user.id === p.user_id
          ? { ...m, read_seq: Math.max(m.read_seq ?? 0, p.read_seq ?? 0), delivered_seq: Math.max(m.delivered_seq ?? 0, p.delivered_seq ?? 0, p.read_seq ?? 0) }
          : m,
      ),
    };
    if (p.user_id === this.me && (p.read_seq ?? 0) > Number(chat.read_seq ?? 0)) next = { ...next, unread: 0, read_seq: p.read_seq, marked_unread: false };
    this.putChat(next);
  }

  async onChatUpdated(p: { chat_id: string; members?: unknown }): Promise<void> {
    if (p.members !== undefined) this.deps.crypto.forgetDevices?.();
    await this.refreshChat(p.chat_id);
  }

  // ==== Sending ====

  private readOutbox(): Promise<OutboxEntry[]> {
    return this.deps.store.get<OutboxEntry[]>("outbox").then((v) => (Array.isArray(v) ? v : []));
  }

  /** Applies outbox changes one at a time, so two changes never overwrite each other. */
  private changeOutbox<T>(change: (entries: OutboxEntry[]) => { entries: OutboxEntry[]; result: T }): Promise<T> {
    const run = this.outboxQueue.then(async () => {
      const { entries, result } = change(await this.readOutbox());
      await this.deps.store.set("outbox", entries);
      return result;
    });
    this.outboxQueue = run.catch(() => undefined);
    return run;
  }

  async hasUnsent(): Promise<boolean> {
    await this.outboxQueue;
    return (await this.readOutbox()).length > 0;
  }

  async send(chatId: string, content: Content, options: { clientId?: string; threadRoot?: string; mentions?: string[] } = {}): Promise<SendAnswer> {
    const key = conversationKey(chatId, options.threadRoot);
    if (options.clientId) {
      const existing = this.list(key).find((m) => m.clientId === options.clientId);
      if (existing) {
        if (existing.status !== "sending" && existing.status !== "failed") return "sent";
        const flight = this.inFlight.get(options.clientId);
        if (flight) return answerOf(await flight);
        await this.outboxQueue;
        if (!(await this.readOutbox()).some((e) => e.clientId === options.clientId)) return "refused";
        // Queued by an earlier call: share the conversation's flush instead of posting again.
        return answerOf(await this.flushConversation(key, options.clientId));
      }
    }
    const clientId = options.clientId ?? this.deps.uuid?.() ?? crypto.randomUUID();
    const entry = this.entryFor(chatId, content, clientId, options);
    this.addEcho(entry);
    try {
      await this.queue(entry);
    } catch {
      this.markEcho(entry, "failed");
      throw new Error("That message could not be saved on this device.");
    }
    const outcome = await this.flushConversation(key, clientId);
    return outcome === "sent" ? "sent" : outcome === "rejected" ? "refused" : "queued";
  }

  private entryFor(chatId: string, content: Content, clientId: string, options: { threadRoot?: string; mentions?: string[] }): OutboxEntry {
    const entry: OutboxEntry = { chatId, clientId, content, kind: "message", queuedAt: this.now() };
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
    const entries = contents.map((content) => this.entryFor(chatId, content, this.deps.uuid?.() ?? crypto.randomUUID(), options));
    if (!entries.length) return [];
    for (const entry of entries) this.addEcho(entry);
    try {
      for (const entry of entries) await this.queue(entry);
    } catch {
      for (const entry of entries) await this.dropEntry(entry.clientId).catch(() => undefined);
      for (const entry of entries) this.markEcho(entry, "failed");
      throw new Error("Those messages could not be saved on this device.");
    }
    // A flush already under way would send the batch without watching it; let it finish first.
    for (let running = this.flushes.get(key); running; running = this.flushes.get(key)) await running.running.catch(() => undefined);
    const batch: Batch = { ids: entries.map((e) => e.clientId), outcomes: new Map(), dropped: new Set() };
    await this.flushConversation(key, undefined, batch);
    await this.outboxQueue;
    const queued = new Set((await this.readOutbox()).map((e) => e.clientId));
    return entries.map((entry) => {
      const outcome = batch.outcomes.get(entry.clientId);
      if (outcome) return answerOf(outcome);
      if (batch.dropped.has(entry.clientId)) return "refused";
      if (queued.has(entry.clientId)) return "queued";
      // Sent by another flush meanwhile, unless its echo is still there and failed.
      return this.list(key).some((m) => m.seq === 0 && m.clientId === entry.clientId && m.status === "failed") ? "refused" : "sent";
    });
  }

  /** The first not-sent member of a batch stops it; see `sendAll`. */
  private async settleBatch(batch: Batch, entry: OutboxEntry, outcome: Outcome): Promise<void> {
    batch.outcomes.set(entry.clientId, outcome);
    if (outcome === "sent") return;
    const key = conversationKey(entry.chatId, entry.threadRoot);
    const failed = this.list(key).some((m) => m.seq === 0 && m.clientId === entry.clientId && m.status === "failed");
    const later = batch.ids.slice(batch.ids.indexOf(entry.clientId) + 1).filter((id) => !batch.outcomes.has(id));
    if (outcome === "rejected") {
      for (const id of later) {
        batch.dropped.add(id);
        await this.dropEntry(id).catch(() => undefined);
      }
    }
    if (failed || outcome === "rejected") for (const id of later) this.markEcho({ ...entry, clientId: id }, "failed");
  }

  private echoOf(entry: OutboxEntry, status: "sending" | "failed" = "sending"): TimelineMessage {
    return {
      id: "local:" + entry.clientId,
      clientId: entry.clientId,
      chatId: entry.chatId,
      seq: 0,
      senderId: this.me,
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

  private addEcho(entry: OutboxEntry): void {
    if (entry.kind === "reaction" || entry.kind === "edit") return;
    const key = conversationKey(entry.chatId, entry.threadRoot);
    const list = this.list(key).filter((m) => m.clientId !== entry.clientId || m.seq > 0);
    if (list.some((m) => m.clientId === entry.clientId)) return;
    this.setMessages(key, [...list, this.echoOf(entry)]);
  }

  private markEcho(entry: OutboxEntry, status: "sending" | "failed"): void {
    const key = conversationKey(entry.chatId, entry.threadRoot);
    const list = this.state.messages.get(key);
    if (!list?.some((m) => m.seq === 0 && m.clientId === entry.clientId && m.status !== status)) return;
    this.setMessages(
      key,
      list.map((m) => (m.seq === 0 && m.clientId === entry.clientId ? { ...m, status } : m)),
    );
  }

  private queue(entry: OutboxEntry): Promise<void> {
    return this.changeOutbox((entries) => ({ entries: [...entries.filter((e) => e.clientId !== entry.clientId), entry], result: undefined }));
  }

  private dropEntry(clientId: string): Promise<void> {
    return this.changeOutbox((entries) => ({ entries: entries.filter((e) => e.clientId !== clientId), result: undefined }));
  }

  /** One attempt per client id at a time; a second caller shares the first one's outcome. */
  private attempt(entry: OutboxEntry): Promise<Outcome> {
    const running = this.inFlight.get(entry.clientId);
    if (running) return running;
    const p = this.attemptOnce(entry).finally(() => this.inFlight.delete(entry.clientId));
    this.inFlight.set(entry.clientId, p);
    return p;
  }

  private async attemptOnce(entry: OutboxEntry): Promise<Outcome> {
    let timer: unknown = null;
    try {
      const work = (async () => {
        const chat = await this.fullChat(entry.chatId);
        if (!chat) throw new Failure("chat gone", 404);
        const envelope = await this.deps.crypto.encrypt(chat as never, entry.content);
        const body: Record<string, unknown> = { client_id: entry.clientId, kind: entry.kind, envelope };
        if (entry.relatesTo) body.relates_to = entry.relatesTo;
        if (entry.threadRoot && (entry.kind === "message" || entry.kind === "notice")) body.thread_root = entry.threadRoot;
        if (entry.mentions?.length) body.mentions = entry.mentions;
        if (entry.attachments?.length) body.attachments = entry.attachments;
        if (entry.forwarded?.length) body.forwarded = entry.forwarded;
        if (entry.kind === "message" && entry.content.type === "call") body.silent = true;
        return this.deps.api.request<WireMessage>("POST", `/api/chats/${encodeURIComponent(entry.chatId)}/messages`, body);
      })();
      const limit = new Promise<never>((_, reject) => {
        timer = this.setTimer(() => reject(new Failure("timed out")), ATTEMPT_LIMIT_MS);
      });
      const record = await Promise.race([work, limit]);
      await this.dropEntry(entry.clientId);
      const key = conversationKey(entry.chatId, entry.threadRoot);
      if (this.state.messages.has(key)) await this.ingest(key, [record]);
      if (entry.threadRoot && entry.kind === "message") this.bumpThread(entry.chatId, entry.threadRoot, record.created_at);
      this.misses = 0;
      return "sent";
    } catch (error) {
      if (isPermanent(error)) {
        await this.dropEntry(entry.clientId).catch(() => undefined);
        if (entry.kind === "message" || entry.kind === "notice") this.markEcho(entry, "failed");
        return "rejected";
      }
      if ((entry.kind === "message" || entry.kind === "notice") && (this.deps.online?.() ?? true) && this.now() - entry.queuedAt > FAILED_AFTER_MS) {
        this.markEcho(entry, "failed");
      }
      this.scheduleRetry();
      return "waiting";
    } finally {
      if (timer !== null) this.clearTimer(timer);
    }
  }

  private bumpThread(chatId: string, root: string, at: string): void {
    const count = this.list(conversationKey(chatId, root)).filter((m) => m.seq > 0 && m.content?.type !== "notice").length;
    const list = this.state.messages.get(chatId);
    const target = list?.find((m) => m.id === root);
    if (!list || !target || (target.replyCount ?? 0) >= count) return;
    this.setMessages(
      chatId,
      list.map((m) => (m.id === root ? { ...m, replyCount: count, lastReplyAt: time(at) } : m)),
    );
  }

  private scheduleRetry(): void {
    if (this.retryTimer !== null || this.stopped) return;
    const delay = Math.min(30000, 1000 * 2 ** this.misses);
    this.misses += 1;
    this.retryTimer = this.setTimer(() => {
      this.retryTimer = null;
      void this.flushOutbox();
    }, delay);
  }

  /** The delay the next scheduled retry would use; for the connection screen and tests. */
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
      if (clientId) {
        const flight = this.inFlight.get(clientId);
        if (flight) return flight;
        await this.outboxQueue;
        return (await this.readOutbox()).some((e) => e.clientId === clientId) ? "waiting" : this.list(key).some((m) => m.clientId === clientId && m.seq > 0) ? "sent" : "rejected";
      }
      return "waiting";
    }
    let mine: Outcome = "waiting";
    const slot = { running: Promise.resolve(), again: false };
    slot.running = (async () => {
      do {
        slot.again = false;
        await this.outboxQueue;
        const entries = (await this.readOutbox()).filter((e) => conversationKey(e.chatId, e.threadRoot) === key);
        for (const entry of entries) {
          if (this.stopped) return;
          if (batch?.dropped.has(entry.clientId)) continue;
          const outcome = await this.attempt(entry);
          if (entry.clientId === clientId) mine = outcome;
          if (batch?.ids.includes(entry.clientId)) await this.settleBatch(batch, entry, outcome);
          if (outcome === "waiting") return;
        }
      } while (slot.again && !this.stopped);
    })().finally(() => this.flushes.delete(key));
    this.flushes.set(key, slot);
    await slot.running;
    return mine;
  }

  /** Sends everything queued; each conversation goes in order, conversations side by side. */
  async flushOutbox(): Promise<void> {
    await this.outboxQueue;
    const entries = await this.readOutbox();
    const keys = [...new Set(entries.map((e) => conversationKey(e.chatId, e.threadRoot)))];
    await Promise.all(keys.map((k) => this.flushConversation(k)));
  }

  /** The connection came back: try everything at once and start the schedule afresh. */
  retryNow(): Promise<void> {
    if (this.retryTimer !== null) this.clearTimer(this.retryTimer);
    this.retryTimer = null;
    this.misses = 0;
    return this.flushOutbox();
  }

  async retry(chatId: string, clientId: string, threadRoot?: string): Promise<SendAnswer> {
    const key = conversationKey(chatId, threadRoot);
    const echo = this.list(key).find((m) => m.seq === 0 && m.clientId === clientId);
    if (!echo?.content) return "refused";
    await this.outboxQueue;
    const queued = (await this.readOutbox()).find((e) => e.clientId === clientId);
    // A retried message starts its two minutes afresh, so it does not turn failed again at once.
    const entry: OutboxEntry = { ...(queued ?? { chatId, clientId, content: echo.content, kind: echo.content.type === "notice" ? "notice" : "message", ...(threadRoot ? { threadRoot } : {}) }), queuedAt: this.now() };
    this.markEcho(entry, "sending");
    await this.queue(entry);
    const outcome = await this.flushConversation(key, clientId);
    return outcome === "sent" ? "sent" : outcome === "rejected" ? "refused" : "queued";
  }

  async discardUnsent(chatId: string, clientId: string, threadRoot?: string): Promise<void> {
    await this.dropEntry(clientId);
    const key = conversationKey(chatId, threadRoot);
    this.setMessages(
      key,
      this.list(key).filter((m) => !(m.seq === 0 && m.clientId === clientId)),
    );
  }

  private async relation(chatId: string, kind: EntryKind, relatesTo: string, content: Content): Promise<void> {
    const entry: OutboxEntry = { chatId, clientId: this.deps.uuid?.() ?? crypto.randomUUID(), content, kind, relatesTo, queuedAt: this.now() };
    await this.queue(entry);
    await this.flushConversation(chatId, entry.clientId);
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

  async deleteMessage(chatId: string, messageId: string, threadRoot?: string): Promise<void> {
    await this.deps.api.request("DELETE", `/api/chats/${encodeURIComponent(chatId)}/messages/${encodeURIComponent(messageId)}`);
    await (threadRoot ? this.syncThread(chatId, threadRoot) : this.syncChat(chatId));
  }

  /** Deletes several for everyone; a message already gone counts as done. */
  async deleteForEveryone(chatId: string, ids: string[]): Promise<void> {
    const { first } = await this.deleteEach(chatId, ids);
    await this.syncChat(chatId);
    if (first !== null) throw first;
  }

  /** Deletes each message for everyone; one the service no longer has counts as gone. */
  private async deleteEach(chatId: string, ids: readonly string[]): Promise<{ gone: Set<string>; first: unknown }> {
    let first: unknown = null;
    const gone = new Set<string>();
    for (const id of ids) {
      try {
        await this.deps.api.request("DELETE", `/api/chats/${encodeURIComponent(chatId)}/messages/${encodeURIComponent(id)}`);
        gone.add(id);
      } catch (error) {
        if (error instanceof ApiError && error.status === 404) gone.add(id);
        else if (first === null) first = error;
      }
    }
    return { gone, first };
  }

  /**
   * Deletes several for everyone and takes them out of every loaded list of the chat at once.
   * A message the service no longer has counts as gone; the first other failure is reported
   * after the rest were tried, and the messages it concerns stay.
   */
  async deleteMessages(chatId: string, ids: readonly string[]): Promise<void> {
    const { gone, first } = await this.deleteEach(chatId, ids);
    if (gone.size) this.dropHidden(chatId, [...gone]);
    await this.syncChat(chatId).catch(() => undefined);
    if (first !== null) throw first;
  }

  async hideMessages(chatId: string, ids: string[]): Promise<void> {
    await this.deps.api.request("POST", `/api/chats/${encodeURIComponent(chatId)}/messages/hide`, { message_ids: ids });
    this.dropHidden(chatId, ids);
    await this.refreshChat(chatId);
  }

  dropHidden(chatId: string, ids: readonly string[]): void {
    const gone = new Set(ids);
    for (const [key, list] of this.state.messages) {
      if (chatOfKey(key) !== chatId || !list.some((m) => gone.has(m.id))) continue;
      this.setMessages(key, list.filter((m) => !gone.has(m.id)));
    }
  }

  // ==== Timeline ====

  /** Brings a conversation into memory: stored list and outbox echoes, then the network. */
  async openChat(chatId: string): Promise<void> {
    if (!this.state.messages.has(chatId)) {
      const stored = await this.restore(chatId);
      if (!stored.some((m) => m.seq > 0)) {
        try {
          const page = await this.deps.api.request<WireMessage[]>("GET", `/api/chats/${encodeURIComponent(chatId)}/messages`, undefined, { limit: FIRST_PAGE });
          await this.ingest(chatId, page);
          this.setFlag("hasOlder", chatId, page.length === FIRST_PAGE);
          this.clearError(chatId);
        } catch (error) {
          this.setError(chatId, error);
          throw error;
        }
        return;
      }
    }
    await this.syncChat(chatId);
  }

  async openThread(chatId: string, root: string): Promise<void> {
    const key = conversationKey(chatId, root);
    if (!this.state.messages.has(key)) await this.restore(key);
    await this.syncThread(chatId, root);
  }

  private async restore(key: string): Promise<TimelineMessage[]> {
    const stored = cleanStored(await this.deps.store.get(`msgs:${key}`).catch(() => undefined));
    await this.outboxQueue;
    const entries = await this.readOutbox().catch(() => [] as OutboxEntry[]);
    const list = [...stored];
    const ids = new Set(list.map((m) => m.clientId).filter(Boolean));
    for (const e of entries) {
      if ((e.kind === "message" || e.kind === "notice") && conversationKey(e.chatId, e.threadRoot) === key && !ids.has(e.clientId)) list.push(this.echoOf(e));
    }
    // Another caller may have loaded the list meanwhile; theirs is at least as new.
    if (!this.state.messages.has(key)) this.setMessages(key, list, false);
    return list;
  }

  async loadOlder(chatId: string): Promise<void> {
    const first = this.list(chatId).find((m) => m.seq > 0);
    if (!first) return;
    const page = await this.deps.api.request<WireMessage[]>("GET", `/api/chats/${encodeURIComponent(chatId)}/messages`, undefined, { before: first.seq, limit: FIRST_PAGE });
    await this.ingest(chatId, page);
    this.setFlag("hasOlder", chatId, page.length === FIRST_PAGE);
  }

  syncChat(chatId: string): Promise<void> {
    return this.singleSync(chatId, async () => {
      if (!this.state.messages.has(chatId)) {
        await this.refreshChat(chatId);
        return;
      }
      await this.pageAfter(chatId, {});
      const chat = await this.refreshChat(chatId);
      if (!chat) return;
      const member = chat.members?.find((m) => m.user.id === this.me);
      const last = Number(chat.last_seq ?? 0);
      if (last > (member?.delivered_seq ?? 0)) {
        await this.deps.api.request("POST", `/api/chats/${encodeURIComponent(chatId)}/delivered`, { seq: last }).catch(() => undefined);
      }
    });
  }

  syncThread(chatId: string, root: string): Promise<void> {
    const key = conversationKey(chatId, root);
    return this.singleSync(key, () => this.pageAfter(key, { thread: root }));
  }

  private async pageAfter(key: string, extra: Record<string, string>): Promise<void> {
    const chatId = chatOfKey(key);
    for (;;) {
      const cursor = this.syncedTo.get(key) ?? Math.max(0, ...this.list(key).map((m) => m.seq));
      let page: WireMessage[];
      try {
        page = await this.deps.api.request<WireMessage[]>("GET", `/api/chats/${encodeURIComponent(chatId)}/messages`, undefined, { ...extra, after: cursor, limit: SYNC_PAGE });
        this.clearError(key);
      } catch (error) {
        this.setError(key, error);
        throw error;
      }
      await this.ingest(key, page);
      this.syncedTo.set(key, Math.max(cursor, ...page.map((r) => r.seq)));
      if (page.length < SYNC_PAGE || this.stopped) return;
    }
  }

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
        } while (slot.again && !this.stopped);
      } finally {
        this.syncs.delete(key);
      }
    })();
    this.syncs.set(key, slot);
    return slot.running;
  }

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
    const outcome = await this.deps.crypto.decrypt(record).catch(() => ({ ok: false as const, reason: "malformed" }));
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
      this.noteMembership(r);
      if (SHOWN_KINDS.has(r.kind)) {
        decoded.set(r.id, await this.decode(r));
        ids.add(r.id);
      } else if (r.kind !== "delete" && r.relates_to && ids.has(r.relates_to)) {
        const outcome = await this.deps.crypto.decrypt(r).catch(() => ({ ok: false as const, reason: "malformed" }));
        relations.set(r.id, outcome.ok ? validateContent(outcome.content) : null);
      }
    }
    // Decryption awaited; start again from the list as it is now, since pushes may have landed.
    let list = [...this.list(key)];
    const seqs = new Set(list.filter((m) => m.seq > 0).map((m) => m.seq));
    let undecrypted = this.undecrypted.get(chatId);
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
        if (m.problem === "missing_key" || m.problem === "lost") {
          if (!undecrypted) this.undecrypted.set(chatId, (undecrypted = new Map()));
          undecrypted.set(r.seq, r);
        } else undecrypted?.delete(r.seq);
        continue;
      }
      if (SHOWN_KINDS.has(r.kind)) continue;
      seqs.add(r.seq);
      list = applyRelation(list, r, relations.get(r.id));
    }
    this.setMessages(key, sortList(list));
    this.retryIfKeysCame(chatId, arrivals);
  }

  /** Stores a list: delivery marks of own messages are recomputed, then it is published and kept. */
  setMessages(key: string, list: readonly TimelineMessage[], persist = true): void {
    const chatId = chatOfKey(key);
    const chat = this.state.chats.get(chatId);
    const withStatus =
      key === chatId && chat
        ? list.map((m) => {
            if (m.seq === 0 || m.senderId !== this.me) return m;
            const status = deliveryStatus(chat, m.seq, this.me);
            return m.status === status ? m : { ...m, status };
          })
        : [...list];
    const messages = new Map(this.state.messages);
    messages.set(key, withStatus);
    this.update({ messages });
    if (persist) {
      const kept = withStatus.filter((m) => m.seq > 0).slice(-STORED_MESSAGES);
      void this.deps.store.set(`msgs:${key}`, kept).catch(() => undefined);
    }
  }

  private setFlag(name: "hasOlder", key: string, value: boolean): void {
    const map = new Map(this.state[name]);
    map.set(key, value);
    this.update({ [name]: map });
  }
  private setError(key: string, error: unknown): void {
    const errors = new Map(this.state.errors);
    errors.set(key, error instanceof Error && error.message ? error.message : "The messages could not be loaded.");
    this.update({ errors });
  }
  private clearError(key: string): void {
    if (!this.state.errors.has(key)) return;
    const errors = new Map(this.state.errors);
    errors.delete(key);
    this.update({ errors });
  }

  /** A record pushed over the socket. */
  async receive(record: WireMessage): Promise<void> {
    this.noteMembership(record);
    if (record.sender_id !== this.me) this.queueDelivered(record.chat_id, record.seq);
    if (record.thread_root) {
      const key = conversationKey(record.chat_id, record.thread_root);
      if (!this.state.messages.has(key)) return;
      await this.showPushed(key, record);
      await this.syncThread(record.chat_id, record.thread_root).catch(() => undefined);
      return;
    }
    if (this.state.messages.has(record.chat_id)) {
      await this.showPushed(record.chat_id, record);
    } else {
      const chat = this.state.chats.get(record.chat_id);
      if (chat && record.kind === "message" && record.seq > Number(chat.last_seq ?? 0)) {
        const counts = record.sender_id !== this.me && !record.deleted;
        this.putChat({
          ...chat,
          last_seq: record.seq,
          last_message: record,
          last_message_at: record.created_at,
          unread: Number(chat.unread ?? 0) + (counts ? 1 : 0),
        });
        await this.updatePreview(this.state.chats.get(record.chat_id)!).catch(() => undefined);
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
    const list = this.state.messages.get(p.chat_id);
    if (!list?.some((m) => m.id === p.message_id)) return;
    this.setMessages(
      p.chat_id,
      list.map((m) => (m.id === p.message_id ? { ...m, replyCount: p.reply_count, lastReplyAt: time(p.last_reply_at) } : m)),
    );
  }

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
    const waiting = [...this.state.messages].some(([key, list]) => chatOfKey(key) === chatId && list.some((m) => m.problem === "missing_key" || m.problem === "lost"));
    if (waiting) void this.retryUndecrypted(chatId).catch(() => undefined);
  }

  private async decodeWaiting(chatId: string): Promise<void> {
    const chat = this.state.chats.get(chatId);
    if (chat) await this.updatePreview(chat).catch(() => undefined);
    for (const [key, list] of [...this.state.messages]) {
      if (chatOfKey(key) !== chatId) continue;
      const waiting = list.filter((m) => m.problem === "missing_key" || m.problem === "lost");
      if (!waiting.length) continue;
      const raw = this.undecrypted.get(chatId) ?? new Map<number, WireMessage>();
      let records = waiting.map((m) => raw.get(m.seq)).filter((r): r is WireMessage => !!r);
      if (records.length < waiting.length) {
        const lowest = Math.min(...waiting.map((m) => m.seq));
        const query: Record<string, string | number> = { after: lowest - 1, limit: SYNC_PAGE };
        if (key !== chatId) query.thread = key.split("#")[1]!;
        const page = await this.deps.api.request<WireMessage[]>("GET", `/api/chats/${encodeURIComponent(chatId)}/messages`, undefined, query);
        const wanted = new Set(waiting.map((m) => m.seq));
        records = page.filter((r) => wanted.has(r.seq));
      }
      const fresh = new Map<number, TimelineMessage>();
      for (const r of records) {
        const m = await this.decode(r);
        fresh.set(r.seq, m);
        if (m.problem === "missing_key" || m.problem === "lost") raw.set(r.seq, r);
        else raw.delete(r.seq);
      }
      const now = this.list(key);
      this.setMessages(
        key,
        now.map((m) => {
          const f = fresh.get(m.seq);
          // Relations already applied to the waiting entry stay with it.
          return f && (m.problem === "missing_key" || m.problem === "lost") ? { ...f, reactions: m.reactions, edited: m.edited, ...(m.editedFormat ? { editedFormat: m.editedFormat } : {}) } : m;
        }),
      );
    }
  }

  // ---- Delivery acknowledgements ----

  queueDelivered(chatId: string, seq: number): void {
    if (seq > (this.pendingAcks.get(chatId) ?? 0)) this.pendingAcks.set(chatId, seq);
    if (this.ackTimer !== null || this.stopped) return;
    this.ackTimer = this.setTimer(() => {
      this.ackTimer = null;
      void this.postAcks();
    }, ACK_DELAY_MS);
  }

  async postAcks(): Promise<void> {
    const acks = [...this.pendingAcks].map(([chat_id, seq]) => ({ chat_id, seq }));
    this.pendingAcks.clear();
    for (let i = 0; i < acks.length; i += ACK_BATCH) {
      const batch = acks.slice(i, i + ACK_BATCH);
      try {
        await this.deps.api.request("POST", "/api/delivered", { acks: batch });
      } catch {
        for (const a of batch) if (a.seq > (this.pendingAcks.get(a.chat_id) ?? 0)) this.pendingAcks.set(a.chat_id, a.seq);
      }
    }
  }

  // ---- Previews ----

  async updatePreview(chat: ChatRecord): Promise<void> {
    const last = chat.last_message as WireMessage | null | undefined;
    if (!last) return;
    let text: string;
    let type: string | null;
    if (last.kind === "system") {
      text = describeSystem(last.system, chat, this.me) ?? "";
      type = "system";
    } else {
      const m = await this.decode(last);
      if (m.problem === "missing_key" && this.state.previews.has(chat.id)) return;
      text = this.albumPreview(chat.id, m) ?? previewOf(m.content, m.problem ?? null, m.senderId, this.me);
      type = m.content?.type ?? null;
    }
    const previews = new Map(this.state.previews);
    previews.set(chat.id, text);
    const lastLines = new Map(this.state.lastLines);
    lastLines.set(chat.id, { seq: last.seq, type });
    this.update({ previews, lastLines });
    this.persistPreviews();
  }

  /**
   * A photo or video of an album is described as the album: its kinds come from the loaded
   * messages of that album by the same sender, one per index, plus this one. While some are
   * not known, the text counts photos and videos together.
   */
  private albumPreview(chatId: string, m: TimelineMessage): string | null {
    const album = albumOf(m);
    if (!album) return null;
    const kinds = new Map<number, string>();
    for (const other of this.list(chatId)) {
      const a = albumOf(other);
      if (a && a.id === album.id && other.senderId === m.senderId && other.id !== m.id) kinds.set(a.index, a.kind);
    }
    kinds.set(album.index, album.kind);
    return albumText(album.count, [...kinds.values()]);
  }

  private persistPreviews(): void {
    void this.deps.store.set("previews", Object.fromEntries(this.state.previews)).catch(() => undefined);
  }

  // ---- Context page and message info ----

  /** The page around one message, decoded; a 404 becomes the sentence the chat screen shows. */
  async messagePage(chatId: string, messageId: string, limit?: number): Promise<{ messages: TimelineMessage[]; hasBefore: boolean; hasAfter: boolean; threadRoot: string | null }> {
    try {
      const answer = await this.deps.api.request<{ messages: WireMessage[]; has_before: boolean; has_after: boolean; thread_root: string | null }>(
        "GET",
        `/api/chats/${encodeURIComponent(chatId)}/messages/${encodeURIComponent(messageId)}/context`,
        undefined,
        limit ? { limit } : undefined,
      );
      const messages: TimelineMessage[] = [];
      for (const r of answer.messages ?? []) if (SHOWN_KINDS.has(r.kind)) messages.push(await this.decode(r));
      return { messages, hasBefore: answer.has_before === true, hasAfter: answer.has_after === true, threadRoot: answer.thread_root ?? null };
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) throw new Error("This message is not available to you. It may have been deleted, or you are not in this chat.");
      throw new Error(error instanceof Error && error.message ? error.message : "The message could not be opened.");
    }
  }

  messageInfo(chatId: string, messageId: string): Promise<{ sent_at: string; recipients: { user_id: string; read: boolean; read_at: string | null; delivered: boolean; delivered_at: string | null }[] }> {
    return this.deps.api.request("GET", `/api/chats/${encodeURIComponent(chatId)}/messages/${encodeURIComponent(messageId)}/info`);
  }

  async setKeepArchived(on: boolean): Promise<boolean> {
    const answer = await this.deps.api.request<{ keep_archived: boolean }>("PATCH", "/api/me/chat-settings", { keep_archived: on });
    return answer.keep_archived === true;
  }

  /**
   * Forwards text, media, a location or a contact to other chats, each with an optional note
   * after it. Anything else, and anything deleted or unreadable, cannot be forwarded.
   */
  async forward(message: TimelineMessage, targets: string[], note = ""): Promise<void> {
    const c = message.content as Record<string, unknown> | null;
    if (message.deleted || !c) throw new Error("This message cannot be forwarded.");
    let content: Content;
    let forwarded: { key: string; message_id: string }[] | undefined;
    if (c.type === "text") {
      content = { type: "text", body: message.edited ?? String(c.body), forwarded: true };
      const format = message.edited !== null ? message.editedFormat : c.format;
      if (format === "md") content.format = "md";
      const card = validateContent({ ...content, preview: c.preview });
      if (card?.preview) content.preview = card.preview;
    } else if (c.type === "media") {
      content = { type: "media", kind: c.kind, media: c.media, forwarded: true };
      const caption = message.edited ?? c.caption;
      if (typeof caption === "string" && caption) content.caption = caption;
      const key = (c.media as Record<string, unknown>)?.key;
      if (typeof key === "string") forwarded = [{ key, message_id: message.id }];
    } else if (c.type === "location") {
      content = { type: "location", lat: c.lat, lng: c.lng };
      if (typeof c.title === "string") content.title = c.title;
    } else if (c.type === "contact") {
      content = { type: "contact", user_id: c.user_id, name: c.name };
    } else throw new Error("This message cannot be forwarded.");
    for (const chatId of targets) {
      const entry: OutboxEntry = { chatId, clientId: this.deps.uuid?.() ?? crypto.randomUUID(), content, kind: "message", queuedAt: this.now(), ...(forwarded ? { forwarded } : {}) };
      this.addEcho(entry);
      await this.queue(entry);
      await this.flushConversation(chatId, entry.clientId);
      if (note.trim()) await this.send(chatId, { type: "text", body: note.trim() });
    }
  }

  // ---- Local search ----

  async search(query: string, options: { chatId?: string; limit?: number } = {}): Promise<TimelineMessage[]> {
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) return [];
    const keys = new Set<string>();
    const prefix = options.chatId ? `msgs:${options.chatId}` : "msgs:";
    for (const k of await this.deps.store.keys(prefix).catch(() => [] as string[])) {
      const key = k.slice(5);
      if (!options.chatId || chatOfKey(key) === options.chatId) keys.add(key);
    }
    for (const key of this.state.messages.keys()) if (!options.chatId || chatOfKey(key) === options.chatId) keys.add(key);
    const found = new Map<string, TimelineMessage>();
    for (const key of keys) {
      const list = this.state.messages.get(key) ?? cleanStored(await this.deps.store.get(`msgs:${key}`).catch(() => undefined));
      for (const m of list) {
        if (m.kind !== "message" || found.has(m.id) || !this.state.chats.has(m.chatId)) continue;
        const text = searchText(m).toLowerCase();
        if (text && words.every((w) => text.includes(w))) found.set(m.id, m);
      }
    }
    return [...found.values()].sort((a, b) => b.createdAt - a.createdAt).slice(0, options.limit ?? 50);
  }
}

/** The album a shown photo or video belongs to, with its own kind. */
function albumOf(m: TimelineMessage): { id: string; index: number; count: number; kind: string } | null {
  const c = m.content as Record<string, unknown> | null;
  if (m.deleted || c?.type !== "media" || (c.kind !== "photo" && c.kind !== "video")) return null;
  const a = c.album as { id?: unknown; index?: unknown; count?: unknown } | undefined;
  if (!a || typeof a.id !== "string" || typeof a.index !== "number" || typeof a.count !== "number") return null;
  return { id: a.id, index: a.index, count: a.count, kind: c.kind };
}

/** "5 photos", "3 videos", "2 photos and a video", or "{count} photos and videos" while kinds are missing. */
/**
 * A fetched chat record with the other members' read and delivery markers kept where the known
 * record is further on: those markers only move forward, and a receipt that arrived while the
 * record was on its way would otherwise be undone until the next one. The user's own markers are
 * taken as fetched, since marking a chat unread from a message moves them back on purpose.
 */
export function keepNewerMarkers(fetched: ChatRecord, known: ChatRecord | undefined, me: string): ChatRecord {
  if (!known?.members?.length || !fetched.members?.length) return fetched;
  const before = new Map(known.members.map((m) => [m.user?.id, m]));
  let changed = false;
  const members = fetched.members.map((m) => {
    const old = m.user?.id === me ? undefined : before.get(m.user?.id);
    if (!old) return m;
    const read = Math.max(m.read_seq ?? 0, old.read_seq ?? 0);
    const delivered = Math.max(m.delivered_seq ?? 0, old.delivered_seq ?? 0, read);
    if (read === (m.read_seq ?? 0) && delivered === (m.delivered_seq ?? 0)) return m;
    changed = true;
    return { ...m, read_seq: read, delivered_seq: delivered };
  });
  return changed ? { ...fetched, members } : fetched;
}

export function albumText(count: number, kinds: readonly string[]): string {
  if (kinds.length < count) return `${count} photos and videos`;
  const photos = kinds.filter((k) => k === "photo").length;
  const videos = kinds.length - photos;
  if (!videos) return `${count} photos`;
  if (!photos) return `${count} videos`;
  return `${photos === 1 ? "1 photo" : `${photos} photos`} and ${videos === 1 ? "a video" : `${videos} videos`}`;
}

/** The text a message is found by. */
export function searchText(m: TimelineMessage): string {
  if (m.deleted || !m.content) return "";
  if (m.edited !== null) return m.edited;
  const c = m.content as Record<string, unknown>;
  switch (m.content.type) {
    case "text":
    case "oriska":
      return String(c.body ?? "");
    case "media":
      return [c.caption, (c.media as Record<string, unknown>)?.name].filter((v) => typeof v === "string").join(" ");
    case "poll":
      return [c.question, ...(Array.isArray(c.options) ? c.options : [])].join(" ");
    case "contact":
      return String(c.name ?? "");
    default:
      return "";
  }
}

/** Applies an edit, reaction or deletion to its target in the list; an absent target is left alone. */
export function applyRelation(list: TimelineMessage[], r: WireMessage, content: Content | null | undefined): TimelineMessage[] {
  const at = list.findIndex((m) => m.id === r.relates_to);
  if (at < 0) return list;
  const target = list[at]!;
  let next: TimelineMessage | null = null;
  if (r.kind === "delete") {
    next = { ...target, deleted: true, content: null, problem: "deleted", reactions: {} };
  } else if (r.kind === "edit") {
    if (content?.type !== "edit" || r.sender_id !== target.senderId) return list;
    next = { ...target, edited: String(content.body) };
    if (content.format === "md") next.editedFormat = "md";
    else delete next.editedFormat;
    if (Array.isArray(content.mentions) && target.content && (target.content.type === "text" || target.content.type === "media")) {
      next.content = { ...target.content, mentions: content.mentions };
    }
  } else if (r.kind === "reaction") {
    if (content?.type !== "reaction" || !r.sender_id) return list;
    const sender = r.sender_id;
    const reactions: Record<string, string[]> = {};
    for (const [k, users] of Object.entries(target.reactions)) {
      const rest = users.filter((u) => u !== sender);
      if (rest.length) reactions[k] = rest;
    }
    if (content.remove !== true) reactions[String(content.key)] = [...(reactions[String(content.key)] ?? []), sender];
    next = { ...target, reactions };
  }
  if (!next) return list;
  const copy = [...list];
  copy[at] = next;
  return copy;
}

/** Lists read back from the store are checked entry by entry; content is validated again. */
export function cleanStored(value: unknown): TimelineMessage[] {
  if (!Array.isArray(value)) return [];
  const out: TimelineMessage[] = [];
  for (const v of value) {
    if (!v || typeof v !== "object") continue;
    const m = v as TimelineMessage;
    if (typeof m.id !== "string" || typeof m.seq !== "number" || !Number.isFinite(m.seq)) continue;
    const copy: TimelineMessage = { ...m };
    if (copy.content !== null && copy.content !== undefined) {
      const content = validateContent(copy.content);
      if (!content) {
        copy.content = null;
        copy.problem = "malformed";
      } else copy.content = content;
    } else copy.content = null;
    const reactions: Record<string, string[]> = {};
    if (copy.reactions && typeof copy.reactions === "object") {
      for (const [k, users] of Object.entries(copy.reactions)) {
        const kept = Array.isArray(users) ? users.filter((u) => typeof u === "string") : [];
        if (kept.length) reactions[k] = kept;
      }
    }
    copy.reactions = reactions;
    if (typeof copy.edited !== "string") copy.edited = null;
    if (!(copy.editedFormat === "md" && typeof copy.edited === "string")) delete copy.editedFormat;
    out.push(copy);
  }
  return out;
}

export { plainText };
