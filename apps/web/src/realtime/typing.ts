// Who is typing: the notices this client sends (throttled per chat) and the lists it keeps of
// others typing (each entry expiring on its own unless renewed).

export const TYPING_THROTTLE_MS = 3_000;
export const TYPING_EXPIRY_MS = 6_000;

export class TypingSender {
  private readonly lastSent = new Map<string, number>();

  constructor(
    private readonly send: (chatId: string, active: boolean) => void,
    private readonly now: () => number = Date.now,
  ) {}

  /** The user typed in a chat: tell the others, at most once per 3 s per chat. */
  typed(chatId: string): void {
    const now = this.now();
    const last = this.lastSent.get(chatId);
    if (last !== undefined && now - last < TYPING_THROTTLE_MS) return;
    this.lastSent.set(chatId, now);
    this.send(chatId, true);
  }

  /** The composer emptied or the message went: say so at once, and let the next key send again. */
  stopped(chatId: string): void {
    this.lastSent.delete(chatId);
    this.send(chatId, false);
  }
}

export type TypingMap = ReadonlyMap<string, readonly string[]>;

export class TypingTracker {
  private map: TypingMap = new Map();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(
    private readonly selfId: string,
    private readonly onChange: (map: TypingMap) => void,
  ) {}

  get current(): TypingMap {
    return this.map;
  }

  /** Applies a `typing` notice. The map is replaced, never changed in place. */
  notice(chatId: string, userId: string, active: boolean): void {
    if (userId === this.selfId) return;
    const timerKey = chatId + "\n" + userId;
    const timer = this.timers.get(timerKey);
    if (timer) clearTimeout(timer);
    this.timers.delete(timerKey);
    if (active) {
      this.timers.set(
        timerKey,
        setTimeout(() => {
          this.timers.delete(timerKey);
          this.remove(chatId, userId);
        }, TYPING_EXPIRY_MS),
      );
      const users = this.map.get(chatId) ?? [];
      if (!users.includes(userId)) this.replace(chatId, [...users, userId]);
    } else {
      this.remove(chatId, userId);
    }
  }

  private remove(chatId: string, userId: string): void {
    const users = this.map.get(chatId);
    if (!users?.includes(userId)) return;
    this.replace(chatId, users.filter((u) => u !== userId));
  }

  private replace(chatId: string, users: string[]): void {
    const next = new Map(this.map);
    if (users.length) next.set(chatId, users);
    else next.delete(chatId);
    this.map = next;
    this.onChange(next);
  }

  clear(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    this.map = new Map();
  }
}
