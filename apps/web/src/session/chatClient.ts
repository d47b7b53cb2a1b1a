// The signed-in client: one per signed-in user. It owns the user's store, the chat list, the
// realtime connection, presence and typing, and it drives an ordered list of features (encryption,
// messaging, notifications, and later attachments, calls, spaces ...) through their lifecycle: each
// starts in turn, each hears of every connection and takes part in the catch-up that follows it,
// and each handles the realtime notices it names.
import type { ApiClient } from "../api/client";
import type { Me } from "../api/types";
import { ChatList } from "../chat/chatList";
import type { AttachableClient, ClientOptions, DeviceWord } from "../platform/types";
import { RealtimeConnection, type ConnectionState, type SocketFactory } from "../realtime/connection";
import { dispatchEvent, type EventHandlers, type RealtimeEvent } from "../realtime/dispatcher";
import { directChatPeers, withPresence, withPresenceAnswer, type PresenceMap } from "../realtime/presence";
import { singleFlight } from "../realtime/schedule";
import { TypingSender, TypingTracker, type TypingMap } from "../realtime/typing";
import type { KvStore } from "../store/kv";
import type { Feature, IncomingNotice, Leaving } from "./feature";

export interface ClientState {
  readonly me: Me;
  readonly connection: ConnectionState;
  readonly presence: PresenceMap;
  readonly typing: TypingMap;
}

/** An older local store of an account merged into this one, with the key that opens it. */
export interface OlderStore {
  userId: string;
  store: KvStore;
  key: Uint8Array | null;
}

export interface ChatClientDeps {
  api: ApiClient;
  /** The store owner's sealed store. */
  store: KvStore;
  deviceName: string;
  device: DeviceWord;
  options: ClientOptions;
  /** The store owner's pickle key: the one key that seals the store and the encryption state. */
  pickleKey: () => Promise<Uint8Array>;
  olderStores?: () => Promise<OlderStore[]>;
  operatorKeyFingerprint?: string | null;
  /** The loaded encryption module, for the features that use it. */
  crypto?: unknown;
  createSocket?: SocketFactory;
  random?: () => number;
}

type Listener = () => void;
type Handler = (payload: unknown) => void | Promise<unknown>;

export class ChatClient {
  readonly api: ApiClient;
  readonly store: KvStore;
  /** The one owner of the user's chats; every screen, the title and the tray read it. */
  readonly chats: ChatList;
  private readonly features: Feature[] = [];
  private state: ClientState;
  private connection: RealtimeConnection | null = null;
  private typingTracker: TypingTracker | null = null;
  private typingSender: TypingSender | null = null;
  private handlers: EventHandlers = {};
  private readonly listeners = new Set<Listener>();
  private readonly meListeners = new Set<(me: Me) => void>();
  private readonly mergeListeners = new Set<(userId: string) => void>();
  private readonly typedListeners = new Set<(chatId: string) => void>();
  private started = false;
  private stopped = false;
  private awayMark = false;

  constructor(
    readonly deps: ChatClientDeps,
    me: Me,
  ) {
    this.api = deps.api;
    this.store = deps.store;
    this.chats = new ChatList(me.id, deps.store);
    this.state = { me, connection: "starting", presence: new Map(), typing: new Map() };
  }

  // ---- Features ----

  /** Adds a feature; features run in the order they were added. Only before `start`. */
  use(feature: Feature): this {
    if (this.started) throw new Error("Features are added before the client starts.");
    if (this.features.some((f) => f.name === feature.name)) throw new Error(`The feature ${feature.name} is already added.`);
    this.features.push(feature);
    return this;
  }

  /** A feature by name, or null when the client has no such feature. */
  feature<T extends Feature>(name: string): T | null {
    return (this.features.find((f) => f.name === name) as T | undefined) ?? null;
  }

  // ---- Observable state ----

  getSnapshot = (): ClientState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(changes: Partial<ClientState>): void {
    this.state = { ...this.state, ...changes };
    for (const l of [...this.listeners]) l();
  }

  get me(): Me {
    return this.state.me;
  }

  onMeChanged(listener: (me: Me) => void): () => void {
    this.meListeners.add(listener);
    return () => this.meListeners.delete(listener);
  }

  /** Listeners learn that the account continues under another id (the session restarts). */
  onAccountMerged(listener: (userId: string) => void): () => void {
    this.mergeListeners.add(listener);
    return () => this.mergeListeners.delete(listener);
  }

  /** Listeners learn that the user typed in a chat (messaging gets the chat's keys ready). */
  onTyped(listener: (chatId: string) => void): () => void {
    this.typedListeners.add(listener);
    return () => this.typedListeners.delete(listener);
  }

  setMe(me: Me): void {
    if (this.stopped) return;
    this.update({ me });
    for (const l of [...this.meListeners]) l(me);
  }

  // ---- Life cycle ----

