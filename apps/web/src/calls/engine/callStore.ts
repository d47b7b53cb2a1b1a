// The call store of the signed-in client: the call this device is in, the call ringing here, the
// call history, and the hand-over of each call's key through its chat. Plain TypeScript: the
// service, the chat and the clock are given to it, so it runs the same under test.
import { ApiError, DEFAULT_DETAIL } from "../../api/errors";
import { findCallKey, isBusy, mergeHistory, newCallKey, newestRecord, talkSeconds, type KeyMessage } from "./rules";
import type { CallsTransport } from "./transport";
import { asCallRecord, type ActiveCall, type CallContent, type CallGrant, type CallMedia, type CallRecord, type CallState } from "./types";

export const RING_TIMEOUT_MS = 45_000;
export const ANSWER_TIMEOUT_MS = 45_000;
export const KEY_WAIT_MS = 10_000;
export const KEY_POLL_MS = 1_000;

export const TEXT = {
  alreadyInCall: "You are already in a call. End it before starting another.",
  cancelled: "The call was cancelled.",
  keyNotShared: "Tovel could not share the key for this call with the chat. Check your connection and try again.",
  keyMissing: "The key for this call has not reached this device yet, so Tovel cannot join it securely. Try again in a moment.",
  ended: "This call has ended.",
  connect: "Tovel could not connect the call. Check your connection and try again.",
} as const;

/** A failure the user should see; its message is the sentence shown. */
export class CallError extends Error {
  constructor(
    message: string,
    /** The record the service answered, when it already settled the call (busy, ended). */
    readonly call: CallRecord | null = null,
  ) {
    super(message);
    this.name = "CallError";
  }
}

/** A start the user cancelled: raised so the caller stops, never shown. */
export class CallCancelled extends Error {
  constructor() {
    super(TEXT.cancelled);
    this.name = "CallCancelled";
  }
}

export type SendAnswer = "sent" | "queued" | "refused";

export interface CallStoreDeps {
  transport: CallsTransport;
  me: string;
  /** The end-to-end encrypted send of a chat message. */
  send(chatId: string, content: CallContent): Promise<SendAnswer>;
  /** The chat's loaded messages, oldest first. */
  messages(chatId: string): readonly KeyMessage[];
  /** Opens the chat and fetches its newest messages (retrying undecryptable ones). */
  sync(chatId: string): Promise<void>;
  /** Loads one older page of the chat; false when there is nothing older. */
  older?(chatId: string): Promise<boolean>;
  now?(): number;
  sleep?(ms: number): Promise<void>;
}

type Listener = (state: CallState) => void;

const EMPTY: CallState = { active: null, incoming: null, history: [], joining: null, error: null, huddles: {} };

/** How far back the key search pages for a call that started before the loaded messages. */
const MAX_OLDER_PAGES = 20;

export class CallStore {
  private state: CallState = EMPTY;
  private readonly listeners = new Set<Listener>();
  private readonly startedHere = new Set<string>();
  private readonly reported = new Set<string>();
  private readonly latest = new Map<string, CallRecord>();
  private ringTimer: ReturnType<typeof setTimeout> | null = null;
  private answerTimer: ReturnType<typeof setTimeout> | null = null;
  private attempt = 0;
  private cancelledAttempt = -1;
  private disposed = false;

