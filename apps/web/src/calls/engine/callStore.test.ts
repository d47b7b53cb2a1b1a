import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CallError, CallStore, TEXT, type SendAnswer } from "./callStore";
import type { KeyMessage } from "./rules";
import type { CallsTransport } from "./transport";
import type { CallContent, CallRecord } from "./types";

const ME = "me";
const BOB = "bob";
const T0 = Date.parse("2030-01-01T10:00:00Z");

function record(over: Partial<CallRecord> = {}): CallRecord {
  return {
    id: "call-1",
    chat_id: "chat-1",
    media: "voice",
    huddle: false,
    started_by: ME,
    started_at: new Date(T0).toISOString(),
    answered_at: null,
    ended_at: null,
    participants: [
      { user_id: ME, state: "joined", ringing_at: null, busy: false },
      { user_id: BOB, state: "ringing", ringing_at: null, busy: false },
    ],
    ...over,
  };
}

/** A service and chat stand-in that records what the store asked for and sent. */
function harness(options: { created?: boolean; sendAnswer?: SendAnswer; call?: CallRecord; me?: string; olderPages?: KeyMessage[][] } = {}) {
  const chat: KeyMessage[] = [];
  const olderPages = options.olderPages ?? [];
  const sent: CallContent[] = [];
  const asked: string[] = [];
  let current = options.call ?? record();
  const grant = () => ({ call: current, livekit_url: "ws://127.0.0.1:7880", token: "jwt", created: options.created ?? true });
  const transport: CallsTransport = {
    start: async () => (asked.push("start"), grant()),
    join: async () => (asked.push("join"), grant()),
    leave: async (id) => {
      asked.push(`leave ${id}`);
      current = { ...current, ended_at: new Date(Date.now()).toISOString(), participants: current.participants.map((p) => (p.state === "ringing" ? { ...p, state: "missed" } : p)) };
      return current;
    },
    leaveOnExit: async (id) => asked.push(`leave on exit ${id}`),
    decline: async (id) => (asked.push(`decline ${id}`), current),
    ringing: async (id) => asked.push(`ringing ${id}`),
    history: async () => [current],
    details: async () => current,
    active: async () => null,
    markSeen: async (at) => asked.push(`seen ${at}`),
  };
  const store = new CallStore({
    transport,
    me: options.me ?? ME,
    send: async (_chat, content) => {
      sent.push(content);
      const answer = options.sendAnswer ?? "sent";
      if (answer === "sent") chat.push({ senderId: options.me ?? ME, content });
      return answer;
    },
    messages: () => chat,
    sync: async () => undefined,
    older: async () => {
      const page = olderPages.shift();
      if (!page) return false;
      chat.unshift(...page);
      return true;
    },
  });
  return { store, chat, sent, asked, setCall: (c: CallRecord) => (current = c) };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

describe("starting and joining calls", () => {
  it("posts one fresh key on the device that created the call, and one missed line when nobody answers", async () => {
    const { store, sent, asked } = harness();
    const active = await store.startCall("chat-1", "voice");
    expect(sent).toHaveLength(1);
    expect(sent[0]!).toMatchObject({ type: "call", call_id: "call-1", event: "started" });
    expect(sent[0]!.key).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    expect(active).toMatchObject({ key: sent[0]!.key, outgoing: true, token: "jwt" });
    expect(store.getState().joining).toBeNull();

    // Nobody answers within 45 s: the call is left, and the end is reported exactly once.
    await vi.advanceTimersByTimeAsync(45_000);
    expect(asked).toContain("leave call-1");
    expect(store.getState().active).toBeNull();
    store.updated(store.getState().history[0]);
    expect(sent.map((c) => c.event)).toEqual(["started", "missed"]);
  });

  it("reports an answered call's talk time", async () => {
    const { store, sent } = harness();
    await store.startCall("chat-1", "video");
    const answered = record({ answered_at: new Date(T0 + 2_000).toISOString(), participants: record().participants.map((p) => ({ ...p, state: "joined" })) });
    store.updated(answered);
    await vi.advanceTimersByTimeAsync(60_000); // the answer timer is off once answered
    expect(store.getState().active?.call.answered_at).toBeTruthy();
    store.updated({ ...answered, ended_at: new Date(T0 + 65_400).toISOString() });
    expect(store.getState().active).toBeNull();
    expect(sent.at(-1)).toMatchObject({ event: "ended", duration: 63 });
  });

  it("never makes a second key: a device that did not create the call waits for the caller's key", async () => {
    const { store, chat, sent } = harness({ created: false });
    const pending = store.startCall("chat-1", "voice");
    // Someone else posts a key for this call first: it is not the caller's and must be ignored.
    chat.push({ senderId: BOB, content: { type: "call", call_id: "call-1", media: "voice", event: "started", key: "b".repeat(43) + "=" } });
    await vi.advanceTimersByTimeAsync(3_000);
    chat.push({ senderId: ME, content: { type: "call", call_id: "call-1", media: "voice", event: "started", key: "a".repeat(43) + "=" } });
    await vi.advanceTimersByTimeAsync(1_000);
    expect((await pending).key).toBe("a".repeat(43) + "=");
    expect(sent).toEqual([]);
  });

  it("finds the key of a call that started before the loaded messages in older pages", async () => {
    const key = "h".repeat(43) + "=";
    const filler = (n: number) => Array.from({ length: n }, () => ({ senderId: BOB, content: { type: "text", body: "hi" }, createdAt: T0 + 60_000 }));
    const { store, chat } = harness({
      me: BOB,
      created: false,
      olderPages: [filler(50), [{ senderId: ME, content: { type: "call", call_id: "call-1", media: "voice", event: "started", key }, createdAt: T0 }]],
    });
    chat.push(...filler(50));
    const active = await store.joinCall("call-1");
    expect(active.key).toBe(key);
  });

  it.each([
    ["the key never arrives", { created: false }, TEXT.keyMissing],
    ["the key message is only queued", { sendAnswer: "queued" as const }, TEXT.keyNotShared],
    ["the key message is refused", { sendAnswer: "refused" as const }, TEXT.keyNotShared],
  ])("leaves and says so when %s", async (_, options, text) => {
    const { store, asked } = harness(options);
    const pending = store.startCall("chat-1", "voice").catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(11_000);
    const error = await pending;
    expect(error).toBeInstanceOf(CallError);
    expect((error as Error).message).toBe(text);
    expect(asked).toContain("leave call-1");
    expect(store.getState()).toMatchObject({ active: null, joining: null, error: text });
  });

  it("leaves at once with a keep-alive request when the page goes away, and tells the service when calls were seen", async () => {
    const { store, asked } = harness();
    await store.startCall("chat-1", "voice");
    store.leaveOnExit();
    // Nothing is awaited: the request is already out when the call leaves the state.
    expect(asked).toContain("leave on exit call-1");
    expect(asked).not.toContain("leave call-1");
    expect(store.getState().active).toBeNull();
    await vi.advanceTimersByTimeAsync(45_000);
    expect(asked.filter((a) => a.startsWith("leave"))).toEqual(["leave on exit call-1"]);
    store.leaveOnExit();
    store.markSeen("2030-01-01T10:05:00.000Z");
    expect(asked.filter((a) => a.startsWith("leave") || a.startsWith("seen"))).toEqual(["leave on exit call-1", "seen 2030-01-01T10:05:00.000Z"]);
  });

  it("returns the active call for its own chat and refuses a second call elsewhere", async () => {
    const { store, asked } = harness();
    const active = await store.startCall("chat-1", "voice");
    expect(await store.startCall("chat-1", "video")).toBe(active);
    await expect(store.startCall("chat-2", "voice")).rejects.toThrow(TEXT.alreadyInCall);
    expect(asked.filter((a) => a === "start")).toHaveLength(1);
  });
});

describe("ringing", () => {
  it("rings, tells the service it rings, and stops when answered elsewhere", async () => {
    const { store, asked } = harness({ me: BOB, call: record() });
    store.ring(record());
    expect(store.getState().incoming?.id).toBe("call-1");
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toContain("ringing call-1");
    store.updated(record({ participants: [record().participants[0]!, { user_id: BOB, state: "joined", ringing_at: null, busy: false }] }));
    expect(store.getState().incoming).toBeNull();
  });

  it("ignores rings for ended calls, own calls and calls this user already left", () => {
    const { store } = harness({ me: BOB });
    store.ring(record({ ended_at: new Date(T0).toISOString() }));
    store.ring(record({ started_by: BOB }));
    store.ring(record({ participants: [{ user_id: BOB, state: "declined", ringing_at: null, busy: false }] }));
    store.ring({ id: 7 });
    expect(store.getState().incoming).toBeNull();
  });

  it("rings a call found in the history for the rest of its 45 seconds", async () => {
    const { store } = harness({ me: BOB, call: record() });
    vi.setSystemTime(T0 + 40_000);
    await store.loadHistory();
    expect(store.getState().incoming?.id).toBe("call-1");
    await vi.advanceTimersByTimeAsync(4_900);
    expect(store.getState().incoming?.id).toBe("call-1");
    await vi.advanceTimersByTimeAsync(200);
    expect(store.getState().incoming).toBeNull();
  });

  it("joins a ringing call with the caller's key and clears the ring", async () => {
    const { store, chat } = harness({ me: BOB, created: false });
    chat.push({ senderId: ME, content: { type: "call", call_id: "call-1", media: "voice", event: "started", key: "k".repeat(43) + "=" } });
    store.ring(record());
    const active = await store.joinCall("call-1");
    expect(active).toMatchObject({ outgoing: false, key: "k".repeat(43) + "=" });
    expect(store.getState().incoming).toBeNull();
  });
});
