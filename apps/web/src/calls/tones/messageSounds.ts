// When a message makes a sound. One observer watches the chat list, the loaded messages and the
// call store, and asks for at most one short sound per change: the chat's message tone for a new
// message elsewhere, a tick for one in the chat on screen, and the "sent" sound when one of the
// user's own messages leaves the outbox. Sounds stay away from calls (and the 5 s after one), from
// muted, archived and mentions-only chats, from messages sent silently (a call's key), from quiet
// hours, and from the moments when a system notification speaks for the app instead. Plain
// TypeScript: the page, the preferences and the audio output are given to it.
import type { ChatRecord, QuietHours } from "../../api/types";
import { isMuted } from "../../chat/texts";
import type { TimelineMessage } from "../../chat/types";
import { mayNotify, type SpaceSettingOf } from "../../notifications/rules";
import { MESSAGE_TONES, messageToneKey, RINGTONES, type ToneKey } from "./table";

/** Two sounds never play closer together than this; the later one is dropped. */
export const MIN_GAP_MS = 1200;
/** Message sounds stay quiet this long after a call ends. */
export const AFTER_CALL_MS = 5000;
/** How long a new message may wait for its content before it sounds anyway. */
export const CONTENT_WAIT_MS = 3000;

/** What the page tells the observer about itself. */
export interface SoundsPage {
  /** The "tovel.sounds" preference. */
  soundsOn(): boolean;
  /** The global message tone id. */
  messageTone(): string | null;
  visible(): boolean;
  focused(): boolean;
  /** Whether system notifications speak for the app while its window is not focused. */
  systemNotices(): boolean;
  /** The path of the screen shown now. */
  path(): string;
}

interface MessagesView {
  readonly chats: ReadonlyMap<string, ChatRecord>;
  readonly chatsFresh: boolean;
  /** The sequence number and content type of each chat's last message once it is decrypted. */
  readonly lastLines: ReadonlyMap<string, { seq: number; type: string | null }>;
  readonly messages: ReadonlyMap<string, readonly TimelineMessage[]>;
}

interface CallsView {
  active: unknown;
  incoming: unknown;
  joining: unknown;
}

export interface MessageSoundsDeps {
  me: string;
  messaging: { getSnapshot(): MessagesView; subscribe(listener: () => void): () => void };
  calls: { getState(): CallsView; subscribe(listener: (state: CallsView) => void): () => void };
  page: SoundsPage;
  play(key: ToneKey): void;
  quietHours?: () => QuietHours | null;
  spaceOf?: SpaceSettingOf;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

/** The message tone id a chat plays: its own when it names a known one, else the global choice. */
export function chatMessageTone(chat: Pick<ChatRecord, "message_tone"> | undefined, global: string | null): string {
  const own = chat?.message_tone;
  if (own && MESSAGE_TONES.some((t) => t.id === own)) return own;
  return global && MESSAGE_TONES.some((t) => t.id === global) ? global : "tovel";
}

/** The ringtone id a chat rings with: its own when it names a known one, else the global choice. */
export function chatRingtone(chat: Pick<ChatRecord, "ringtone"> | undefined, global: string | null): string {
  const own = chat?.ringtone;
  if (own && RINGTONES.some((t) => t.id === own)) return own;
  return global && RINGTONES.some((t) => t.id === global) ? global : "tovel";
}

const NOT_A_CHANNEL = new Set(["join", "share", "members", "manage"]);

/** The chat whose messages are on screen at `path`, or null. */
export function chatOnScreen(path: string): string | null {
  const parts = path.split("/").filter(Boolean);
  if (parts[0] === "chats" && parts.length === 2) return decodeURIComponent(parts[1]!);
  if (parts[0] === "spaces" && parts.length === 3 && !NOT_A_CHANNEL.has(parts[1]!) && !NOT_A_CHANNEL.has(parts[2]!)) return decodeURIComponent(parts[2]!);
  return null;
}

interface LastMessage {
  kind?: unknown;
  sender_id?: unknown;
  deleted?: unknown;
  silent?: unknown;
}

export class MessageSounds {
  private readonly seenSeq = new Map<string, number>();
  /** Chats with a new message whose content is not known yet: the seq waited for and the timer. */
  private readonly waiting = new Map<string, { seq: number; timer: unknown }>();
  /** Own messages seen in the outbox, by client id; and those already done with. */
  private readonly sending = new Set<string>();
  private readonly done = new Set<string>();
  private readonly lists = new Map<string, readonly TimelineMessage[]>();
  private lastPlayed = Number.NEGATIVE_INFINITY;
  private inCall = false;
  private quietUntil = 0;
  private readonly stops: (() => void)[] = [];
  private stopped = false;

  constructor(private readonly deps: MessageSoundsDeps) {
    this.callsChanged(deps.calls.getState());
    this.pass(false);
    this.stops.push(deps.messaging.subscribe(() => this.pass(true)));
    this.stops.push(deps.calls.subscribe((state) => this.callsChanged(state)));
  }

