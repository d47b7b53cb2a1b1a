// Joins the messaging engine and the encryption engine to the signed-in client: the client's
// life-cycle hooks (start, catch-up, connect) and realtime notices drive them, and screens find
// the engine of a client here.
import type { ChatRecord } from "../api/types";
import { apiTransport, CryptoManager } from "../crypto/engine";
import { pickleKeySource } from "../crypto/engine/pickleKey";
import type { ChatClient } from "../session/chatClient";
import { validateContent } from "./content";
import { Messaging } from "./engine";
import type { MessageCrypto, WireMessage } from "./types";

const engines = new WeakMap<ChatClient, Messaging>();

/** The messaging engine of a client, once wired. */
export function messagingOf(client: ChatClient | null | undefined): Messaging | null {
  return client ? (engines.get(client) ?? null) : null;
}

/**
 * Wires a client that was just created and not yet started. The encryption keys are kept in the
 * client's own store; the pickle key comes from the host's secret store on the desktop and from
 * the user's database in a browser, exactly as the session seals local values with it.
 */
export function wireMessaging(client: ChatClient): Messaging {
  const me = client.me.id;
  const manager = new CryptoManager({
    userId: me,
    store: client.store,
    transport: apiTransport(client.api),
    pickleKey: client.deps.options.pickleKey ?? pickleKeySource(me, null, client.store),
    validateContent,
  });
  let online = false;
  const messaging = new Messaging({
    api: client.api,
    store: client.store,
    me,
    crypto: manager as unknown as MessageCrypto,
    online: () => online,
  });
  client.subscribe(() => {
    online = client.getSnapshot().connection === "online";
  });
  engines.set(client, messaging);

  const processToDevice = async () => {
    const chats = await manager.processToDevice();
    for (const id of new Set(chats)) await messaging.retryUndecrypted(id).catch(() => undefined);
  };

  Object.assign(client.hooks, {
    async setUp() {
      await messaging.loadCached().catch(() => undefined);
      await manager.start(client.deps.deviceName, client.deps.device === "desktop" ? "desktop" : "web");
    },
    async ready() {
      return manager.confirmDevice().catch(() => false);
    },
    revalidateDevices: () => manager.onSocketConnect(),
    forgetDeviceLists: () => manager.forgetDevices(),
    processToDevice,
    async refreshPreviews(chats: readonly ChatRecord[]) {
      messaging.showChats(chats);
      await Promise.all(chats.map((c) => messaging.updatePreview(c).catch(() => undefined)));
    },
    resyncLoadedChats: () => messaging.resyncLoaded(),
    flushOutbox: () => void messaging.retryNow().catch(() => undefined),
    prepareSending: (chatId: string) => void messaging.prepareToSend(chatId),
    requestMissingKeys: () => void manager.requestKeys({ force: true }).catch(() => undefined),
    hasUnsent: () => messaging.hasUnsent(),
    async sendShared(chatId: string, text: string) {
      if (text.trim()) await messaging.send(chatId, { type: "text", body: text });
    },
    events: {
      ...client.hooks.events,
      "message.new": (p: WireMessage) => messaging.receive(p),
      "messages.hidden": (p: { chat_id: string; message_ids: string[] }) => messaging.dropHidden(p.chat_id, p.message_ids),
      "thread.updated": (p: { chat_id: string; message_id: string; reply_count: number; last_reply_at: string | null }) => messaging.onThreadUpdated(p),
      receipt: (p: { chat_id: string; user_id: string; read_seq?: number; delivered_seq?: number }) => messaging.onReceipt(p),
      "chat.updated": async (p: { chat_id: string; members?: unknown }) => {
        if (p.members !== undefined) manager.onChatMembersChanged();
        await messaging.refreshChat(p.chat_id);
      },
      to_device: () => processToDevice(),
      "devices.changed": (p: { user_id: string }) => manager.onDevicesChanged(p.user_id),
    },
  });
  // The browser says the network is back: queued messages go at once instead of at the next retry.
  const online_ = () => void messaging.retryNow().catch(() => undefined);
  globalThis.addEventListener?.("online", online_);
  const stop = client.stop.bind(client);
  client.stop = () => {
    globalThis.removeEventListener?.("online", online_);
    stop();
    messaging.stop();
    manager.stop();
  };
  return messaging;
}
