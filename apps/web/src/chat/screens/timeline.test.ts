// The timeline's day separators, runs and typing line.
import { describe, expect, it } from "vitest";
import type { ChatRecord } from "../../api/types";
import type { TimelineMessage } from "../types";
import { timelineItems, typingLine } from "./timeline";

const me = "me";
const chat = (id: string, extra: Partial<ChatRecord> = {}): ChatRecord => ({
  id,
  kind: "direct",
  title: id,
  members: [{ user: { id: me, display_name: "Me" } }, { user: { id: "u-" + id, display_name: `${id} Person` } }],
  ...extra,
});
describe("the timeline", () => {
  const m = (id: string, senderId: string, createdAt: number, extra: Partial<TimelineMessage> = {}): TimelineMessage => ({
    id, clientId: null, chatId: "c", seq: 1, senderId, createdAt, kind: "message", content: { type: "text", body: id }, system: null,
    edited: null, reactions: {}, deleted: false, status: "sent", expiresAt: null, threadRoot: null, ...extra,
  });
  it("puts a separator before each day, starts runs on a new sender or day, and hides votes", () => {
    const now = new Date(2026, 5, 10, 12).getTime();
    const yesterday = now - 86400000;
    const items = timelineItems(
      [m("a", "ann", yesterday), m("b", "ann", yesterday + 1), m("v", "bob", now, { content: { type: "vote", poll_id: "p", options: [] } }), m("c", "ann", now), m("d", "bob", now)],
      now,
    );
    expect(items.map((i) => (i.type === "day" ? i.label : `${i.message.id}${i.startsRun ? "*" : ""}`))).toEqual(["Yesterday", "a*", "b", "Today", "c*", "d*"]);
    expect(typingLine(["me", "u-x"], chat("x"), me)).toBe("x is typing…");
  });
});
