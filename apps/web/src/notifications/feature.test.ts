import { describe, expect, it } from "vitest";
import type { ChatRecord, QuietHours } from "../api/types";
import { ChatList } from "../chat/chatList";
import type { IncomingNotice } from "../session/feature";
import { NotificationsFeature } from "./feature";

const ME = "me";
const chat = (id: string, last: { id: string; sender_id: string; kind?: string } | null, extra: Partial<ChatRecord> = {}): ChatRecord => ({
  id,
  kind: "group",
  title: `Group ${id}`,
  members: [{ user: { id: "ann", display_name: "Ann Lee" } }, { user: { id: ME, display_name: "Me" } }],
  unread: last && last.sender_id !== ME ? 1 : 0,
  last_message: last ? { kind: "message", ...last } : null,
  ...extra,
});

function watch(options: { showText?: boolean; previews?: Record<string, string>; quiet?: QuietHours; now?: number; silent?: (chat: ChatRecord) => boolean } = {}) {
  const chats = new ChatList(ME, null);
  const timers: (() => void)[] = [];
  const feature = new NotificationsFeature({
    me: ME,
    chats,
    preview: (id) => options.previews?.[id],
    showText: () => options.showText === true,
    silent: options.silent,
    quietHours: () => options.quiet ?? null,
    now: () => options.now ?? Date.now(),
    setTimer: (fn) => timers.push(fn),
  });
  const notices: IncomingNotice[] = [];
  chats.showAll([chat("a", { id: "m1", sender_id: "ann" }), chat("b", null)]);
  feature.onIncoming((n) => notices.push(n));
  const fire = () => timers.splice(0).forEach((fn) => fn());
  return { chats, notices, fire, feature };
}

describe("desktop notifications for new messages", () => {
  it("tells of a new message from someone else once, by the chat's title, without its text by default", () => {
    const t = watch({ previews: { a: "See you at noon" } });
    // What was there when the watch began is not news.
    t.fire();
    expect(t.notices).toEqual([]);
    t.chats.put(chat("a", { id: "m2", sender_id: "ann" }, { unread: 2 }));
    t.chats.put(chat("a", { id: "m2", sender_id: "ann" }, { unread: 2, title: "Group a" }));
    t.fire();
    expect(t.notices).toEqual([{ title: "Group a", body: "New message from Ann", chatId: "a" }]);
  });

  it("marks the notice of a chat that plays no tone as silent", () => {
    const t = watch({ silent: (c) => c.message_tone === "none" });
    t.chats.put(chat("a", { id: "m2", sender_id: "ann" }, { message_tone: "none" }));
    t.chats.put(chat("b", { id: "m3", sender_id: "ann" }));
    t.fire();
    expect(t.notices.map((n) => [n.chatId, n.silent])).toEqual([
      ["a", true],
      ["b", undefined],
    ]);
  });

  it("shows the preview only when the user allows message text, with the sender's first name in groups", () => {
    const t = watch({ showText: true, previews: { b: "See you at noon", d: "Hi" } });
    t.chats.put(chat("b", { id: "m9", sender_id: "ann" }));
    t.chats.put(chat("d", { id: "m8", sender_id: "ann" }, { kind: "direct" }));
    t.fire();
    expect(t.notices.map((n) => n.body)).toEqual(["Ann: See you at noon", "Hi"]);
  });

  // 23:30 on a Wednesday in Berlin (21:30 UTC, summer time).
  const WEDNESDAY_NIGHT = Date.parse("2026-07-15T21:30:00Z");
  const NIGHTS = { start: 22 * 60, end: 7 * 60, tz: "Europe/Berlin", days: 127, mentions: true };
  it.each([
    ["inside quiet hours", { quiet: NIGHTS }, {}, 0],
    ["inside quiet hours, with a mention that breaks through", { quiet: NIGHTS }, { mentioned: true }, 1],
    ["with a mention while mentions do not break through", { quiet: { ...NIGHTS, mentions: false } }, { mentioned: true }, 0],
    ["on a day the hours are off (Wednesday is bit 2)", { quiet: { ...NIGHTS, days: 127 & ~(1 << 2) } }, {}, 1],
    ["outside the hours", { quiet: { ...NIGHTS, start: 23 * 60 + 45 } }, {}, 1],
    ["in an archived chat", {}, { archived: true }, 0],
  ])("a message %s raises the right number of notices", (_, options, extra, count) => {
    const t = watch({ ...options, now: WEDNESDAY_NIGHT });
    t.chats.put(chat("b", { id: "m9", sender_id: "ann" }, extra));
    t.fire();
    expect(t.notices.length).toBe(count);
  });

  it.each([
    ["the user's own message", chat("b", { id: "m9", sender_id: ME })],
    ["a message already read", chat("b", { id: "m9", sender_id: "bo" }, { unread: 0 })],
    ["a muted chat", chat("b", { id: "m9", sender_id: "bo" }, { muted_until: "2999-01-01T00:00:00Z" })],
    ["a mentions-only chat without a mention", chat("b", { id: "m9", sender_id: "bo" }, { mentions_only: true })],
    ["a reaction or an edit", chat("b", { id: "m9", sender_id: "bo", kind: "reaction" })],
  ])("stays quiet for %s", (_, changed) => {
    const t = watch();
    t.chats.put(changed);
    t.fire();
    expect(t.notices).toEqual([]);
  });

  it("a chat that left the list while the notices were collected raises none", () => {
    const t = watch();
    t.chats.put(chat("b", { id: "m9", sender_id: "bo" }));
    t.chats.remove("b");
    t.fire();
    expect(t.notices).toEqual([]);
  });
});

describe("a chat that is new to the list", () => {
  it("tells of its first message once the first pass is done", () => {
    const t = watch();
    t.chats.put(chat("new", { id: "m1", sender_id: "cy" }));
    t.fire();
    expect(t.notices.map((n) => n.chatId)).toEqual(["new"]);
  });
});

describe("a device with no stored chat list", () => {
  it("raises nothing for the chats of its first catch-up, and tells of what comes after", () => {
    const chats = new ChatList(ME, null);
    const timers: (() => void)[] = [];
    const feature = new NotificationsFeature({ me: ME, chats, preview: () => undefined, showText: () => false, setTimer: (fn) => timers.push(fn) });
    const notices: IncomingNotice[] = [];
    feature.onIncoming((n) => notices.push(n));
    chats.showAll([chat("a", { id: "m1", sender_id: "ann" }), chat("b", { id: "m2", sender_id: "bo" })]);
    timers.splice(0).forEach((fn) => fn());
    expect(notices).toEqual([]);
    chats.put(chat("b", { id: "m3", sender_id: "bo" }));
    timers.splice(0).forEach((fn) => fn());
    expect(notices.map((n) => n.chatId)).toEqual(["b"]);
  });
});

describe("a reminder that comes due", () => {
  it.each([
    [false, "A message in Team"],
    [true, "Team: Call the printer"],
  ])("reaches the desktop's notification path, with the message text only when shown (%s)", (showText, body) => {
    const t = watch({ showText });
    t.feature.raise({ title: "Reminder", body: "A message in Team", full: "Team: Call the printer", chatId: "a" });
    expect(t.notices).toEqual([{ title: "Reminder", body, chatId: "a" }]);
  });
});
