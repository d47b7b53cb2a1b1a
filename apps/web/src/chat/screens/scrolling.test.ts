// The timeline's scrolling rules: where the view stands, where a following view goes, what the
// reader has seen, and what the new-messages button counts.
import { describe, expect, test } from "vitest";
import type { TimelineMessage } from "../types";
import { arrivedAfter, firstUnread, followTop, newestSeen, positionOf, seenEnough, UNREAD_MARGIN } from "./scrolling";

describe("the view's position", () => {
  test.each([
    // scrollTop, scrollHeight, clientHeight → at bottom, away, near top
    [0, 500, 500, true, false, true],
    [1500, 2000, 500, true, false, false],
    [1421, 2000, 500, true, false, false],
    [1420, 2000, 500, false, false, false],
    [1260, 2000, 500, false, false, false],
    [1259, 2000, 500, false, true, false],
    [79, 2000, 500, false, true, true],
    [80, 2000, 500, false, true, false],
  ])("scrolled to %i of %i in %i", (scrollTop, scrollHeight, clientHeight, atBottom, away, nearTop) => {
    expect(positionOf({ scrollTop, scrollHeight, clientHeight })).toEqual({ atBottom, away, nearTop });
  });
});

describe("where a following view goes", () => {
  test.each([
    ["no unread message: the bottom", 3000, 600, null, 2400],
    ["content shorter than the view: the top", 400, 600, null, 0],
    ["the first unread well above the bottom: it stays at the top, under a margin", 3000, 600, 1000, 1000 - UNREAD_MARGIN],
    ["the first unread within the last screen: the bottom", 3000, 600, 2800, 2400],
    ["the first unread at the very top: the top", 3000, 600, 10, 0],
  ])("%s", (_, scrollHeight, clientHeight, holdAt, top) => {
    expect(followTop({ scrollHeight, clientHeight }, holdAt)).toBe(top);
  });
});

describe("what the reader has seen", () => {
  const view = { top: 100, bottom: 700 };
  test.each([
    ["wholly in view", { top: 200, bottom: 260 }, true],
    ["wholly in view but for rounding", { top: 99.5, bottom: 700.5 }, true],
    ["mostly in view at the bottom", { top: 650, bottom: 710 }, false],
    ["a sliver at the bottom", { top: 690, bottom: 750 }, false],
    ["a sliver at the top", { top: 50, bottom: 110 }, false],
    ["below the view", { top: 700, bottom: 760 }, false],
    ["above the view", { top: 20, bottom: 100 }, false],
    ["taller than the view, filling half of it", { top: 400, bottom: 2000 }, true],
    ["taller than the view, a third of it shown", { top: 500, bottom: 2000 }, false],
    ["of no height", { top: 300, bottom: 300 }, false],
  ])("a row %s: %s", (_, row, seen) => {
    expect(seenEnough(row, view)).toBe(seen);
  });

  test("the newest seen is the newest row shown enough, whatever the rows below it", () => {
    const rows = [
      { seq: 4, top: 40, bottom: 90 },
      { seq: 5, top: 100, bottom: 300 },
      { seq: 0, top: 300, bottom: 320 },
      { seq: 6, top: 320, bottom: 660 },
      { seq: 7, top: 660, bottom: 720 },
    ];
    expect(newestSeen(rows, view)).toBe(6);
    expect(newestSeen([], view)).toBe(0);
    // A view with no height (the chat is not shown) sees nothing.
    expect(newestSeen(rows, { top: 0, bottom: 0 })).toBe(0);
  });
});

const msg = (seq: number, senderId: string, extra: Partial<TimelineMessage> = {}): TimelineMessage => ({
  id: "m" + seq,
  clientId: null,
  chatId: "c",
  seq,
  senderId,
  createdAt: seq,
  kind: "message",
  content: { type: "text", body: "x" },
  system: null,
  edited: null,
  reactions: {},
  deleted: false,
  status: "sent",
  expiresAt: null,
  threadRoot: null,
  ...extra,
});

describe("unread and arrived messages", () => {
  const list = [
    msg(1, "ann"),
    msg(2, "me"),
    msg(3, "ann", { kind: "system", content: null }),
    msg(4, "ann", { content: { type: "vote", poll_id: "m1", options: [0] } }),
    msg(5, "me"),
    msg(6, "bob"),
    msg(7, "ann"),
    msg(0, "me", { status: "sending" }),
  ];
  test.each([
    [0, 1],
    [1, 6],
    [5, 6],
    [6, 7],
    [7, null],
  ])("after a read marker at %i the first unread is %s", (readSeq, seq) => {
    expect(firstUnread(list, readSeq, "me")).toBe(seq);
  });
  test.each([
    [0, 3],
    [1, 2],
    [6, 1],
    [7, 0],
  ])("after %i the button counts %i", (after, count) => {
    expect(arrivedAfter(list, after, "me")).toBe(count);
  });
});
