// The messaging engine's facade: one object per signed-in user that screens and the messaging
// feature call. It holds no state and no logic of its own; each call goes to the part that owns
// the work (chats, outbox, timeline, receipts, previews, search), and its snapshot is a view over
// the chat list and the engine's own state, each still written by its one owner.
import type { ChatRecord, User } from "../../api/types";
import type { JsonCaller } from "../../crypto/engine/transport";
import type { KvStore } from "../../store/kv";
import { ChatList, type ChatListState } from "../chatList";
import type { Content } from "../content";
import type { MessageCrypto, TimelineMessage, WireMessage } from "../types";
import { ChatOps, type GroupPatch } from "./chats";
import type { Clocks } from "../../session/clock";
import { MessagingContext, type MessagingData } from "./context";
import { Outbox, type SendAnswer, type SendOptions } from "./outbox";
import { Previews } from "./previews";
import { Receipts, type ReceiptNotice } from "./receipts";
import { searchMessages, type SearchOptions } from "./search";
import { Timeline, type MessagePage } from "./timeline";
import { apiMessagingTransport, type InvitePreview, type MessageInfo, type MessagingTransport } from "./transport";

export type { GroupPatch, InvitePreview, SendAnswer, SendOptions };

/** What screens read: the chat list and the engine's lists, previews and flags. */
export interface MessagingState extends MessagingData {
  readonly chats: ReadonlyMap<string, ChatRecord>;
  readonly chatOrder: readonly string[];
  readonly chatsFresh: boolean;
}

export interface MessagingDeps extends Clocks {
  /** The API client; the engine reaches the service only through a transport over it. */
  api: JsonCaller;
  /** Replaces the transport over `api` (tests that need no service). */
  transport?: MessagingTransport;
  /** The user's sealed store: message lists, the outbox and previews are sealed by their keys. */
  store: KvStore;
  me: string;
  crypto: MessageCrypto;
  /** The signed-in client's chat list; a list of the engine's own when absent (tests). */
  chats?: ChatList;
  /** Whether the realtime socket is connected (a message waiting while online turns failed). */
  online?: () => boolean;
}

export class Messaging {
  readonly chatList: ChatList;
  private readonly ctx: MessagingContext;
  private readonly chats: ChatOps;
  private readonly timeline: Timeline;
  private readonly outbox: Outbox;
  private readonly previews: Previews;
  private readonly receipts: Receipts;
  private view: { list: ChatListState; data: MessagingData; state: MessagingState } | null = null;

  constructor(deps: MessagingDeps) {
    this.chatList = deps.chats ?? new ChatList(deps.me, deps.store);
    const transport = deps.transport ?? apiMessagingTransport(deps.api);
    this.ctx = new MessagingContext(deps.me, deps.store, transport, deps.crypto, this.chatList, deps.online ?? (() => true), deps);
    this.chats = new ChatOps(this.ctx);
    this.timeline = new Timeline(this.ctx);
    this.outbox = new Outbox(this.ctx);
    this.previews = new Previews(this.ctx);
    this.receipts = new Receipts(this.ctx);
    this.ctx.parts = { chats: this.chats, timeline: this.timeline, outbox: this.outbox, previews: this.previews, receipts: this.receipts };
  }

  // ---- Observable state ----

  /** The chat list and the engine's state as one snapshot, made again only when either changed. */
  getSnapshot = (): MessagingState => {
    const list = this.chatList.getSnapshot();
    const data = this.ctx.state;
    if (this.view?.list !== list || this.view.data !== data) {
      this.view = { list, data, state: { ...data, chats: list.chats, chatOrder: list.order, chatsFresh: list.fresh } };
    }
    return this.view.state;
  };

  subscribe = (listener: () => void): (() => void) => {
    const a = this.chatList.subscribe(listener);
    const b = this.ctx.subscribe(listener);
    return () => {
      a();
      b();
    };
  };

  get me(): string {
    return this.ctx.me;
  }

  list(key: string): readonly TimelineMessage[] {
    return this.ctx.list(key);
  }

