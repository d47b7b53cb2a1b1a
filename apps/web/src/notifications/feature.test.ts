import { describe, expect, it } from "vitest";
import type { ChatRecord } from "../api/types";
import { ChatList } from "../chat/chatList";
import type { IncomingNotice } from "../session/feature";
import { NotificationsFeature } from "./feature";

const ME = "me";
const chat = (id: string, last: { id: string; sender_id: string; kind?: string } | null, extra: Partial<ChatRecord> = {}): ChatRecord => ({
  id,
  kind: "group",
  title: `Group ${id}`,
  unread: last && last.sender_id !== ME ? 1 : 0,
  last_message: last ? { kind: "message", ...last } : null,
  ...extra,
});

function watch(options: { showText?: boolean; previews?: Record<string, string> } = {}) {
  const chats = new ChatList(ME, null);
  const timers: (() => void)[] = [];
  const feature = new NotificationsFeature({
    me: ME,
    chats,
    preview: (id) => options.previews?.[id],
    showText: () => options.showText === true,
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
    expect(t.notices).toEqual([{ title: "Group a", body: "New message", chatId: "a" }]);
  });

  it("shows the preview only when the user allows message text", () => {
    const t = watch({ showText: true, previews: { b: "See you at noon" } });
    t.chats.put(chat("b", { id: "m9", sender_id: "bo" }));
    t.fire();
    expect(t.notices.map((n) => n.body)).toEqual(["See you at noon"]);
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
