// The spaces feature: joins the spaces engine to the signed-in client's lifecycle. The cached list
// shows before the network answers; every catch-up fetches it again; `space.updated` refreshes
// it, and when a space was deleted or its notification setting changed, the chats too.
import type { EventHandlers } from "../realtime/dispatcher";
import type { ChatClient } from "../session/chatClient";
import type { Feature } from "../session/feature";
import type { MessageCrypto } from "../chat/types";
import { SpacesEngine, type SpacesMessaging } from "./engine/spaces";
import { apiSpacesTransport, type SpacesTransport } from "./engine/transport";

export const SPACES = "spaces";

export interface SpacesFeatureDeps {
  messaging: SpacesMessaging;
  crypto: Pick<MessageCrypto, "rotate">;
  transport?: SpacesTransport;
}

export class SpacesFeature implements Feature {
  readonly name = SPACES;
  readonly spaces: SpacesEngine;

  constructor(client: ChatClient, deps: SpacesFeatureDeps) {
    this.spaces = new SpacesEngine({
      transport: deps.transport ?? apiSpacesTransport(client.api),
      store: client.store,
      me: client.me.id,
      chats: client.chats,
      messaging: deps.messaging,
      rotate: (chatId) => deps.crypto.rotate?.(chatId) ?? Promise.resolve(),
    });
  }

  async start(): Promise<void> {
    await this.spaces.loadCached().catch(() => undefined);
  }

  catchUp(): Promise<void> {
    return this.spaces.refreshSpaces();
  }

  readonly events: EventHandlers = {
    "space.updated": (p) => this.spaces.onSpaceUpdated(p),
  };

  stop(): void {
    this.spaces.stopped = true;
  }
}

/** The spaces engine of a client, or null when it has none. */
export function spacesOf(client: ChatClient | null | undefined): SpacesEngine | null {
  return client?.feature<SpacesFeature>(SPACES)?.spaces ?? null;
}

