// In-page notices: for each chat the highest `last_seq` seen is remembered; when it grows and the
// chat's last message is worth telling about, a 400 ms timer starts for that chat, and when it
// fires the notice goes to the page, which decides between a banner, a browser notification and
// nothing (the user may be looking at that chat). A chat seen for the first time is only recorded.
import type { ChatList } from "../chat/chatList";
import type { ChatRecord, QuietHours } from "../api/types";
import { chatTitle } from "../chat/texts";
import { incomingLast, mayNotify, noticeBody, type SpaceSettingOf } from "./rules";

export const IN_PAGE_DELAY_MS = 400;

export interface InPageNotice {
  chatId: string;
  title: string;
  body: string;
  /** A reminder shows wherever the user is; a message not in the list or chat it belongs to. */
  kind?: "message" | "reminder";
}

export interface InPageDeps {
  me: string;
  chats: ChatList;
  preview(chatId: string): string | undefined;
  showText(): boolean;
  quietHours(): QuietHours | null;
  spaceOf?: SpaceSettingOf;
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export class InPageNotices {
  private readonly seen = new Map<string, number>();
  private readonly timers = new Map<string, unknown>();
  private readonly listeners = new Set<(notice: InPageNotice) => void>();
  private stopWatching: (() => void) | null = null;

  constructor(private readonly deps: InPageDeps) {}

  listen(listener: (notice: InPageNotice) => void): () => void {
    this.listeners.add(listener);
    if (!this.stopWatching) {
      this.pass(false);
      this.stopWatching = this.deps.chats.subscribe(() => this.pass(true));
    }
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) this.stop();
    };
  }

  stop(): void {
    this.stopWatching?.();
    this.stopWatching = null;
    for (const handle of this.timers.values()) this.deps.clearTimer(handle);
    this.timers.clear();
  }

  private pass(announce: boolean): void {
    // Until the service's list has arrived once, everything only records.
    const fresh = this.deps.chats.getSnapshot().fresh;
    for (const chat of this.deps.chats.all()) {
      const seq = typeof chat.last_seq === "number" ? chat.last_seq : 0;
      const before = this.seen.get(chat.id);
      if (before === undefined || seq > before) this.seen.set(chat.id, seq);
      if (!announce || !fresh || before === undefined || seq <= before) continue;
      if (!this.qualifies(chat)) continue;
      const pending = this.timers.get(chat.id);
      if (pending !== undefined) this.deps.clearTimer(pending);
      this.timers.set(chat.id, this.deps.setTimer(() => this.fire(chat.id), IN_PAGE_DELAY_MS));
    }
  }

  /** A notice of another feature (a reminder that is due) goes to the page's listeners as it is. */
  raise(notice: InPageNotice): void {
    for (const l of [...this.listeners]) l(notice);
  }

  private qualifies(chat: ChatRecord): boolean {
    return !!incomingLast(chat, this.deps.me) && mayNotify(chat, this.deps.now(), this.deps.quietHours(), this.deps.spaceOf);
  }

  private fire(chatId: string): void {
    this.timers.delete(chatId);
    const chat = this.deps.chats.get(chatId);
    if (!chat) return;
    const last = incomingLast(chat, this.deps.me);
    if (!last) return;
    const notice = {
      chatId,
      title: chatTitle(chat, this.deps.me),
      body: noticeBody(chat, last.senderId, this.deps.me, this.deps.preview(chatId), this.deps.showText()),
    };
    for (const l of [...this.listeners]) l(notice);
  }
}