  stop(): void {
    this.ctx.stopped = true;
    this.outbox.stop();
    this.receipts.stop();
    this.timeline.stop();
  }

  // ---- Chats ----

  /** Shows the stored chat list and previews before the first network answer. */
  async loadCached(): Promise<void> {
    await Promise.all([this.chatList.loadCached(), this.previews.loadCached()]);
  }
  showChats(list: readonly ChatRecord[]): void {
    this.chats.showChats(list);
  }
  putChat(chat: ChatRecord): void {
    this.chatList.put(chat);
  }
  refreshChats(): Promise<void> {
    return this.chats.refreshChats();
  }
  refreshChat(id: string): Promise<ChatRecord | null> {
    return this.chats.refreshChat(id);
  }
  fullChat(id: string): Promise<ChatRecord | null> {
    return this.chats.fullChat(id);
  }
  createDirect(userId: string): Promise<ChatRecord> {
    return this.chats.createDirect(userId);
  }
  createGroup(title: string, memberIds: string[]): Promise<ChatRecord> {
    return this.chats.createGroup(title, memberIds);
  }
  selfChat(): Promise<ChatRecord> {
    return this.chats.selfChat();
  }
  prepareToSend(id: string): Promise<void> {
    return this.chats.prepareToSend(id);
  }
  setChatSettings(id: string, patch: Record<string, unknown>): Promise<void> {
    return this.chats.setChatSettings(id, patch);
  }
  markUnread(id: string, on: boolean): Promise<void> {
    return this.chats.markUnread(id, on);
  }
  markUnreadFrom(id: string, messageId: string): Promise<void> {
    return this.chats.markUnreadFrom(id, messageId);
  }
  markRead(id: string, seen?: number): Promise<void> {
    return this.chats.markRead(id, seen);
  }
  markArchivedRead(): Promise<void> {
    return this.chats.markArchivedRead();
  }
  markSpaceRead(spaceId: string): Promise<void> {
    return this.chats.markSpaceRead(spaceId);
  }
  setKeepArchived(on: boolean): Promise<boolean> {
    return this.chats.setKeepArchived(on);
  }
  clearChat(id: string, remove: boolean): Promise<void> {
    return this.chats.clearChat(id, remove);
  }
  addMembers(id: string, userIds: string[], known: readonly User[] = []): Promise<string | null> {
    return this.chats.addMembers(id, userIds, known);
  }
  removeMember(id: string, userId: string): Promise<void> {
    return this.chats.removeMember(id, userId);
  }
  leaveGroup(id: string): Promise<void> {
    return this.chats.removeMember(id, this.me);
  }
  setRole(id: string, userId: string, role: "admin" | "member"): Promise<void> {
    return this.chats.setRole(id, userId, role);
  }
  createInvite(id: string): Promise<string> {
    return this.chats.createInvite(id);
  }
  revokeInvite(id: string): Promise<void> {
    return this.chats.revokeInvite(id);
  }
  invitePreview(code: string): Promise<InvitePreview> {
    return this.chats.invitePreview(code);
  }
  joinInvite(code: string): Promise<ChatRecord> {
    return this.chats.joinInvite(code);
  }
  updateGroup(id: string, patch: GroupPatch): Promise<void> {
    return this.chats.updateGroup(id, patch);
  }

  // ---- Sending ----

