// State shared by the parts of the messaging engine: who the user is, the store, the transport,
// the encryption engine, the chat list, the clock and timers, and the engine's own observable
// state. Each part (chats, outbox, timeline, receipts, previews) is a small class over this
// context, and each piece of state has one part that writes it: the chat list belongs to
// `ChatList`, message lists and their paging flags to the timeline, previews to the previews.
import type { ChatRecord } from "../../api/types";
import type { KvStore } from "../../store/kv";
import type { ChatList } from "../chatList";
import type { MessageCrypto, TimelineMessage } from "../types";
import type { ChatOps } from "./chats";
import type { Outbox } from "./outbox";
import type { Previews } from "./previews";
import type { Receipts } from "./receipts";
import type { Timeline } from "./timeline";
import type { MessagingTransport } from "./transport";
import { Clock, type Clocks } from "../../session/clock";

/** The engine's own observable state; the chat list is published by `ChatList`. */
export interface MessagingData {
  /** Preview text per chat id (written by the previews). */
  readonly previews: ReadonlyMap<string, string>;
  readonly lastLines: ReadonlyMap<string, { seq: number; type: string | null }>;
  /** Message lists per conversation key (written by the timeline). */
  readonly messages: ReadonlyMap<string, readonly TimelineMessage[]>;
  readonly hasOlder: ReadonlyMap<string, boolean>;
  /** Conversation keys whose last fetch failed, with the text to show. */
  readonly errors: ReadonlyMap<string, string>;
}

/** The parts, wired to one another once all exist. */
export interface Parts {
  chats: ChatOps;
  timeline: Timeline;
  outbox: Outbox;
  previews: Previews;
  receipts: Receipts;
}

export class MessagingContext extends Clock {
  private data: MessagingData = { previews: new Map(), lastLines: new Map(), messages: new Map(), hasOlder: new Map(), errors: new Map() };
  private readonly listeners = new Set<() => void>();
  parts!: Parts;
  stopped = false;

  constructor(
    readonly me: string,
    /** The user's sealed store: message lists, the outbox and previews are sealed by their keys. */
    readonly store: KvStore,
    readonly transport: MessagingTransport,
    readonly crypto: MessageCrypto,
    readonly chats: ChatList,
    /** Whether the realtime socket is connected (a message waiting while online turns failed). */
    readonly online: () => boolean,
    clocks: Clocks,
  ) {
    super(clocks);
  }

  get state(): MessagingData {
    return this.data;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  update(changes: Partial<MessagingData>): void {
    this.data = { ...this.data, ...changes };
    for (const l of [...this.listeners]) l();
  }

  chat(id: string): ChatRecord | undefined {
    return this.chats.get(id);
  }

  list(key: string): readonly TimelineMessage[] {
    return this.data.messages.get(key) ?? [];
  }

}

/** Parses an ISO time; null when absent or not a time. */
export function time(iso: string | null | undefined): number | null {
  if (!iso) return null;
  const t = Date.parse(iso);
  return Number.isFinite(t) ? t : null;
}