  stop(): void {
    this.stopped = true;
    for (const stop of this.stops) stop();
    for (const { timer } of this.waiting.values()) this.clearTimer(timer);
    this.waiting.clear();
  }

  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }

  private setTimer(fn: () => void, ms: number): unknown {
    return (this.deps.setTimer ?? ((f, t) => setTimeout(f, t)))(fn, ms);
  }

  private clearTimer(handle: unknown): void {
    (this.deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>)))(handle);
  }

  private callsChanged(state: CallsView): void {
    const busy = !!(state.active || state.incoming || state.joining);
    if (this.inCall && !busy) this.quietUntil = this.now() + AFTER_CALL_MS;
    this.inCall = busy;
  }

  /** A new message from someone else in a chat that may make itself heard. */
  private qualifies(chat: ChatRecord): boolean {
    const last = chat.last_message as LastMessage | null | undefined;
    if (!last || last.kind !== "message" || last.deleted === true || last.silent === true) return false;
    if (typeof last.sender_id !== "string" || last.sender_id === this.deps.me) return false;
    return mayNotify(chat, this.now(), this.deps.quietHours?.() ?? null, this.deps.spaceOf);
  }

  private pass(announce: boolean): void {
    if (this.stopped) return;
    const view = this.deps.messaging.getSnapshot();
    let messageIn: string | null = null;
    const heard = (chatId: string, type: string | null) => {
      // A call's message carries its key and its outcome; the call made its own sounds.
      if (type !== "call") messageIn ??= chatId;
    };

    for (const chat of view.chats.values()) {
      const seq = typeof chat.last_seq === "number" ? chat.last_seq : 0;
      const before = this.seenSeq.get(chat.id);
      if (before === undefined || seq > before) this.seenSeq.set(chat.id, seq);
      // Until the service's list has arrived once, and for a chat seen for the first time, a pass
      // only records: what was there already is not news.
      if (!announce || !view.chatsFresh || before === undefined || seq <= before) continue;
      if (!this.qualifies(chat)) continue;
      const line = view.lastLines.get(chat.id);
      if (line && line.seq >= seq && line.type !== null) heard(chat.id, line.type);
      else if (!this.waiting.has(chat.id)) {
        this.waiting.set(chat.id, { seq, timer: this.setTimer(() => this.waited(chat.id), CONTENT_WAIT_MS) });
      }
    }
    for (const [chatId, wait] of this.waiting) {
      const line = view.lastLines.get(chatId);
      if (!line || line.seq < wait.seq || line.type === null) continue;
      this.clearTimer(wait.timer);
      this.waiting.delete(chatId);
      heard(chatId, line.type);
    }

    const sent = this.ownMessagesSent(view.messages, announce);
    if (messageIn !== null) this.sound(messageIn);
    else if (sent) this.sound(null);
  }

  /** Whether one of the user's own messages has just left the outbox (and not as a failure). */
  private ownMessagesSent(messages: MessagesView["messages"], announce: boolean): boolean {
    let sent = false;
    for (const [key, list] of messages) {
      if (this.lists.get(key) === list) continue;
      this.lists.set(key, list);
      for (const m of list) {
        const id = m.clientId;
        if (!id || this.done.has(id) || m.senderId !== this.deps.me || m.content?.type === "call") continue;
        if (!announce) {
          // Messages present when the observer started are not news either.
          this.done.add(id);
        } else if (m.status === "sending") {
          this.sending.add(id);
        } else if (this.sending.delete(id)) {
          this.done.add(id);
          if (m.status !== "failed") sent = true;
        }
      }
    }
    return sent;
  }

  private waited(chatId: string): void {
    this.waiting.delete(chatId);
    if (this.stopped) return;
    const chat = this.deps.messaging.getSnapshot().chats.get(chatId);
    if (chat && !isMuted(chat, this.now())) this.sound(chatId);
  }

  /** Plays the sound for a message in `chatId`, or the sent sound for null, if nothing holds it. */
  private sound(chatId: string | null): void {
    const { page } = this.deps;
    const now = this.now();
    if (!page.soundsOn() || this.inCall || now < this.quietUntil) return;
    if (now - this.lastPlayed < MIN_GAP_MS) return;
    if (!page.visible()) return;
    let key: ToneKey | null = "sent";
    if (chatId !== null) {
      if (!page.focused() && page.systemNotices()) return;
      const chat = this.deps.messaging.getSnapshot().chats.get(chatId);
      const tone = messageToneKey(chatMessageTone(chat, page.messageTone()));
      // "None" silences the chat altogether, the tick of the open chat too.
      key = tone && chatOnScreen(page.path()) === chatId ? "tick" : tone;
    }
    if (!key) return;
    this.lastPlayed = now;
    this.deps.play(key);
  }
}
