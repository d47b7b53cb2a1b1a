import { describe, expect, test } from "vitest";
import type { ChatRecord } from "../api/types";
import { orderChats, unreadTotal } from "./chatRules";

describe("unread totals", () => {
  const now = Date.parse("2024-06-01T12:00:00Z");
  const chats: ChatRecord[] = [
    { id: "a", kind: "direct", unread: 3 },
    { id: "b", kind: "group", unread: 0, marked_unread: true },
    { id: "c", kind: "group", unread: 5, archived: true },
    { id: "d", kind: "group", unread: 7, muted_until: "2024-06-02T00:00:00Z" },
    { id: "e", kind: "group", unread: 2, muted_until: "2024-05-01T00:00:00Z" },
    { id: "f", kind: "channel", unread: 4 },
  ];
  test("the title leaves out muted, archived and channel chats; the badge counts channels too", () => {
    expect(unreadTotal(chats, { channels: false, now })).toBe(3 + 1 + 2);
    expect(unreadTotal(chats, { channels: true, now })).toBe(3 + 1 + 2 + 4);
  });
});

describe("chat order", () => {
  test("pinned first, then newest message first, ties keep their place", () => {
    const chats = new Map<string, ChatRecord>([
      ["a", { id: "a", kind: "direct", last_message_at: "2026-01-01" }],
      ["b", { id: "b", kind: "direct", last_message_at: "2026-01-03" }],
      ["c", { id: "c", kind: "direct", last_message_at: "2026-01-01", pinned: true }],
      ["d", { id: "d", kind: "direct", last_message_at: "2026-01-01" }],
    ]);
    expect(orderChats(["d", "a", "b", "c"], chats)).toEqual(["c", "b", "d", "a"]);
  });
});
