// The chat list: the one owner of the signed-in user's chats and their order. The window title,
// the navigation badge, the tray, the chat list rows and every screen read it from here; the
// messaging engine, the realtime notices and later the spaces write to it through its methods.
// It keeps a copy in the user's store so the next start shows the list before the network answers.
import type { ChatRecord, User } from "../api/types";
import type { KvStore } from "../store/kv";
import { cachedCopy, keepNewerMarkers, orderChats, unreadTotal, withMember } from "./chatRules";

export interface ChatListState {
  readonly chats: ReadonlyMap<string, ChatRecord>;
  /** Chat ids in the order the list shows them. */
  readonly order: readonly string[];
  /** Whether the list came from the service in this run (not only from the stored copy). */
  readonly fresh: boolean;
}

const CACHE_KEY = "chat-list";

type Listener = () => void;
type ChatListener = (chat: ChatRecord) => void;

export class ChatList {
  private state: ChatListState = { chats: new Map(), order: [], fresh: false };
  private readonly listeners = new Set<Listener>();
  private readonly putListeners = new Set<ChatListener>();
  private readonly removeListeners = new Set<(id: string) => void>();

  constructor(
    private readonly me: string,
    private readonly store: KvStore | null,
  ) {}

  getSnapshot = (): ChatListState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Called after a chat was put (changed or added), whoever put it. */
  onPut(listener: ChatListener): () => void {
    this.putListeners.add(listener);
    return () => this.putListeners.delete(listener);
  }

  /** Called after a chat left the list (deleted, left, or no longer visible to the user). */
  onRemoved(listener: (id: string) => void): () => void {
    this.removeListeners.add(listener);
    return () => this.removeListeners.delete(listener);
  }

  private publish(state: ChatListState): void {
    this.state = state;
    for (const l of [...this.listeners]) l();
  }

  get(id: string): ChatRecord | undefined {
    return this.state.chats.get(id);
  }

  /** The chats in list order. */
  all(): ChatRecord[] {
    return this.state.order.map((id) => this.state.chats.get(id)).filter((c): c is ChatRecord => !!c);
  }

  /** The badge's total (channels included); the title passes `channels: false`. */
  unreadTotal(options: { channels: boolean; now?: number } = { channels: true }): number {
    return unreadTotal(this.state.chats.values(), options);
  }

  /** Shows the stored copy before the first network answer; a list already shown wins. */
  async loadCached(): Promise<void> {
    const list = await this.store?.get<ChatRecord[]>(CACHE_KEY).catch(() => undefined);
    if (this.state.order.length > 0 || !Array.isArray(list)) return;
    const chats = new Map<string, ChatRecord>();
    for (const c of list) if (c && typeof c.id === "string") chats.set(c.id, c);
    this.publish({ chats, order: [...chats.keys()], fresh: false });
  }

  /**
   * Replaces the whole list with the service's. Other members' markers that moved on while the
   * list was on its way are kept (see `keepNewerMarkers`). Answers the list as shown.
   */
  showAll(fetched: readonly ChatRecord[]): ChatRecord[] {
    const list = fetched.map((c) => keepNewerMarkers(c, this.state.chats.get(c.id), this.me));
    const chats = new Map<string, ChatRecord>();
    for (const c of list) chats.set(c.id, c);
    const gone = [...this.state.chats.keys()].filter((id) => !chats.has(id));
    this.publish({ chats, order: list.map((c) => c.id), fresh: true });
    for (const id of gone) for (const l of [...this.removeListeners]) l(id);
    for (const chat of list) for (const l of [...this.putListeners]) l(chat);
    this.save();
    return list;
  }

  /** Puts one changed or new chat and orders the list again. */
  put(chat: ChatRecord): void {
    const chats = new Map(this.state.chats);
    chats.set(chat.id, chat);
    const ids = this.state.chats.has(chat.id) ? this.state.order : [chat.id, ...this.state.order];
    this.publish({ ...this.state, chats, order: orderChats(ids, chats) });
    for (const l of [...this.putListeners]) l(chat);
  }

  /** Puts a fetched record, keeping markers that moved on while it was on its way. */
  putFetched(fetched: ChatRecord): ChatRecord {
    const chat = keepNewerMarkers(fetched, this.state.chats.get(fetched.id), this.me);
    this.put(chat);
    return chat;
  }

  /** Changes a known chat; nothing happens when it is not in the list. */
  change(id: string, change: (chat: ChatRecord) => ChatRecord): ChatRecord | null {
    const chat = this.state.chats.get(id);
    if (!chat) return null;
    const next = change(chat);
    if (next !== chat) this.put(next);
    return next;
  }

  remove(id: string): void {
    if (!this.state.chats.has(id)) return;
    const chats = new Map(this.state.chats);
    chats.delete(id);
    this.publish({ ...this.state, chats, order: this.state.order.filter((c) => c !== id) });
    for (const l of [...this.removeListeners]) l(id);
    this.save();
  }

  /** A member's name or photo changed: every chat they are in shows the new record. */
  replaceMember(userId: string, user: User): void {
    for (const chat of this.all()) {
      const next = withMember(chat, userId, user);
      if (next) this.put(next);
    }
  }

  /** Whether the user is a member of any chat with this person. */
  knows(userId: string): boolean {
    for (const chat of this.state.chats.values()) if (chat.members?.some((m) => m?.user?.id === userId)) return true;
    return false;
  }

  /** Keeps the current list for the next start; only a list the service sent in this run. */
  save(): void {
    if (!this.state.fresh || !this.store) return;
    void this.store.set(CACHE_KEY, cachedCopy(this.all())).catch(() => undefined);
  }
}