  /** Loads the stored chat list, starts every feature in order, then connects and catches up. */
  async start(): Promise<void> {
    this.started = true;
    await this.chats.loadCached();
    for (const feature of this.features) {
      if (this.stopped) return;
      await feature.start?.();
    }
    if (this.stopped) return;
    this.handlers = this.combinedHandlers();
    this.typingTracker = new TypingTracker(this.state.me.id, (typing) => this.update({ typing }));
    const connection = new RealtimeConnection({
      url: this.deps.options.socketUrl || undefined,
      token: this.deps.options.socketToken?.() ?? null,
      away: () => this.awayMark,
      onState: (state) => this.update({ connection: state }),
      onConnect: () => this.onConnect(),
      onEvent: (event, payload) => dispatchEvent(this.handlers, event, payload),
      createSocket: this.deps.createSocket,
      random: this.deps.random,
    });
    this.connection = connection;
    this.typingSender = new TypingSender((chatId, active) => connection.send("typing", { chat_id: chatId, active }));
    connection.start();
    void this.catchUp().catch(() => undefined);
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.connection?.stop();
    this.connection = null;
    this.typingTracker?.clear();
    for (const feature of [...this.features].reverse()) {
      try {
        feature.stop?.();
      } catch (error) {
        console.error(error);
      }
    }
  }

  get isStopped(): boolean {
    return this.stopped;
  }

  private onConnect(): void {
    for (const feature of this.features) {
      try {
        feature.connected?.();
      } catch (error) {
        console.error(error);
      }
    }
    void this.catchUp().catch(() => undefined);
  }

  /** Brings the client up to date after a start or a reconnect; one run at a time. */
  readonly catchUp = singleFlight(async () => {
    for (const feature of this.features) {
      if (this.stopped) return;
      if (feature.ready && !(await feature.ready())) return;
    }
    if (this.stopped) return;
    await Promise.all(this.features.map((f) => f.catchUp?.().catch(() => undefined)));
    await this.refreshPresence();
  });

  private async refreshPresence(): Promise<void> {
    const ids = directChatPeers(this.chats.all(), this.state.me.id);
    if (!ids.length || this.stopped) return;
    try {
      const answer = await this.api.presence(ids);
      if (!this.stopped) this.update({ presence: withPresenceAnswer(this.state.presence, answer) });
    } catch {
      // Presence is a nicety: a failed request leaves what was known.
    }
  }

  /** What signing out would lose: unsent work of any feature, and whether the keys are safe. */
  async leaving(timeoutMs: number): Promise<Required<Leaving>> {
    const answers = await Promise.all(this.features.map((f): Promise<Leaving> | Leaving => f.leaving?.(timeoutMs).catch((): Leaving => ({ unsent: true })) ?? {}));
    return {
      unsent: answers.some((a) => a.unsent === true),
      keys: answers.find((a) => a.keys)?.keys ?? { safe: false, viaSupport: false },
    };
  }

  // ---- Outgoing notices ----

  /** The user typed in a chat. */
  typed(chatId: string): void {
    this.typingSender?.typed(chatId);
    for (const l of [...this.typedListeners]) l(chatId);
  }

  /** The composer emptied, or the message was sent or scheduled. */
  stoppedTyping(chatId: string): void {
    this.typingSender?.stopped(chatId);
  }

  /** Marks the app away (mobile shells in the background); the desktop never does. */
  setAway(away: boolean): void {
    if (this.awayMark === away) return;
    this.awayMark = away;
    this.connection?.send("away", { away });
  }

  // ---- Notices ----

  /** The client's own handlers and every feature's, each notice going to all that name it. */
  private combinedHandlers(): EventHandlers {
    const all = new Map<RealtimeEvent, Handler[]>();
    for (const table of [this.ownHandlers(), ...this.features.map((f) => f.events ?? {})]) {
      for (const [name, handler] of Object.entries(table) as [RealtimeEvent, Handler | undefined][]) {
        if (handler) all.set(name, [...(all.get(name) ?? []), handler]);
      }
    }
    const combined: Record<string, Handler> = {};
    for (const [name, list] of all) {
      combined[name] = (payload) => {
        if (this.stopped) return;
        const results = list.map((handler) => {
          try {
            return Promise.resolve(handler(payload)).catch(() => undefined);
          } catch (error) {
            console.error(error);
            return undefined;
          }
        });
        return Promise.all(results);
      };
    }
    return combined as EventHandlers;
  }

  private ownHandlers(): EventHandlers {
    return {
      presence: (p) => {
        this.update({ presence: withPresence(this.state.presence, p.user_id, p.online, p.last_seen) });
      },
      typing: (p) => this.typingTracker?.notice(p.chat_id, p.user_id, p.active === true),
      "me.updated": async () => {
        const me = await this.api.me();
        this.setMe(me);
      },
      "user.updated": async (p) => {
        if (!this.chats.knows(p.user_id)) return;
        const user = await this.api.user(p.user_id);
        if (!this.stopped) this.chats.replaceMember(p.user_id, user);
      },
      "account.merged": async (p) => {
        if (p.user_id === this.state.me.id) {
          this.setMe(await this.api.me());
          await this.catchUp();
        }
        for (const l of [...this.mergeListeners]) l(p.user_id);
      },
    };
  }

  // ---- What the platform reads when attached ----

  /** The view of this client that the platform's attach takes: the badge and the notices. */
  readonly shell: AttachableClient = {
    subscribe: (listener) => this.chats.subscribe(listener),
    unreadTotal: () => this.chats.unreadTotal({ channels: true }),
    onIncoming: (listener: (notice: IncomingNotice) => void) => {
      const stops = this.features.map((f) => f.onIncoming?.(listener));
      return () => stops.forEach((stop) => stop?.());
    },
  };
}
