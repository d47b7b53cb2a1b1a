// The signed-in client as far as the session and the realtime connection need it: it owns the
// user's store, the realtime connection, the catch-up after every connect, and the presence,
// typing and connection state that screens read. The chat engine extends it through hooks
// (device keys, to-device queue, chat list, timeline, outbox, uploads, calls) as those parts
// arrive; a hook that is not there is simply not run.
import type { ApiClient } from "../api/client";
import type { ChatRecord, Me, User } from "../api/types";
import type { ClientOptions, DeviceWord } from "../platform/types";
import { RealtimeConnection, type ConnectionState, type SocketFactory } from "../realtime/connection";
import { dispatchEvent, type EventHandlers } from "../realtime/dispatcher";
import { directChatPeers, withPresence, withPresenceAnswer, type PresenceMap } from "../realtime/presence";
import { singleFlight } from "../realtime/schedule";
import { TypingSender, TypingTracker, type TypingMap } from "../realtime/typing";
import type { KvStore } from "../store/kv";

export interface ClientState {
  readonly me: Me;
  readonly connection: ConnectionState;
  readonly presence: PresenceMap;
  readonly typing: TypingMap;
  /** The chats of the last catch-up, as the service sent them. */
  readonly chats: readonly ChatRecord[];
}

/** An older local store of an account merged into this one. */
export interface OlderStore {
  userId: string;
  store: KvStore;
  key: Uint8Array | null;
}

/** Work of other subsystems that the client runs at fixed points of its life. */
export interface ClientHooks {
  /** Creates or loads the device keys and registers the device. */
  setUp?(client: ChatClient): Promise<void>;
  /** Whether this device can take part in encryption now; catch-up stops when not. */
  ready?(): Promise<boolean>;
  revalidateDevices?(): void;
  forgetDeviceLists?(): void;
  processToDevice?(): Promise<void>;
  refetchSpaces?(): Promise<void>;
  refreshPreviews?(chats: readonly ChatRecord[]): Promise<void>;
  resyncLoadedChats?(): Promise<void>;
  runDueWorkflows?(): Promise<void>;
  reloadCalls?(): Promise<void>;
  flushOutbox?(): void;
  resumeUploads?(): void;
  /** Typing in a chat: get its encryption session ready before the message is sent. */
  prepareSending?(chatId: string): void;
  /** Forced key requests after someone came online. */
  requestMissingKeys?(): void;
  /** This user's other device came online: ask for the backup key, offer ours a little later. */
  ownDeviceOnline?(): void;
  afterOwnMerge?(): Promise<void>;
  /** Whether this device's message keys are safe elsewhere (the key backup). */
  keysSafe?(timeoutMs: number): Promise<{ safe: boolean; viaSupport: boolean }>;
  /** Whether the outbox still holds unsent messages. */
  hasUnsent?(): Promise<boolean>;
  /** Sends shared text (when not empty) and then each file to a chat. */
  sendShared?(chatId: string, text: string, files: File[]): Promise<void>;
  /** Handlers of notices owned by other subsystems. */
  events?: EventHandlers;
}

export interface ChatClientDeps {
  api: ApiClient;
  store: KvStore;
  deviceName: string;
  device: DeviceWord;
  options: ClientOptions;
  olderStores?: () => Promise<OlderStore[]>;
  operatorKeyFingerprint?: string | null;
  /** The loaded encryption module, for the subsystems that use it. */
  crypto?: unknown;
  hooks?: ClientHooks;
  createSocket?: SocketFactory;
  random?: () => number;
}

type Listener = () => void;

export class ChatClient {
  readonly api: ApiClient;
  readonly store: KvStore;
  readonly hooks: ClientHooks;
  private state: ClientState;
  private connection: RealtimeConnection | null = null;
  private typingTracker: TypingTracker | null = null;
  private typingSender: TypingSender | null = null;
  private readonly listeners = new Set<Listener>();
  private readonly meListeners = new Set<(me: Me) => void>();
  private readonly mergeListeners = new Set<(userId: string) => void>();
  private stopped = false;
  private awayMark = false;