  send(chatId: string, content: Content, options: SendOptions = {}): Promise<SendAnswer> {
    return this.outbox.send(chatId, content, options);
  }
  sendAll(chatId: string, contents: readonly Content[], options: { threadRoot?: string } = {}): Promise<SendAnswer[]> {
    return this.outbox.sendAll(chatId, contents, options);
  }
  retry(chatId: string, clientId: string, threadRoot?: string): Promise<SendAnswer> {
    return this.outbox.retry(chatId, clientId, threadRoot);
  }
  discardUnsent(chatId: string, clientId: string, threadRoot?: string): Promise<void> {
    return this.outbox.discardUnsent(chatId, clientId, threadRoot);
  }
  react(chatId: string, messageId: string, key: string, remove = false): Promise<void> {
    return this.outbox.react(chatId, messageId, key, remove);
  }
  edit(chatId: string, messageId: string, body: string, format?: "md", mentions?: string[]): Promise<void> {
    return this.outbox.edit(chatId, messageId, body, format, mentions);
  }
  forward(message: TimelineMessage, targets: string[], note = ""): Promise<void> {
    return this.outbox.forward(message, targets, note);
  }
  hasUnsent(): Promise<boolean> {
    return this.outbox.hasUnsent();
  }
  flushOutbox(): Promise<void> {
    return this.outbox.flushAll();
  }
  retryNow(): Promise<void> {
    return this.outbox.retryNow();
  }
  get retryMisses(): number {
    return this.outbox.retryMisses;
  }
  deleteMessages(chatId: string, ids: readonly string[], threadRoot?: string): Promise<void> {
    return this.timeline.deleteMessages(chatId, ids, threadRoot);
  }
  hideMessages(chatId: string, ids: string[]): Promise<void> {
    return this.timeline.hideMessages(chatId, ids);
  }

  // ---- Timeline ----

  openChat(chatId: string): Promise<void> {
    return this.timeline.openChat(chatId);
  }
  openThread(chatId: string, root: string): Promise<void> {
    return this.timeline.openThread(chatId, root);
  }
  loadOlder(chatId: string): Promise<void> {
    return this.timeline.loadOlder(chatId);
  }
  syncChat(chatId: string): Promise<void> {
    return this.timeline.syncChat(chatId);
  }
  syncThread(chatId: string, root: string): Promise<void> {
    return this.timeline.syncThread(chatId, root);
  }
  resyncLoaded(): Promise<void> {
    return this.timeline.resyncLoaded();
  }
  /** A record as a timeline message, decrypted, without adding it to any list. */
  decode(record: WireMessage): Promise<TimelineMessage> {
    return this.timeline.decode(record);
  }
  ingest(key: string, records: readonly WireMessage[]): Promise<void> {
    return this.timeline.ingest(key, records);
  }
  messagePage(chatId: string, messageId: string, limit?: number): Promise<MessagePage> {
    return this.timeline.messagePage(chatId, messageId, limit);
  }
  messageInfo(chatId: string, messageId: string): Promise<MessageInfo> {
    return this.timeline.messageInfo(chatId, messageId);
  }
  search(query: string, options: SearchOptions = {}): Promise<TimelineMessage[]> {
    return searchMessages(this.ctx, query, options);
  }
  /**
   * The preview text of the chat's newest message, or undefined while the preview still shows an
   * earlier one (the newest waits for its key, or is still being decrypted): a notice about the
   * newest message must never carry the text of another.
   */
  previewOfLast(chatId: string): string | undefined {
    const last = this.chatList.get(chatId)?.last_message as { seq?: unknown } | null | undefined;
    const shown = this.ctx.state.lastLines.get(chatId);
    return shown && typeof last?.seq === "number" && shown.seq === last.seq ? this.ctx.state.previews.get(chatId) : undefined;
  }
  updatePreview(chat: ChatRecord): Promise<void> {
    return this.previews.update(chat);
  }
  postAcks(): Promise<void> {
    return this.receipts.postAcks();
  }

  // ---- Realtime notices and late keys ----

  receive(record: WireMessage): Promise<void> {
    return this.timeline.receive(record);
  }
  dropHidden(chatId: string, ids: readonly string[]): void {
    this.timeline.dropHidden(chatId, ids);
  }
  onThreadUpdated(p: { chat_id: string; message_id: string; reply_count: number; last_reply_at: string | null }): void {
    this.timeline.onThreadUpdated(p);
  }
  onReceipt(p: ReceiptNotice): void {
    this.receipts.onReceipt(p);
  }
  retryUndecrypted(chatId: string): Promise<void> {
    return this.timeline.retryUndecrypted(chatId);
  }
}