  constructor(private readonly deps: CallStoreDeps) {}

  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }

  private sleep(ms: number): Promise<void> {
    return this.deps.sleep?.(ms) ?? new Promise((r) => setTimeout(r, ms));
  }

  getState = (): CallState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(changes: Partial<CallState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...changes };
    for (const l of [...this.listeners]) l(this.state);
  }

  private merge(record: CallRecord): void {
    const huddles = { ...this.state.huddles };
    if (record.huddle) {
      if (record.ended_at) delete huddles[record.chat_id];
      else huddles[record.chat_id] = record;
    }
    this.set({ history: mergeHistory(this.state.history, record), huddles });
  }

  clearError(): void {
    this.set({ error: null });
  }

  private fail(error: unknown): never {
    if (error instanceof CallCancelled) throw error;
    const text =
      error instanceof CallError
        ? error.message
        : error instanceof ApiError && error.detail !== DEFAULT_DETAIL
          ? error.detail
          : TEXT.connect;
    this.set({ error: text });
    throw error instanceof CallError ? error : new CallError(text);
  }

  private guard(match: (active: ActiveCall) => boolean): ActiveCall | null {
    const active = this.state.active;
    if (!active) return null;
    if (match(active)) return active;
    this.set({ error: TEXT.alreadyInCall });
    throw new CallError(TEXT.alreadyInCall);
  }

  /** Starts a call in a chat, or joins the chat's running call. */
  async startCall(chatId: string, media: CallMedia): Promise<ActiveCall> {
    const same = this.guard((a) => a.chatId === chatId);
    if (same) return same;
    const token = ++this.attempt;
    this.set({ joining: chatId, error: null });
    try {
      const grant = await this.deps.transport.start(chatId, media);
      const call = asCallRecord(grant.call);
      if (!call) throw new CallError(TEXT.connect);
      let key = findCallKey(this.deps.messages(chatId), call.id, call.started_by);
      // Only the request that created the call makes its key. Any other device (the caller's
      // second device, a second person pressing call at once) waits for the key that was posted.
      const fresh = grant.created === true && call.started_by === this.deps.me;
      if (fresh && !key) this.startedHere.add(call.id);
      await this.checkCancelled(token, call);
      if (fresh && !key) {
        key = newCallKey();
        const answer = await this.deps.send(chatId, { type: "call", call_id: call.id, media: call.media, event: "started", key });
        // A key still waiting in the outbox has not reached anyone: the call must not go on as if
        // the others could decrypt it.
        if (answer !== "sent") {
          await this.leaveQuietly(call.id);
          throw new CallError(TEXT.keyNotShared);
        }
      }
      if (!key) key = await this.waitForKey(chatId, call);
      if (!key) {
        await this.leaveQuietly(call.id);
        throw new CallError(TEXT.keyMissing);
      }
      await this.checkCancelled(token, call);
      const active = this.activate(grant, call, chatId, key);
      if (active.outgoing && !active.call.answered_at && !active.call.huddle) this.armAnswerTimer(active.call.id);
      return active;
    } catch (error) {
      return this.fail(error);
    } finally {
      if (this.attempt === token) this.set({ joining: null });
    }
  }

  /** Stops a start in progress; the call is left as soon as the start notices. */
  cancelStart(): void {
    this.cancelledAttempt = this.attempt;
    this.set({ joining: null });
  }

  private async checkCancelled(token: number, call: CallRecord): Promise<void> {
    if (this.cancelledAttempt !== token) return;
    await this.leaveQuietly(call.id);
    throw new CallCancelled();
  }

  /** Joins a call that rings here or runs in a chat. */
  async joinCall(callId: string): Promise<ActiveCall> {
    const same = this.guard((a) => a.call.id === callId);
    if (same) return same;
    const token = ++this.attempt;
    const incoming = this.state.incoming?.id === callId ? null : this.state.incoming;
    this.set({ joining: callId, error: null, incoming });
    this.stopRingTimer();
    try {
      const grant = await this.deps.transport.join(callId);
      const call = asCallRecord(grant.call);
      if (!call) throw new CallError(TEXT.connect);
      const key = findCallKey(this.deps.messages(call.chat_id), call.id, call.started_by) ?? (await this.waitForKey(call.chat_id, call));
      if (!key) {
        await this.leaveQuietly(call.id);
        throw new CallError(TEXT.keyMissing);
      }
      await this.checkCancelled(token, call);
      return this.activate(grant, call, call.chat_id, key);
    } catch (error) {
      return this.fail(error);
    } finally {
      if (this.attempt === token) this.set({ joining: null });
    }
  }

  /**
   * Syncs the chat until the caller's key arrives or the wait runs out. A call that started before
   * the loaded messages (a huddle joined long after it began) is looked for in older pages too.
   */
  private async waitForKey(chatId: string, call: CallRecord): Promise<string | null> {
    const deadline = this.now() + KEY_WAIT_MS;
    let pagedBack = false;
    for (;;) {
      await this.deps.sync(chatId).catch(() => undefined);
      let key = findCallKey(this.deps.messages(chatId), call.id, call.started_by);
      if (!key && !pagedBack && this.deps.older) {
        pagedBack = true;
        key = await this.pageBackForKey(chatId, call);
      }
      if (key) return key;
      if (this.now() >= deadline) return null;
      await this.sleep(KEY_POLL_MS);
    }
  }

  private async pageBackForKey(chatId: string, call: CallRecord): Promise<string | null> {
    const started = Date.parse(call.started_at);
    for (let page = 0; page < MAX_OLDER_PAGES; page++) {
      const list = this.deps.messages(chatId);
      const oldest = list[0]?.createdAt;
      if (oldest !== undefined && oldest < started) return null;
      const more = await this.deps.older!(chatId).catch(() => false);
      const key = findCallKey(this.deps.messages(chatId), call.id, call.started_by);
      if (key || !more) return key;
    }
    return null;
  }

  private activate(grant: CallGrant, call: CallRecord, chatId: string, key: string): ActiveCall {
    const record = newestRecord(call, this.latest.get(call.id));
    if (record.ended_at) {
      this.merge(record);
      this.reportEnd(record);
      throw new CallError(TEXT.ended, record);
    }
    const active: ActiveCall = {
      call: record,
      chatId,
      livekitUrl: grant.livekit_url,
      token: grant.token,
      key,
      outgoing: record.started_by === this.deps.me,
      joinedAt: this.now(),
    };
    this.set({ active });
    this.merge(record);
    return active;
  }

  private armAnswerTimer(callId: string): void {
    this.stopAnswerTimer();
    this.answerTimer = setTimeout(() => {
      this.answerTimer = null;
      const active = this.state.active;
      if (active?.call.id === callId && !active.call.answered_at) void this.leaveCall();
    }, ANSWER_TIMEOUT_MS);
  }

  private stopAnswerTimer(): void {
    if (this.answerTimer) clearTimeout(this.answerTimer);
    this.answerTimer = null;
  }

  private stopRingTimer(): void {
    if (this.ringTimer) clearTimeout(this.ringTimer);
    this.ringTimer = null;
  }

  private async leaveQuietly(callId: string): Promise<void> {
    try {
      const record = asCallRecord(await this.deps.transport.leave(callId));
      if (record) {
        this.merge(record);
        this.reportEnd(record);
      }
    } catch {
      // The service ends calls whose people went away.
    }
  }

  /** Leaves the active call. */
  async leaveCall(): Promise<void> {
    this.stopAnswerTimer();
    const active = this.state.active;
    if (!active) return;
    this.set({ active: null });
    await this.leaveQuietly(active.call.id);
  }

  /**
   * The page is being unloaded during a call: the others are told at once by a keep-alive leave
   * that nothing waits for, rather than when the media server notices the silence.
   */
  leaveOnExit(): void {
    this.stopAnswerTimer();
    const active = this.state.active;
    if (!active) return;
    this.set({ active: null });
    void this.deps.transport.leaveOnExit(active.call.id).catch(() => undefined);
  }

  /** The media session could not connect: the user sees why, and the call is left. */
  async mediaFailed(text: string): Promise<void> {
    this.set({ error: text });
    await this.leaveCall();
  }

  /** Declines a call that rings here. */
  async declineCall(callId: string): Promise<void> {
    if (this.state.incoming?.id === callId) {
      this.stopRingTimer();
      this.set({ incoming: null });
    }
    try {
      const record = asCallRecord(await this.deps.transport.decline(callId));
      if (record) this.merge(record);
    } catch {
      // Ignored: the ring times out on its own.
    }
  }

  /** A `call.ring` event, or a ringing call found in the history with the time it has left. */
  ring(raw: unknown, timeoutMs = RING_TIMEOUT_MS): void {
    const call = asCallRecord(raw);
    if (!call) return;
    this.latest.set(call.id, call);
    this.merge(call);
    if (call.ended_at || call.started_by === this.deps.me || this.state.active?.call.id === call.id) return;
    const mine = call.participants.find((p) => p.user_id === this.deps.me);
    if (mine && mine.state !== "ringing") return;
    this.set({ incoming: call });
    if (mine && !mine.ringing_at) void this.deps.transport.ringing(call.id).catch(() => undefined);
    this.stopRingTimer();
    this.ringTimer = setTimeout(() => {
      this.ringTimer = null;
      if (this.state.incoming?.id === call.id) this.set({ incoming: null });
    }, timeoutMs);
  }

  /** A `call.updated` event. */
  updated(raw: unknown): void {
    const call = asCallRecord(raw);
    if (!call) return;
    this.latest.set(call.id, call);
    this.merge(call);
    const incoming = this.state.incoming;
    if (incoming?.id === call.id) {
      const mine = call.participants.find((p) => p.user_id === this.deps.me);
      if (call.ended_at || (mine && mine.state !== "ringing")) {
        this.stopRingTimer();
        this.set({ incoming: null });
      } else this.set({ incoming: call });
    }
    const active = this.state.active;
    if (active?.call.id === call.id) {
      if (call.ended_at) {
        this.stopAnswerTimer();
        this.set({ active: null });
      } else {
        if (call.answered_at) this.stopAnswerTimer();
        this.set({ active: { ...active, call } });
      }
    }
    this.reportEnd(call);
  }

  /** Loads the history, then rings a call that still rings for this user. */
  async loadHistory(): Promise<void> {
    let list: unknown;
    try {
      list = await this.deps.transport.history();
    } catch {
      return;
    }
    if (!Array.isArray(list)) return;
    let history: CallRecord[] = [];
    for (const raw of list) {
      const call = asCallRecord(raw);
      if (call) history = mergeHistory(history, newestRecord(call, this.latest.get(call.id)));
    }
    this.set({ history });
    if (this.state.active || this.state.incoming || this.state.joining) return;
    const ringing = history.find(
      (c) => !c.ended_at && !c.huddle && c.started_by !== this.deps.me && c.participants.some((p) => p.user_id === this.deps.me && p.state === "ringing"),
    );
    if (!ringing) return;
    const age = this.now() - Date.parse(ringing.started_at);
    if (age < RING_TIMEOUT_MS) this.ring(ringing, RING_TIMEOUT_MS - age);
  }

  /** Opening a channel loads its live huddle. */
  async loadHuddle(chatId: string): Promise<void> {
    try {
      const call = asCallRecord(await this.deps.transport.active(chatId));
      const huddles = { ...this.state.huddles };
      if (call && call.huddle && !call.ended_at) huddles[chatId] = call;
      else delete huddles[chatId];
      this.set({ huddles });
    } catch {
      // The chat shows no huddle.
    }
  }

  /** Tells the service the user has looked at their calls (for their other devices); errors are ignored. */
  markSeen(at: string): void {
    void this.deps.transport.markSeen(at).catch(() => undefined);
  }

  /** Whether the history shows the given call as this user's busy attempt. */
  wasBusy(callId: string): boolean {
    const call = this.state.history.find((c) => c.id === callId);
    return !!call && isBusy(call, this.deps.me);
  }

  /**
   * The device that started a call posts its end into the chat once: "missed" without talk time,
   * else "ended" with the seconds talked (a huddle counts from its start).
   */
  private reportEnd(call: CallRecord): void {
    if (!call.ended_at || !this.startedHere.has(call.id) || this.reported.has(call.id)) return;
    this.reported.add(call.id);
    const seconds = call.huddle
      ? Math.max(0, Math.round((Date.parse(call.ended_at) - Date.parse(call.started_at)) / 1000))
      : talkSeconds(call);
    const content: CallContent =
      seconds === null
        ? { type: "call", call_id: call.id, media: call.media, event: "missed" }
        : { type: "call", call_id: call.id, media: call.media, event: "ended", duration: seconds };
    void this.deps.send(call.chat_id, content).catch(() => undefined);
  }

  dispose(): void {
    this.stopAnswerTimer();
    this.stopRingTimer();
    this.latest.clear();
    this.listeners.clear();
    this.disposed = true;
  }
}