  constructor(readonly deps: ChatClientDeps, me: Me) {
    this.api = deps.api;
    this.store = deps.store;
    this.hooks = deps.hooks ?? {};
    this.state = { me, connection: "starting", presence: new Map(), typing: new Map(), chats: [] };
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

  setMe(me: Me): void {
    if (this.stopped) return;
    this.update({ me });
    for (const l of [...this.meListeners]) l(me);
  }

  // ---- Life cycle ----

  async start(): Promise<void> {
    await this.hooks.setUp?.(this);
    if (this.stopped) return;
    const selfId = this.state.me.id;
    this.typingTracker = new TypingTracker(selfId, (typing) => this.update({ typing }));
    const connection = new RealtimeConnection({
      url: this.deps.options.socketUrl || undefined,
      token: this.deps.options.socketToken?.() ?? null,
      away: () => this.awayMark,
      onState: (state) => this.update({ connection: state }),
      onConnect: () => this.onConnect(),
      onEvent: (event, payload) => dispatchEvent(this.handlers(), event, payload),
      createSocket: this.deps.createSocket,
      random: this.deps.random,
    });
    this.connection = connection;
    this.typingSender = new TypingSender((chatId, active) => connection.send("typing", { chat_id: chatId, active }));
    connection.start();
    void this.catchUp().catch(() => undefined);
    this.hooks.flushOutbox?.();
    this.hooks.resumeUploads?.();
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.connection?.stop();
    this.connection = null;
    this.typingTracker?.clear();
  }

  get isStopped(): boolean {
    return this.stopped;
  }

  private onConnect(): void {
    this.hooks.revalidateDevices?.();
    void this.catchUp()
      .then(() => this.hooks.runDueWorkflows?.())
      .catch(() => undefined);
    void this.hooks.reloadCalls?.()?.catch(() => undefined);
    this.hooks.flushOutbox?.();
  }

  // ---- Catch-up ----

  /** Brings the client up to date after a start or a reconnect; one run at a time. */
  readonly catchUp = singleFlight(async () => {
    if (this.hooks.ready && !(await this.hooks.ready())) return;
    if (this.stopped) return;
    void this.hooks.refetchSpaces?.()?.catch(() => undefined);
    const [chats] = await Promise.all([
      this.api.chats<ChatRecord>(),
      this.hooks.processToDevice?.()?.catch(() => undefined),
    ]);
    if (this.stopped || !Array.isArray(chats)) return;
    this.update({ chats });
    await Promise.all([
      this.hooks.refreshPreviews?.(chats)?.catch(() => undefined),
      this.refreshPresence(chats),
      this.hooks.resyncLoadedChats?.()?.catch(() => undefined),
    ]);
  });

  private async refreshPresence(chats: readonly ChatRecord[]): Promise<void> {
    const ids = directChatPeers(chats, this.state.me.id);
    if (!ids.length) return;
    try {
      const answer = await this.api.presence(ids);
      if (!this.stopped) this.update({ presence: withPresenceAnswer(this.state.presence, answer) });
    } catch {
      // Presence is a nicety: a failed request leaves what was known.
    }
  }

  // ---- Outgoing notices ----

  /** The user typed in a chat. */
  typed(chatId: string): void {
    this.typingSender?.typed(chatId);
    this.hooks.prepareSending?.(chatId);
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

  private handlers(): EventHandlers {
    return {
      ...this.hooks.events,
      presence: (p) => {
        this.update({ presence: withPresence(this.state.presence, p.user_id, p.online, p.last_seen) });
        if (p.online === true) {
          this.hooks.requestMissingKeys?.();
          if (p.user_id === this.state.me.id) this.hooks.ownDeviceOnline?.();
        }
      },
      typing: (p) => this.typingTracker?.notice(p.chat_id, p.user_id, p.active === true),
      "me.updated": async () => {
        const me = await this.api.me();
        this.setMe(me);
      },
      "user.updated": async (p) => {
        if (!this.state.chats.some((c) => c.members?.some((m) => m?.user?.id === p.user_id))) return;
        const user = await this.api.user(p.user_id);
        if (this.stopped) return;
        this.update({ chats: replaceMember(this.state.chats, p.user_id, user) });
      },
      "account.merged": async (p) => {
        this.hooks.forgetDeviceLists?.();
        if (p.user_id !== this.state.me.id) {
          for (const l of [...this.mergeListeners]) l(p.user_id);
          return;
        }
        this.setMe(await this.api.me());
        const chats = await this.api.chats<ChatRecord>();
        if (!this.stopped && Array.isArray(chats)) this.update({ chats });
        await this.hooks.afterOwnMerge?.();
        for (const l of [...this.mergeListeners]) l(p.user_id);
      },
    };
  }

  // ---- What the platform reads when attached ----

  /** The badge's total: unread chats that are not muted or archived, channels included. */
  unreadTotal(now: number = Date.now()): number {
    return unreadTotal(this.state.chats, { channels: true, now });
  }
}

function replaceMember(chats: readonly ChatRecord[], userId: string, user: User): ChatRecord[] {
  return chats.map((chat) =>
    chat.members?.some((m) => m?.user?.id === userId)
      ? { ...chat, members: chat.members.map((m) => (m?.user?.id === userId ? { ...m, user: { ...m.user, ...user } } : m)) }
      : chat,
  );
}

function muted(chat: ChatRecord, now: number): boolean {
  if (typeof chat.muted_until !== "string") return false;
  const until = new Date(chat.muted_until).getTime();
  return Number.isFinite(until) && until > now;
}

/**
 * The unread total: each chat that is not muted and not archived counts its unread messages,
 * or 1 when it has none but is marked unread. The window title leaves channels out.
 */
export function unreadTotal(chats: readonly ChatRecord[], options: { channels: boolean; now?: number }): number {
  const now = options.now ?? Date.now();
  let total = 0;
  for (const chat of chats) {
    if (chat.archived === true || muted(chat, now)) continue;
    if (!options.channels && chat.kind === "channel") continue;
    const unread = typeof chat.unread === "number" && chat.unread > 0 ? chat.unread : 0;
    total += unread > 0 ? unread : chat.marked_unread === true ? 1 : 0;
  }
  return total;
}
