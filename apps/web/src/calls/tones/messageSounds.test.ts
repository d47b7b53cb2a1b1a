import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatRecord, QuietHours } from "../../api/types";
import type { TimelineMessage } from "../../chat/types";
import { chatOnScreen, chatRingtone, MessageSounds, type SoundsPage } from "./messageSounds";
import type { ToneKey } from "./table";

const ME = "me";

/** The client as the observer sees it: chats, decrypted last lines, loaded messages and calls. */
function world(options: { page?: Partial<SoundsPage>; quiet?: QuietHours; messages?: readonly TimelineMessage[] } = {}) {
  let view = {
    chats: new Map<string, ChatRecord>(),
    chatsFresh: true,
    lastLines: new Map<string, { seq: number; type: string | null }>(),
    messages: new Map<string, readonly TimelineMessage[]>(),
  };
  const listeners = new Set<() => void>();
  let calls = { active: null as unknown, incoming: null as unknown, joining: null as unknown };
  const callListeners = new Set<(s: typeof calls) => void>();
  const page: SoundsPage = {
    soundsOn: () => true,
    messageTone: () => null,
    visible: () => true,
    focused: () => true,
    systemNotices: () => false,
    path: () => "/chats",
    ...options.page,
  };
  const played: ToneKey[] = [];
  const chat = (id: string, extra: Partial<ChatRecord> = {}): ChatRecord => ({ id, kind: "group", last_seq: 1, unread: 0, last_message: { id: "m0", kind: "message", sender_id: "ann" }, ...extra });
  const change = (edit: (v: typeof view) => void) => {
    view = { ...view, chats: new Map(view.chats), lastLines: new Map(view.lastLines), messages: new Map(view.messages) };
    edit(view);
    for (const l of [...listeners]) l();
  };
  for (const id of ["a", "b", "open"]) view.chats.set(id, chat(id));
  if (options.messages) view.messages.set("a", options.messages);
  const sounds = new MessageSounds({
    me: ME,
    messaging: { getSnapshot: () => view, subscribe: (l) => (listeners.add(l), () => listeners.delete(l)) },
    calls: { getState: () => calls, subscribe: (l) => (callListeners.add(l), () => callListeners.delete(l)) },
    page,
    play: (key) => played.push(key),
    quietHours: () => options.quiet ?? null,
  });
  return {
    played,
    sounds,
    /** A new message from `from` in `chatId`; its content is decrypted as `type` unless that is null. */
    arrive(chatId: string, extra: Partial<ChatRecord> & { from?: string; type?: string | null; silent?: boolean } = {}) {
      const { from = "ann", type = "text", silent, ...rest } = extra;
      change((v) => {
        const before = v.chats.get(chatId) ?? chat(chatId);
        const seq = (before.last_seq as number) + 1;
        v.chats.set(chatId, { ...before, ...rest, last_seq: seq, unread: 1, last_message: { id: `m${seq}`, kind: "message", sender_id: from, ...(silent ? { silent } : {}) } });
        if (type !== null) v.lastLines.set(chatId, { seq, type });
      });
    },
    decrypted(chatId: string, type: string) {
      change((v) => v.lastLines.set(chatId, { seq: v.chats.get(chatId)!.last_seq as number, type }));
    },
    edit: change,
    setCalls(next: Partial<typeof calls>) {
      calls = { ...calls, ...next };
      for (const l of [...callListeners]) l(calls);
    },
  };
}

const own = (clientId: string, status: TimelineMessage["status"], type = "text"): TimelineMessage =>
  ({ id: clientId, clientId, chatId: "a", seq: 0, senderId: ME, createdAt: 0, kind: "message", content: { type } as never, system: null, edited: null, reactions: {}, deleted: false, status, expiresAt: null, threadRoot: null }) as TimelineMessage;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.parse("2026-03-02T12:00:00Z"));
});
afterEach(() => vi.useRealTimers());

