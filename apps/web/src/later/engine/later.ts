// The later engine's facade: scheduled messages, reminders, pins and stars for the signed-in user.
// Screens call it and read its snapshot; each call goes to the part that owns the list.
import type { ChatRecord } from "../../api/types";
import type { Content } from "../../chat/content";
import type { KvStore } from "../../store/kv";
import type { PinDuration } from "../times";
import type { Reminder, ScheduledItem, StarredEntry } from "../types";
import type { Clocks } from "../../session/clock";
import { LaterContext, type LaterCrypto, type LaterMessaging, type LaterState } from "./context";
import { Marks } from "./marks";
import { Reminders } from "./reminders";
import { Scheduled, type ScheduleOptions } from "./scheduled";
import type { LaterTransport } from "./transport";

export type { LaterState };

export interface LaterDeps extends Clocks {
  transport: LaterTransport;
  store: KvStore;
  messaging: LaterMessaging;
  crypto: LaterCrypto;
}

export class Later {
  private readonly ctx: LaterContext;
  private readonly scheduledPart: Scheduled;
  private readonly remindersPart: Reminders;
  private readonly marks: Marks;

  constructor(deps: LaterDeps) {
    this.ctx = new LaterContext(deps.transport, deps.store, deps.messaging, deps.crypto, deps);
    this.scheduledPart = new Scheduled(this.ctx);
    this.remindersPart = new Reminders(this.ctx);
    this.marks = new Marks(this.ctx);
  }

  getSnapshot = (): LaterState => this.ctx.state;
  subscribe = (listener: () => void): (() => void) => this.ctx.subscribe(listener);

  stop(): void {
    this.ctx.stopped = true;
    this.remindersPart.stop();
  }

  // ---- Scheduled messages ----

  schedule(chatId: string, content: Content, sendAt: number, options: ScheduleOptions = {}): Promise<ScheduledItem> {
    return this.scheduledPart.schedule(chatId, content, sendAt, options);
  }
  loadScheduled(): Promise<readonly ScheduledItem[]> {
    return this.scheduledPart.load();
  }
  scheduledIn(chatId: string): ScheduledItem[] {
    return this.scheduledPart.forChat(chatId);
  }
  reschedule(id: string, sendAt: number): Promise<void> {
    return this.scheduledPart.reschedule(id, sendAt);
  }
  cancelScheduled(id: string): Promise<void> {
    return this.scheduledPart.cancel(id);
  }
  sendScheduledNow(id: string): Promise<void> {
    return this.scheduledPart.sendNow(id);
  }
  onScheduledUpdated(sent: string | null | undefined): Promise<void> {
    return this.scheduledPart.onUpdated(sent);
  }
  membersChanged(chat: ChatRecord): Promise<void> {
    return this.scheduledPart.membersChanged(chat);
  }

  // ---- Reminders ----

  remind(chatId: string, messageId: string, at: number): Promise<void> {
    return this.remindersPart.remind(chatId, messageId, at);
  }
  loadReminders(done = false): Promise<readonly Reminder[]> {
    return this.remindersPart.load(done);
  }
  completeReminder(id: string, done = true): Promise<void> {
    return this.remindersPart.complete(id, done);
  }
  snoozeReminder(id: string, at: number): Promise<void> {
    return this.remindersPart.snooze(id, at);
  }
  deleteReminder(id: string): Promise<void> {
    return this.remindersPart.remove(id);
  }
  dueReminders(now?: number): Reminder[] {
    return this.remindersPart.due(now);
  }
  onReminderDue(listener: (reminder: Reminder) => void): () => void {
    return this.remindersPart.onDue(listener);
  }
  onRemindersUpdated(): Promise<unknown> | void {
    return this.remindersPart.onUpdated();
  }

  // ---- Pins and stars ----

  loadPins(chatId: string): Promise<void> {
    return this.marks.loadPins(chatId);
  }
  pin(chatId: string, messageId: string, duration: PinDuration): Promise<void> {
    return this.marks.pin(chatId, messageId, duration);
  }
  unpin(chatId: string, messageId: string): Promise<void> {
    return this.marks.unpin(chatId, messageId);
  }
  onPinsUpdated(chatId: string): Promise<void> | void {
    return this.marks.onPinsUpdated(chatId);
  }
  loadStars(chatId: string): Promise<void> {
    return this.marks.loadStars(chatId);
  }
  starMessages(chatId: string, messages: readonly { id: string; seq: number }[], on: boolean): Promise<number> {
    return this.marks.starMessages(chatId, messages, on);
  }
  onStarsUpdated(p: { chat_id: string; message_id: string; starred: boolean }): void {
    this.marks.onStarsUpdated(p);
  }
  dropHidden(chatId: string, ids: readonly string[]): void {
    this.marks.dropHidden(chatId, ids);
  }
  starred(before?: string): Promise<{ items: StarredEntry[]; next: string | null }> {
    return this.marks.starred(before);
  }
}
