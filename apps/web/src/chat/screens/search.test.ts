// What a search result shows: the piece of text around the match with the words marked, and the
// row's chat, sender, time and link.
import { describe, expect, test } from "vitest";
import type { ChatRecord } from "../../api/types";
import type { TimelineMessage } from "../types";
import { searchRow, searchScopes, snippet } from "./search";

const show = (pieces: { text: string; match: boolean }[]) => pieces.map((p) => (p.match ? `[${p.text}]` : p.text)).join("");

describe("the snippet", () => {
  const long = "We met at the old harbour early in the morning and then walked along the river for hours, talking about the trip to the mountains next spring, until lunch.";
  test.each([
    ["a short text whole, every match marked", "Lunch at noon? LUNCH!", ["lunch"], "[Lunch] at noon? [LUNCH]!"],
    ["several words, overlapping matches merged", "the bookshelf", ["book", "shelf", "ok"], "the [bookshelf]"],
    ["lines joined into one", "first line\n\n  second line", ["second"], "first line [second] line"],
    ["no match: the start", "nothing here", ["zzz"], "nothing here"],
    ["a long text from its start when the match is early", long, ["harbour"], long.slice(0, 60).replace("harbour", "[harbour]") + "…"],
    ["a long text cut around a late match, from a word", long, ["lunch"], "…" + long.slice(long.length - 60).replace(/^\S*\s/, "").replace("lunch", "[lunch]")],
  ])("%s", (_, text, words, shown) => {
    expect(show(snippet(text, words, 60))).toBe(shown);
  });

  test("the cut keeps a lead before a match in the middle", () => {
    const shown = show(snippet(long, ["trip"], 60));
    expect(shown.startsWith("…")).toBe(true);
    expect(shown.endsWith("…")).toBe(true);
    expect(shown).toContain("[trip]");
    expect(shown.indexOf("[trip]")).toBeGreaterThan(20);
  });
});

const chat = {
  id: "c 1",
  kind: "group",
  title: "Team",
  members: [
    { user: { id: "me", display_name: "Mia Jones" } },
    { user: { id: "ann", display_name: "Ann Lee" } },
  ],
} as unknown as ChatRecord;

const message = (extra: Partial<TimelineMessage>): TimelineMessage => ({
  id: "m/1",
  clientId: null,
  chatId: "c 1",
  seq: 1,
  senderId: "ann",
  createdAt: new Date(2026, 2, 10, 9, 5).getTime(),
  kind: "message",
  content: { type: "text", body: "See you at\n  Lunch" },
  system: null,
  edited: null,
  reactions: {},
  deleted: false,
  status: "sent",
  expiresAt: null,
  threadRoot: null,
  ...extra,
});

describe("a result row", () => {
  const now = new Date(2026, 2, 10, 18, 0).getTime();
  test("names the chat and the sender, shows the time and the plain text, and opens the message", () => {
    const row = searchRow(message({}), chat, "me", ["lunch"], now);
    expect(row).toMatchObject({ chat: "Team", sender: "Ann Lee", time: "9:05", href: "/chats/c%201?m=m%2F1" });
    expect(show(row.pieces)).toBe("See you at [Lunch]");
  });

  test("an own edited thread reply shows as You, with the edit, and opens in its thread", () => {
    const row = searchRow(message({ senderId: "me", edited: "lunch moved", threadRoot: "r1", createdAt: now - 86400000 }), chat, "me", ["lunch"], now);
    expect(row).toMatchObject({ sender: "You", time: "Yesterday", href: "/chats/c%201?thread=r1&m=m%2F1" });
    expect(show(row.pieces)).toBe("[lunch] moved");
  });

  test("a chat left since, and a sender no longer a member, still make a row", () => {
    const row = searchRow(message({ senderId: "gone" }), undefined, "me", ["lunch"], now);
    expect(row).toMatchObject({ chat: "", sender: "Someone" });
  });
});

test("the chats a search narrows to follow the list, without the assistant", () => {
  const chats = new Map<string, ChatRecord>([
    ["a", chat],
    ["b", { id: "b", kind: "assistant", title: "Oriska" } as ChatRecord],
    ["c", { id: "c", kind: "self" } as ChatRecord],
  ]);
  expect(searchScopes(["c", "b", "a", "missing"], chats, "me")).toEqual([
    { id: "c", name: "You" },
    { id: "a", name: "Team" },
  ]);
});