describe("message sounds", () => {
  it.each([
    // global tone, chat's own tone, path on screen → what plays
    [null, undefined, "/chats", ["message"]],
    ["chime", undefined, "/chats", ["tovel_tone_chime"]],
    ["chime", "glass", "/chats", ["tovel_tone_glass"]],
    ["chime", "not-a-tone", "/chats", ["tovel_tone_chime"]],
    ["chime", "none", "/chats", []],
    ["none", undefined, "/chats", []],
    ["none", "knock", "/chats", ["tovel_tone_knock"]],
    ["chime", undefined, "/chats/a", ["tick"]],
    ["chime", undefined, "/spaces/s1/a", ["tick"]],
    ["chime", undefined, "/chats/b", ["tovel_tone_chime"]],
    ["chime", "none", "/chats/a", []],
  ] as const)("global tone %s, chat tone %s, on %s plays %j", (global, chatTone, path, expected) => {
    const w = world({ page: { messageTone: () => global, path: () => path } });
    w.arrive("a", chatTone ? { message_tone: chatTone } : {});
    expect(w.played).toEqual(expected);
  });

  it.each([
    ["sounds are off", { page: { soundsOn: () => false } }, {}],
    ["the page is hidden", { page: { visible: () => false } }, {}],
    ["the window is not focused and system notifications speak", { page: { focused: () => false, systemNotices: () => true } }, {}],
    ["the chat is muted", {}, { muted_until: "9999-12-31T00:00:00Z" }],
    ["the chat is archived", {}, { archived: true }],
    ["the chat waits for a mention", {}, { mentions_only: true }],
    ["the message was sent silently", {}, { silent: true }],
    ["the message is the user's own", {}, { from: ME }],
    ["quiet hours hold it", { quiet: { start: 0, end: 0, days: 127, tz: "UTC", mentions: false } }, {}],
  ] as const)("stays quiet when %s", (_, options, message) => {
    const w = world(options as never);
    w.arrive("a", message as never);
    vi.advanceTimersByTime(5000);
    expect(w.played).toEqual([]);
  });

  it("plays for an unfocused window while system notifications are off, and for a mention in a mentions-only chat", () => {
    const w = world({ page: { focused: () => false } });
    w.arrive("a");
    vi.advanceTimersByTime(1300);
    w.arrive("b", { mentions_only: true, mentioned: true });
    expect(w.played).toEqual(["message", "message"]);
  });

  it("records what is there at first, and what arrives before the service's list is fresh, without a sound", () => {
    const w = world();
    w.edit((v) => {
      v.chatsFresh = false;
      v.chats.set("new", { id: "new", kind: "direct", last_seq: 9, unread: 9, last_message: { id: "x", kind: "message", sender_id: "ann" } });
    });
    w.arrive("a");
    w.edit((v) => (v.chatsFresh = true));
    expect(w.played).toEqual([]);
    w.arrive("new");
    expect(w.played).toEqual(["message"]);
  });

  it("keeps sounds at least 1200 ms apart, dropping the ones asked for sooner", () => {
    const w = world();
    w.arrive("a");
    vi.advanceTimersByTime(500);
    w.arrive("b");
    vi.advanceTimersByTime(699);
    w.arrive("a");
    expect(w.played).toHaveLength(1);
    vi.advanceTimersByTime(1);
    w.arrive("b");
    expect(w.played).toHaveLength(2);
  });

  it("stays quiet during a call, while one rings or is joined, and for 5 s after", () => {
    const w = world();
    for (const state of [{ incoming: { id: "c" } }, { joining: "a" }, { active: { id: "c" } }]) {
      w.setCalls({ active: null, incoming: null, joining: null, ...state });
      w.arrive("a");
    }
    w.setCalls({ active: null });
    vi.advanceTimersByTime(4999);
    w.arrive("b");
    expect(w.played).toEqual([]);
    vi.advanceTimersByTime(1);
    w.arrive("b");
    expect(w.played).toEqual(["message"]);
  });

  it("waits up to 3 s for the content: a call's message stays silent, anything else sounds when it is known", () => {
    const w = world();
    w.arrive("a", { type: null });
    vi.advanceTimersByTime(1000);
    expect(w.played).toEqual([]);
    w.decrypted("a", "call");
    vi.advanceTimersByTime(5000);
    expect(w.played).toEqual([]);

    w.arrive("b", { type: null });
    vi.advanceTimersByTime(500);
    w.decrypted("b", "text");
    expect(w.played).toEqual(["message"]);
    vi.advanceTimersByTime(5000);
    expect(w.played).toEqual(["message"]);
  });

  it("sounds after 3 s when the content never comes, unless the chat was muted or left meanwhile", () => {
    const w = world();
    w.arrive("a", { type: null });
    vi.advanceTimersByTime(2999);
    expect(w.played).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(w.played).toEqual(["message"]);

    vi.advanceTimersByTime(2000);
    w.arrive("a", { type: null });
    w.edit((v) => v.chats.set("a", { ...v.chats.get("a")!, muted_until: "9999-12-31T00:00:00Z" }));
    w.arrive("b", { type: null });
    w.edit((v) => v.chats.delete("b"));
    vi.advanceTimersByTime(3000);
    expect(w.played).toEqual(["message"]);
  });

  it("plays the sent sound once when an own message leaves the outbox, never for a failure, a call or what was there at the start", () => {
    const w = world({ messages: [own("old", "sending")] });
    const w2 = world();
    w2.edit((v) => v.messages.set("a", [own("one", "sending"), own("two", "sending"), own("key", "sending", "call")]));
    w2.edit((v) => v.messages.set("a", [own("one", "sent"), own("two", "sending"), own("key", "sending", "call")]));
    vi.advanceTimersByTime(2000);
    w2.edit((v) => v.messages.set("a", [own("one", "delivered"), own("two", "failed"), own("key", "sending", "call")]));
    vi.advanceTimersByTime(2000);
    w2.edit((v) => v.messages.set("a", [own("one", "read"), own("two", "failed"), own("key", "sent", "call")]));
    expect(w2.played).toEqual(["sent"]);
    // An observer that starts with a message already in the outbox leaves it alone.
    w.edit((v) => v.messages.set("a", [own("old", "sent")]));
    expect(w.played).toEqual([]);
  });

  it("lets a message's tone win over the sent sound of the same change", () => {
    const w = world({ page: { messageTone: () => "drop" } });
    w.edit((v) => v.messages.set("b", [own("mine", "sending")]));
    w.edit((v) => {
      v.messages.set("b", [own("mine", "sent")]);
      v.chats.set("a", { ...v.chats.get("a")!, last_seq: 2, last_message: { id: "m2", kind: "message", sender_id: "ann" } });
      v.lastLines.set("a", { seq: 2, type: "text" });
    });
    expect(w.played).toEqual(["tovel_tone_drop"]);
  });

  it("stops listening and cancels its waits when stopped", () => {
    const w = world();
    w.arrive("a", { type: null });
    w.sounds.stop();
    vi.advanceTimersByTime(5000);
    w.arrive("b");
    expect(w.played).toEqual([]);
  });
});

describe("where the user is", () => {
  it.each([
    ["/chats/c1", "c1"],
    ["/chats/c%201", "c 1"],
    ["/chats", null],
    ["/chats/c1/info", null],
    ["/spaces/s1/c2", "c2"],
    ["/spaces/s1/members", null],
    ["/spaces/s1/manage", null],
    ["/spaces/join/code", null],
    ["/spaces/share/code", null],
    ["/calls/c1", null],
  ])("%s shows the messages of %s", (path, chat) => {
    expect(chatOnScreen(path)).toBe(chat);
  });

  it("rings a chat with its own ringtone when it names a known one", () => {
    expect([chatRingtone({ ringtone: "pulse" }, "trill"), chatRingtone({ ringtone: "bells" }, "trill"), chatRingtone(undefined, "nope"), chatRingtone({}, null)]).toEqual(["pulse", "trill", "tovel", "tovel"]);
  });
});
