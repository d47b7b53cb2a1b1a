// Previews: the line under each chat in the list, made from the chat's last message (decrypted
// here like any other), kept sealed for the next start.
import type { ChatRecord } from "../../api/types";
import { describeSystem, previewOf } from "../texts";
import type { TimelineMessage, WireMessage } from "../types";
import type { MessagingContext } from "./context";
import { albumOf, albumText } from "./relations";

const STORE_KEY = "previews";

export class Previews {
  constructor(private readonly ctx: MessagingContext) {}

  /** Shows the stored previews before the first network answer; fresher ones win. */
  async loadCached(): Promise<void> {
    const stored = await this.ctx.store.get<Record<string, string>>(STORE_KEY).catch(() => undefined);
    if (!stored || typeof stored !== "object") return;
    const map = new Map(this.ctx.state.previews);
    for (const [k, v] of Object.entries(stored)) if (typeof v === "string" && !map.has(k)) map.set(k, v);
    this.ctx.update({ previews: map });
  }

  async updateAll(chats: readonly ChatRecord[]): Promise<void> {
    await Promise.all(chats.map((c) => this.update(c).catch(() => undefined)));
  }

  async update(chat: ChatRecord): Promise<void> {
    const last = chat.last_message as WireMessage | null | undefined;
    if (!last) return;
    let text: string;
    let type: string | null;
    if (last.kind === "system") {
      text = describeSystem(last.system, chat, this.ctx.me) ?? "";
      type = "system";
    } else {
      const m = await this.ctx.parts.timeline.decode(last);
      // A preview shown before keeps its text while the key for the newest message is missing.
      if (m.problem === "missing_key" && this.ctx.state.previews.has(chat.id)) return;
      text = this.albumPreview(chat.id, m) ?? previewOf(m.content, m.problem ?? null, m.senderId, this.ctx.me);
      type = m.content?.type ?? null;
    }
    const previews = new Map(this.ctx.state.previews);
    previews.set(chat.id, text);
    const lastLines = new Map(this.ctx.state.lastLines);
    lastLines.set(chat.id, { seq: last.seq, type });
    this.ctx.update({ previews, lastLines });
    this.persist();
  }

  forget(chatId: string): void {
    if (!this.ctx.state.previews.has(chatId)) return;
    const previews = new Map(this.ctx.state.previews);
    previews.delete(chatId);
    this.ctx.update({ previews });
    this.persist();
  }

  /**
   * A photo or video of an album is described as the album: its kinds come from the loaded
   * messages of that album by the same sender, one per index, plus this one. While some are
   * not known, the text counts photos and videos together.
   */
  private albumPreview(chatId: string, m: TimelineMessage): string | null {
    const album = albumOf(m);
    if (!album) return null;
    const kinds = new Map<number, string>();
    for (const other of this.ctx.list(chatId)) {
      const a = albumOf(other);
      if (a && a.id === album.id && other.senderId === m.senderId && other.id !== m.id) kinds.set(a.index, a.kind);
    }
    kinds.set(album.index, album.kind);
    return albumText(album.count, [...kinds.values()]);
  }

  private persist(): void {
    void this.ctx.store.set(STORE_KEY, Object.fromEntries(this.ctx.state.previews)).catch(() => undefined);
  }
}
