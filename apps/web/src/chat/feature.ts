// The messaging feature: joins the messaging engine to the signed-in client's lifecycle. The
// engine writes the client's chat list; its notices, catch-up and flushes come from here.
import type { EventHandlers } from "../realtime/dispatcher";
import type { ChatClient } from "../session/chatClient";
import type { Feature, Leaving } from "../session/feature";
import { Messaging } from "./engine/messaging";
import type { MessageCrypto, WireMessage } from "./types";

export const MESSAGING = "messaging";

/** What messaging needs of the encryption feature: its envelopes and word of late keys. */
export interface MessageKeys {
  readonly messageCrypto: MessageCrypto;
  onKeysArrived(listener: (chatIds: string[]) => void): () => void;
}

export class MessagingFeature implements Feature {
  readonly name = MESSAGING;
  readonly messaging: Messaging;
  private readonly stops: (() => void)[] = [];

  constructor(client: ChatClient, keys: MessageKeys) {
    const messaging = new Messaging({
      api: client.api,
      store: client.store,
      me: client.me.id,
      crypto: keys.messageCrypto,
      chats: client.chats,
      online: () => client.getSnapshot().connection === "online",
    });
    this.messaging = messaging;
    // Typing in a chat gets its group session ready before the message is sent.
    this.stops.push(client.onTyped((chatId) => void messaging.prepareToSend(chatId)));
    // Keys that arrived late open the messages that waited for them.
    this.stops.push(keys.onKeysArrived((chatIds) => chatIds.forEach((id) => void messaging.retryUndecrypted(id).catch(() => undefined))));
    // The browser says the network is back: queued messages go at once instead of at the next retry.
    const online = () => this.flush();
    globalThis.addEventListener?.("online", online);
    this.stops.push(() => globalThis.removeEventListener?.("online", online));
  }

  private flush(): void {
    void this.messaging.retryNow().catch(() => undefined);
  }

  async start(): Promise<void> {
    await this.messaging.loadCached().catch(() => undefined);
    this.flush();
  }

  connected(): void {
    this.flush();
  }

  catchUp(): Promise<void> {
    return this.messaging.refreshChats();
  }

  readonly events: EventHandlers = {
    "message.new": (p) => this.messaging.receive(p as unknown as WireMessage),
    "messages.hidden": (p) => this.messaging.dropHidden(p.chat_id, p.message_ids),
    "thread.updated": (p) => this.messaging.onThreadUpdated(p),
    receipt: (p) => this.messaging.onReceipt(p),
    "chat.updated": (p) => this.messaging.refreshChat(p.chat_id),
  };

  async leaving(): Promise<Leaving> {
    return { unsent: await this.messaging.hasUnsent() };
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.messaging.stop();
  }
}

/** The messaging engine of a client, or null when it has none (not signed in yet). */
export function messagingOf(client: ChatClient | null | undefined): Messaging | null {
  return client?.feature<MessagingFeature>(MESSAGING)?.messaging ?? null;
}
