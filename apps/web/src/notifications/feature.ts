// Notifications for new messages. While the platform is attached, every change of the chat list
// is compared with the last one; chats with a new message from someone else, not muted, archived
// or waiting for a mention, and not held by quiet hours, are collected for 400 ms and then each
// raises one notice, which the desktop shows while its window is hidden or unfocused. The page's
// own notices (banners, browser notifications) come from `inPage`. The message text is shown only
// when the user turned "Show message text" on; otherwise a notice says who wrote, not what.
import type { ChatRecord, QuietHours } from "../api/types";
import type { ChatList } from "../chat/chatList";
import { chatTitle } from "../chat/texts";
import type { ChatClient } from "../session/chatClient";
import type { Feature, IncomingNotice } from "../session/feature";
import { newMessageChats, type SeenLast } from "./incoming";
import { InPageNotices, type InPageNotice } from "./inPage";
import { incomingLast, noticeBody, type SpaceSettingOf } from "./rules";

export const NOTIFICATIONS = "notifications";
export const COLLECT_MS = 400;

export interface NotificationsDeps {
  me: string;
  chats: ChatList;
  /** The preview text of a chat, when one is known. */
  preview(chatId: string): string | undefined;
  /** Whether notifications may include the message's text. */
  showText(): boolean;
  /** Whether a chat's notices go without sound (sounds off, or the chat's tone is "None"). */
  silent?: (chat: ChatRecord) => boolean;
  /** The user's quiet hours (from their own record), or null. */
  quietHours?: () => QuietHours | null;
  /** The setting of the space a channel follows, when the spaces are known. */
  spaceOf?: SpaceSettingOf;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class NotificationsFeature implements Feature {
  readonly name = NOTIFICATIONS;
  private readonly listeners = new Set<(notice: IncomingNotice) => void>();
  private seen: SeenLast | null = null;
  private listWasFresh = false;
  private pending = new Set<string>();
  private timer: unknown = null;
  private stopWatching: (() => void) | null = null;
  private stopped = false;

  /** The page's own notices: banners, and browser notifications in a browser. */
  readonly inPage: InPageNotices;

  constructor(private readonly deps: NotificationsDeps) {
    this.inPage = new InPageNotices({
      me: deps.me,
      chats: deps.chats,
      preview: deps.preview,
      showText: deps.showText,
      quietHours: () => this.quietHours(),
      spaceOf: (chat) => this.deps.spaceOf?.(chat),
      now: () => this.now(),
      setTimer: deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms)),
      clearTimer: deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>)),
    });
  }

  onInPage(listener: (notice: InPageNotice) => void): () => void {
    return this.inPage.listen(listener);
  }

  /**
   * Raises a notice another feature decided on (a reminder that is due): a system notification
   * through the desktop's path, and the page's own notice. The message text is in `full` and is
   * used only while "Show message text" is on; otherwise `body` says what it is without it.
   */
  raise(notice: { title: string; body: string; full?: string; chatId?: string }): void {
    if (this.stopped) return;
    const body = this.deps.showText() && notice.full ? notice.full : notice.body;
    const out: IncomingNotice = { title: notice.title, body, ...(notice.chatId ? { chatId: notice.chatId } : {}) };
    for (const l of [...this.listeners]) l(out);
    this.inPage.raise({ chatId: notice.chatId ?? "", title: out.title, body: out.body, kind: "reminder" });
  }

  private quietHours(): QuietHours | null {
    return this.deps.quietHours?.() ?? null;
  }

  onIncoming(listener: (notice: IncomingNotice) => void): () => void {
    this.listeners.add(listener);
    if (!this.stopWatching) {
      // The first pass only records what is there: what was already in the list is not news.
      this.seen = newMessageChats(null, this.deps.chats.all(), this.deps.me, this.now()).seen;
      this.listWasFresh = this.deps.chats.getSnapshot().fresh;
      this.stopWatching = this.deps.chats.subscribe(() => this.changed());
    }
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) {
        this.stopWatching?.();
        this.stopWatching = null;
      }
    };
  }

  stop(): void {
    this.stopped = true;
    this.inPage.stop();
    this.stopWatching?.();
    this.stopWatching = null;
    this.listeners.clear();
  }

  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }

  private changed(): void {
    // Until the service's list has arrived once, a pass only records: on a device with no stored
    // list every chat would otherwise look new and raise a notice at once.
    const fresh = this.deps.chats.getSnapshot().fresh;
    const { seen, candidates } = newMessageChats(this.listWasFresh ? this.seen : null, this.deps.chats.all(), this.deps.me, this.now(), this.quietHours(), this.deps.spaceOf);
    this.listWasFresh = fresh;
    this.seen = seen;
    if (!candidates.length) return;
    for (const id of candidates) this.pending.add(id);
    if (this.timer !== null) return;
    this.timer = (this.deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms)))(() => this.flush(), COLLECT_MS);
  }

  private flush(): void {
    this.timer = null;
    const ids = [...this.pending];
    this.pending.clear();
    if (this.stopped) return;
    for (const id of ids) {
      const chat = this.deps.chats.get(id);
      const last = chat && incomingLast(chat, this.deps.me);
      if (!chat || !last) continue;
      const body = noticeBody(chat, last.senderId, this.deps.me, this.deps.preview(id), this.deps.showText());
      const notice: IncomingNotice = { title: chatTitle(chat, this.deps.me), body, chatId: id, ...(this.deps.silent?.(chat) ? { silent: true } : {}) };
      for (const l of [...this.listeners]) l(notice);
    }
  }
}

/** The notifications feature of a client, or null. */
export function notificationsOf(client: ChatClient | null | undefined): NotificationsFeature | null {
  return client?.feature<NotificationsFeature>(NOTIFICATIONS) ?? null;
}
