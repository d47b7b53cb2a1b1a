// Reminders: one message brought back to the user at a chosen time. The unfinished list is kept
// (the Later screen and the navigation badge read it), and a timer on this device raises a
// notice at each reminder's time, since the desktop gets no pushes: a reminder that only showed
// as a badge would pass unnoticed.
import type { Reminder, WireReminder } from "../types";
import { instant, type LaterContext } from "./context";

/** A timer longer than this is re-armed, since timers cannot wait for weeks. */
const LONGEST_TIMER_MS = 24 * 3600_000;

export class Reminders {
  private timer: unknown = null;
  /** Reminders this run has already told the user about, by id and time. */
  private readonly told = new Set<string>();
  /** Reminders this device saw waiting: at their time they notify even if the service got there first. */
  private readonly waited = new Set<string>();
  private readonly dueListeners = new Set<(reminder: Reminder) => void>();

  constructor(private readonly ctx: LaterContext) {}

  stop(): void {
    if (this.timer !== null) this.ctx.clearTimer(this.timer);
    this.timer = null;
  }

  /** Listeners hear of each reminder when its time comes (once per reminder and time). */
  onDue(listener: (reminder: Reminder) => void): () => void {
    this.dueListeners.add(listener);
    return () => this.dueListeners.delete(listener);
  }

  private async itemOf(w: WireReminder): Promise<Reminder> {
    const message = w.message ? await this.ctx.messageOf(w.message).catch(() => null) : null;
    return { id: w.id, chatId: w.chat_id, message, remindAt: instant(w.remind_at), notified: w.notified === true, done: w.done === true };
  }

  /** Loads the unfinished reminders into the state, or with `done` the finished ones for the caller only. */
  async load(done = false): Promise<readonly Reminder[]> {
    const wire = await this.ctx.transport.reminders(done);
    const items = await Promise.all((Array.isArray(wire) ? wire : []).map((w) => this.itemOf(w)));
    items.sort((a, b) => a.remindAt - b.remindAt);
    if (done) return items;
    this.ctx.update({ reminders: items });
    this.arm();
    return items;
  }

  async remind(chatId: string, messageId: string, at: number): Promise<void> {
    await this.ctx.transport.remind(chatId, messageId, new Date(at).toISOString());
    await this.load();
  }

  async complete(id: string, done = true): Promise<void> {
    await this.ctx.transport.updateReminder(id, { done });
    await this.load();
  }

  async snooze(id: string, at: number): Promise<void> {
    await this.ctx.transport.updateReminder(id, { remind_at: new Date(at).toISOString() });
    await this.load();
  }

  async remove(id: string): Promise<void> {
    await this.ctx.transport.deleteReminder(id);
    await this.load();
  }

  onUpdated(): Promise<unknown> | void {
    if (this.ctx.state.reminders) return this.load();
  }

  /** Reminders whose time has passed. */
  due(now = this.ctx.now()): Reminder[] {
    return (this.ctx.state.reminders ?? []).filter((r) => !r.done && r.remindAt <= now);
  }

  /**
   * Tells about every reminder that is due and was not told yet, then sleeps until the next one.
   * One the service marked notified before this device ever saw it waiting (the device was off)
   * shows as due without a notice.
   */
  private arm(): void {
    if (this.timer !== null) this.ctx.clearTimer(this.timer);
    this.timer = null;
    if (this.ctx.stopped) return;
    const now = this.ctx.now();
    let next = Infinity;
    for (const r of this.ctx.state.reminders ?? []) {
      if (r.done) continue;
      const key = `${r.id}@${r.remindAt}`;
      if (r.remindAt > now) {
        next = Math.min(next, r.remindAt);
        this.told.delete(key);
        continue;
      }
      if (this.told.has(key)) continue;
      this.told.add(key);
      if (r.notified && !this.waited.has(key)) continue;
      for (const l of [...this.dueListeners]) l(r);
    }
    for (const r of this.ctx.state.reminders ?? []) if (r.remindAt > now) this.waited.add(`${r.id}@${r.remindAt}`);
    if (next === Infinity) return;
    this.timer = this.ctx.setTimer(() => this.arm(), Math.min(LONGEST_TIMER_MS, next - now + 50));
  }
}
