// What the parts of the later engine share: the transport, the sealed store, what they need of
// messaging and encryption, the clock, and the engine's observable state. Each list has one part
// that writes it: scheduled messages, reminders, pins and stars.
import type { ChatRecord } from "../../api/types";
import type { Content } from "../../chat/content";
import type { TimelineMessage, WireMessage } from "../../chat/types";
import type { KvStore } from "../../store/kv";
import type { Pin, Reminder, ScheduledItem } from "../types";
import type { LaterTransport } from "./transport";
import { Clock, type Clocks } from "../../session/clock";

export interface LaterState {
  /** Null until first loaded. */
  readonly scheduled: readonly ScheduledItem[] | null;
  /** The unfinished reminders; null until first loaded. */
  readonly reminders: readonly Reminder[] | null;
  readonly pins: ReadonlyMap<string, readonly Pin[]>;
  /** Starred message ids per chat, newest first. */
  readonly stars: ReadonlyMap<string, readonly string[]>;
}

/** What the later features use of messaging. */
export interface LaterMessaging {
  fullChat(id: string): Promise<ChatRecord | null>;
  list(key: string): readonly TimelineMessage[];
  decode(record: WireMessage): Promise<TimelineMessage>;
  syncChat(id: string): Promise<void>;
  syncThread(id: string, root: string): Promise<void>;
}

/** What they use of encryption: an envelope for a chat's members of now. */
export interface LaterCrypto {
  encrypt(chat: { id: string; members: { user: { id: string } }[] }, content: Content): Promise<unknown>;
}

export class LaterContext extends Clock {
  private data: LaterState = { scheduled: null, reminders: null, pins: new Map(), stars: new Map() };
  private readonly listeners = new Set<() => void>();
  stopped = false;

  constructor(
    readonly transport: LaterTransport,
    readonly store: KvStore,
    readonly messaging: LaterMessaging,
    readonly crypto: LaterCrypto,
    clocks: Clocks,
  ) {
    super(clocks);
  }

  get state(): LaterState {
    return this.data;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  update(changes: Partial<LaterState>): void {
    if (this.stopped) return;
    this.data = { ...this.data, ...changes };
    for (const l of [...this.listeners]) l();
  }


  /** The loaded timeline message with this id, else the record decoded. */
  async messageOf(record: WireMessage): Promise<TimelineMessage> {
    const loaded = this.messaging.list(record.chat_id).find((m) => m.id === record.id);
    return loaded ?? this.messaging.decode(record);
  }
}

/** An ISO time's instant, or 0 when it is not one. */
export const instant = (iso: string | null | undefined): number => {
  const t = iso ? Date.parse(iso) : NaN;
  return Number.isFinite(t) ? t : 0;
};
