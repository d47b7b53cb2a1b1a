// The composer feature: drafts per conversation and link cards, joined to the signed-in client's
// lifecycle. Drafts load when first asked for and are flushed when the client stops; the link
// preview setting comes from the user's preferences.
import type { ChatClient } from "../session/chatClient";
import type { Feature } from "../session/feature";
import { Drafts } from "./engine/drafts";
import { LinkPreviews, linkPreviewTransport } from "./engine/linkPreviews";

export const COMPOSER = "composer";

/** The user's "Link previews" switch. */
export interface LinkPreviewSetting {
  get(): boolean;
  set(on: boolean): void;
}

export class ComposerFeature implements Feature {
  readonly name = COMPOSER;
  readonly drafts: Drafts;
  readonly previews: LinkPreviews;
  private readonly stops: (() => void)[] = [];

  constructor(
    client: ChatClient,
    readonly linkPreviewSetting: LinkPreviewSetting,
  ) {
    this.drafts = new Drafts(client.store);
    this.previews = new LinkPreviews(linkPreviewTransport(client.api));
    // Pending drafts are written as soon as the page is hidden, as it may not come back.
    const hide = () => void this.drafts.flush();
    globalThis.addEventListener?.("pagehide", hide);
    this.stops.push(() => globalThis.removeEventListener?.("pagehide", hide));
    // A page that is hidden may be closed without another word, so pending drafts go now too.
    const doc = (globalThis as { document?: { visibilityState?: string; addEventListener?: EventTarget["addEventListener"]; removeEventListener?: EventTarget["removeEventListener"] } }).document;
    const hidden = () => {
      if (doc?.visibilityState === "hidden") hide();
    };
    doc?.addEventListener?.("visibilitychange", hidden);
    this.stops.push(() => doc?.removeEventListener?.("visibilitychange", hidden));
  }

  start(): Promise<void> {
    void this.drafts.load();
    return Promise.resolve();
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    void this.drafts.stop();
  }
}

/** The composer feature of a client, or null when it has none. */
export function composerOf(client: ChatClient | null | undefined): ComposerFeature | null {
  return client?.feature<ComposerFeature>(COMPOSER) ?? null;
}
