// Pins and stars. A chat's pins load when it is opened and reload on `pins.updated`; a chat's
// starred ids load when its messages are first shown and follow `stars.updated`. Both keep their
// lists per chat, and only for chats that were loaded.
import type { Pin, StarredEntry, WirePin } from "../types";
import type { PinDuration } from "../times";
import { instant, type LaterContext } from "./context";

export class Marks {
  constructor(private readonly ctx: LaterContext) {}

  // ---- Pins ----

  private async pinsOf(wire: readonly WirePin[]): Promise<Pin[]> {
    const pins = await Promise.all(
      (Array.isArray(wire) ? wire : []).map(async (p) => {
        const message = await this.ctx.messageOf(p.message).catch(() => null);
        return message ? { message, pinnedBy: p.pinned_by, pinnedAt: instant(p.pinned_at) } : null;
      }),
    );
    return pins.filter((p): p is Pin => p !== null);
  }

  private setPins(chatId: string, pins: Pin[]): void {
    const map = new Map(this.ctx.state.pins);
    map.set(chatId, pins);
    this.ctx.update({ pins: map });
  }

  async loadPins(chatId: string): Promise<void> {
    this.setPins(chatId, await this.pinsOf(await this.ctx.transport.pins(chatId)));
  }

  async pin(chatId: string, messageId: string, duration: PinDuration): Promise<void> {
    this.setPins(chatId, await this.pinsOf(await this.ctx.transport.pin(chatId, messageId, duration)));
  }

  async unpin(chatId: string, messageId: string): Promise<void> {
    this.setPins(chatId, await this.pinsOf(await this.ctx.transport.unpin(chatId, messageId)));
  }

  onPinsUpdated(chatId: string): Promise<void> | void {
    if (this.ctx.state.pins.has(chatId)) return this.loadPins(chatId);
  }

  // ---- Stars ----

  private setStars(chatId: string, ids: readonly string[]): void {
    const map = new Map(this.ctx.state.stars);
    map.set(chatId, ids);
    this.ctx.update({ stars: map });
  }

  async loadStars(chatId: string): Promise<void> {
    const ids = await this.ctx.transport.stars(chatId);
    this.setStars(chatId, Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string") : []);
  }

  /** Puts a star first in the chat's list, or takes one out, when that list is loaded. */
  private applyStar(chatId: string, messageId: string, on: boolean): void {
    const ids = this.ctx.state.stars.get(chatId);
    if (!ids) return;
    const rest = ids.filter((id) => id !== messageId);
    this.setStars(chatId, on ? [messageId, ...rest] : rest);
  }

  /**
   * Stars or unstars messages (only stored ones: an unsent echo has nothing to star). Each is
   * applied at once and sent; a failure puts the ones that failed back and raises the first error.
   */
  async starMessages(chatId: string, messages: readonly { id: string; seq: number }[], on: boolean): Promise<number> {
    const ids = [...new Set(messages.filter((m) => m.seq > 0).map((m) => m.id))];
    for (const id of ids) this.applyStar(chatId, id, on);
    const results = await Promise.allSettled(ids.map((id) => this.ctx.transport.star(chatId, id, on)));
    const failed = results.map((r, i) => (r.status === "rejected" ? ids[i]! : null)).filter((id): id is string => id !== null);
    for (const id of failed) this.applyStar(chatId, id, !on);
    const first = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
    if (first) throw first.reason;
    return ids.length;
  }

  onStarsUpdated(p: { chat_id: string; message_id: string; starred: boolean }): void {
    this.applyStar(p.chat_id, p.message_id, p.starred === true);
  }

  /** Messages deleted for the user leave their chat's starred list. */
  dropHidden(chatId: string, ids: readonly string[]): void {
    const list = this.ctx.state.stars.get(chatId);
    if (list && ids.some((id) => list.includes(id))) this.setStars(chatId, list.filter((id) => !ids.includes(id)));
  }

  /** A page of all starred messages, newest first. */
  async starred(before?: string): Promise<{ items: StarredEntry[]; next: string | null }> {
    const page = await this.ctx.transport.starred(before);
    const items = await Promise.all(
      (Array.isArray(page?.items) ? page.items : []).map(async (e) => ({ chatId: e.chat_id, starredAt: instant(e.starred_at), message: await this.ctx.messageOf(e.message) })),
    );
    return { items, next: typeof page?.next === "string" && page.next ? page.next : null };
  }
}
