// The chat list's filters, search, archived row and empty texts.
import { describe, expect, it } from "vitest";
import type { ChatRecord } from "../../api/types";
import type { MessagingState } from "../engine";
import { emptyText, listRows } from "./list";

const me = "me";
const chat = (id: string, extra: Partial<ChatRecord> = {}): ChatRecord => ({
  id,
  kind: "direct",
  title: id,
  members: [{ user: { id: me, display_name: "Me" } }, { user: { id: "u-" + id, display_name: `${id} Person` } }],
  ...extra,
});
function state(chats: ChatRecord[], previews: Record<string, string> = {}): MessagingState {
  return {
    chats: new Map(chats.map((c) => [c.id, c])),
    chatOrder: chats.map((c) => c.id),
    chatsFresh: true,
    previews: new Map(Object.entries(previews)),
    lastLines: new Map(),
    messages: new Map(),
    hasOlder: new Map(),
    errors: new Map(),
  };
}

describe("the chat list", () => {
  const s = state(
    [
      chat("ann", { unread: 2 }),
      chat("grp", { kind: "group", title: "Team", pinned: true, members: [] }),
      chat("old", { archived: true, unread: 3 }),
      chat("old2", { archived: true, marked_unread: true }),
      chat("star", { starred: true }),
      chat("bot", { kind: "assistant" }),
    ],
    { ann: "See you at noon" },
  );
  it.each([
    ["all", "", ["ann", "grp", "star"]],
    ["unread", "", ["ann"]],
    ["groups", "", ["grp"]],
    ["pinned", "", ["grp"]],
    ["favourites", "", ["star"]],
    ["archived", "", ["old", "old2"]],
    ["all", "NOON", ["ann"]],
  ] as const)("filter %s with search %j shows %j", (filter, search, ids) => {
    expect(listRows(s, me, filter, search).rows.map((r) => r.id)).toEqual(ids);
  });
  it("counts unread chats outside the archive and sums archived badges", () => {
    const { unreadCount, archivedRow } = listRows(s, me, "all", "");
    expect(unreadCount).toBe(1);
    expect(archivedRow).toEqual({ count: 2, badge: 4 });
    expect(listRows(s, me, "all", "x").archivedRow).toBeNull();
  });
  it("titles rows and says why a list is empty", () => {
    const rows = listRows(s, me, "all", "").rows;
    expect(rows.map((r) => r.title)).toEqual(["ann Person", "Team", "star Person"]);
    expect(rows[2]!.preview).toBe("No messages yet");
    expect(emptyText("all", "", false, false)).toBe("Loading your chats.");
    expect(emptyText("all", "", false, true)).toBe("No chats yet");
    expect(emptyText("unread", "", true, false)).toBe("No chats here");
    expect(emptyText("favourites", "", true, false)).toBe("Star a chat from its menu to keep it here.");
  });
});
