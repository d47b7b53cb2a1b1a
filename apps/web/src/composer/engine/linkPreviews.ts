// Link cards for messages being sent. The client asks the service only for the first address of a
// message that is being sent, or when the user asks for a preview, and only with the setting on:
// the address then leaves the device in clear. Answers are cached for 100 addresses, at most one
// request runs per address, and "no card" answers (404, 422) are remembered.
import { ApiError } from "../../api/errors";
import type { ApiClient } from "../../api/client";
import { validateLinkCard } from "../../chat/content";
import { wwwAddresses } from "../markup/address";
import { parse } from "../markup/parse";
import type { Block, Inline } from "../markup/types";

export const PREVIEW_CACHE = 100;

export type Card = Record<string, unknown>;

export interface LinkPreviewTransport {
  fetchCard(url: string): Promise<unknown>;
}

export function linkPreviewTransport(api: ApiClient): LinkPreviewTransport {
  return { fetchCard: (url) => api.request("POST", "/api/link-preview", { url }) };
}

function firstInInline(nodes: readonly Inline[]): string | null {
  for (const n of nodes) {
    if (n.type === "link") {
      if (/^https?:\/\//i.test(n.href)) return n.href;
      continue;
    }
    if (n.type === "text") {
      const www = wwwAddresses(n.text)[0];
      if (www) return www.href;
    } else if (n.type === "bold" || n.type === "italic" || n.type === "strike") {
      const found = firstInInline(n.children);
      if (found) return found;
    }
  }
  return null;
}

function firstInBlocks(blocks: readonly Block[]): string | null {
  for (const b of blocks) {
    if (b.type === "paragraph" || b.type === "quote") {
      const found = firstInInline(b.children);
      if (found) return found;
    } else if (b.type === "list") {
      for (const item of b.items) {
        const found = firstInInline(item.children);
        if (found) return found;
      }
      for (const item of b.items) {
        const found = firstInBlocks(item.lists);
        if (found) return found;
      }
    }
  }
  return null;
}

/** The address a message's card is about: its first web link, or null. */
export function previewAddress(body: string, format: string | undefined): string | null {
  if (!/https?:\/\/|www\./i.test(body)) return null;
  return firstInBlocks(parse(body, { format }));
}

export class LinkPreviews {
  /** Address to card, or null for a remembered "no card"; oldest stored first. */
  private readonly cache = new Map<string, Card | null>();
  private readonly inFlight = new Map<string, Promise<Card | null>>();

  constructor(private readonly transport: LinkPreviewTransport) {}

  /** A card already known for the address: a card, null for none, undefined when not asked yet. */
  known(url: string): Card | null | undefined {
    return this.cache.get(url);
  }

  /** The card for an address, asking the service at most once at a time. */
  card(url: string): Promise<Card | null> {
    if (this.cache.has(url)) return Promise.resolve(this.cache.get(url)!);
    const running = this.inFlight.get(url);
    if (running) return running;
    const p = this.transport
      .fetchCard(url)
      .then((answer) => {
        const card = validateLinkCard({ ...(answer as object), url }, url);
        this.remember(url, card);
        return card;
      })
      .catch((e: unknown) => {
        // "No card" is remembered; a slow or unreachable page may have one later.
        if (e instanceof ApiError && (e.status === 404 || e.status === 422)) this.remember(url, null);
        return null;
      })
      .finally(() => this.inFlight.delete(url));
    this.inFlight.set(url, p);
    return p;
  }

  private remember(url: string, card: Card | null): void {
    this.cache.delete(url);
    this.cache.set(url, card);
    while (this.cache.size > PREVIEW_CACHE) this.cache.delete(this.cache.keys().next().value!);
  }
}

/**
 * The card a message may carry: whole when the envelope still fits with it, else without its
 * picture when it still has words, else none.
 */
export function fitCard(body: string, mentionCount: number, card: Card | null, estimate: (body: string, mentions: number, extra: number) => number, limit: number): Card | null {
  if (!card) return null;
  const size = (c: Card) => new TextEncoder().encode(JSON.stringify({ preview: c })).length;
  if (estimate(body, mentionCount, size(card)) <= limit) return card;
  const { image: _image, image_width: _w, image_height: _h, ...rest } = card;
  if (!rest.title && !rest.description) return null;
  return estimate(body, mentionCount, size(rest)) <= limit ? rest : null;
}
