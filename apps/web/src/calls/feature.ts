// Calls as a feature of the signed-in client: the call store fed by the realtime call notices and
// the chat (where each call's key travels as an end-to-end encrypted message).
import type { Messaging } from "../chat/engine/messaging";
import { conversationKey } from "../chat/types";
import type { Content } from "../chat/content";
import type { Feature } from "../session/feature";
import type { ChatClient } from "../session/chatClient";
import { CallStore } from "./engine/callStore";
import { apiCallsTransport } from "./engine/transport";

export const CALLS = "calls";

export class CallsFeature implements Feature {
  readonly name = CALLS;
  readonly store: CallStore;

  constructor(client: ChatClient, messaging: Messaging) {
    this.store = new CallStore({
      transport: apiCallsTransport(client.api),
      me: client.me.id,
      send: (chatId, content) => messaging.send(chatId, content as unknown as Content),
      messages: (chatId) => messaging.list(conversationKey(chatId)),
      sync: async (chatId) => {
        // Opening loads a chat that is not in memory yet (a call ringing in a chat never opened
        // here), then fetches its newest messages.
        await messaging.openChat(chatId);
        await messaging.retryUndecrypted(chatId);
      },
      older: async (chatId) => {
        const before = messaging.list(conversationKey(chatId)).length;
        await messaging.loadOlder(chatId);
        return messaging.list(conversationKey(chatId)).length > before;
      },
    });
  }

  readonly events = {
    "call.ring": (payload: unknown) => this.store.ring(payload),
    "call.updated": (payload: unknown) => this.store.updated(payload),
  };

  async catchUp(): Promise<void> {
    await this.store.loadHistory();
  }

  stop(): void {
    this.store.dispose();
  }
}

export function callsOf(client: ChatClient | null | undefined): CallStore | null {
  return client?.feature<CallsFeature>(CALLS)?.store ?? null;
}
