// The attachments feature: joins the attachment engine to the signed-in client's lifecycle. The
// upload queue resumes at start, retries what the network cut off when the socket comes back,
// and hands each finished upload to the messaging outbox.
import type { MessagingFeature } from "../chat/feature";
import type { ChatClient } from "../session/chatClient";
import type { Feature, Leaving } from "../session/feature";
import { MediaEngine } from "./engine/media";

export const MEDIA = "media";

export class MediaFeature implements Feature {
  readonly name = MEDIA;
  readonly media: MediaEngine;

  constructor(client: ChatClient, messaging: MessagingFeature) {
    this.media = new MediaEngine({
      api: client.api,
      store: client.store,
      options: client.deps.options,
      pickleKey: client.deps.pickleKey,
      online: () => client.getSnapshot().connection === "online",
      networkUp: () => (globalThis as { navigator?: { onLine?: boolean } }).navigator?.onLine !== false,
      async deliver(item, content) {
        await messaging.messaging.send(item.chatId, content as never, {
          clientId: item.id,
          ...(item.threadRoot ? { threadRoot: item.threadRoot } : {}),
          ...(item.mentions?.length ? { mentions: item.mentions } : {}),
          attachments: [item.ref!.key],
        });
      },
    });
  }

  async start(): Promise<void> {
    // A broken upload store must not keep the user from their chats; the queue stays empty.
    await this.media.start().catch(() => undefined);
  }

  connected(): void {
    void this.media.queue.retryUncoded().catch(() => undefined);
    this.media.queue.wake();
  }

  async leaving(): Promise<Leaving> {
    return { unsent: this.media.queue.hasUnsent() };
  }

  stop(): void {
    this.media.stop();
  }
}

/** The attachment engine of a client, or null when it has none. */
export function mediaOf(client: ChatClient | null | undefined): MediaEngine | null {
  return client?.feature<MediaFeature>(MEDIA)?.media ?? null;
}
