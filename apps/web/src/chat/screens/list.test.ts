// The chat list's filters, search, archived row and empty texts.
import { describe, expect, it } from "vitest";
import type { ChatRecord } from "../../api/types";
import type { MessagingState } from "../engine";
import { ApiError } from "../../api/errors";
import { directChat } from "../fixtures";
import { FAR_FUTURE } from "../texts";
import { actionFailure, deleteConfirmation, emptyText, listRows, muteText, muteUntil, MUTE_DURATIONS, notificationLevel, rowOf, selectionActions, selectRange, starToast, swipeAction, toggleSelected } from "./list";

const me = "me";
const chat = directChat;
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

describe("muting", () => {
  // Sunday 13 December 2026, 10:05 local time.
  const now = new Date(2026, 11, 13, 10, 5).getTime();
  it.each([
    ["For 1 hour", "Muted until 11:05."],
    ["For 8 hours", "Muted until 18:05."],
    ["For 1 week", "Muted until Sun 20 Dec at 10:05."],
    ["Until I turn it back on", "Muted until you turn it back on."],
  ])("%s says %j", (label, text) => {
    const duration = MUTE_DURATIONS.find((d) => d.label === label)!;
    expect(muteText(muteUntil(duration.ms, now), now)).toBe(text);
  });
  it.each([
    [new Date(2026, 11, 14, 2, 5), "Muted until tomorrow at 02:05."],
    [new Date(2026, 11, 17, 23, 0), "Muted until Thursday at 23:00."],
    [new Date(2027, 0, 2, 8, 0), "Muted until Sat 2 Jan at 08:00."],
  ])("an end at %s says %j", (end, text) => {
    expect(muteText(end.toISOString(), now)).toBe(text);
  });
  it("treats any year after 3000 as until turned back on, and a past mute as no mute", () => {
    expect(muteUntil(null)).toBe(FAR_FUTURE);
    expect(muteText("3001-01-01T00:00:00Z", now)).toBe("Muted until you turn it back on.");
    const past = chat("g", { kind: "group", muted_until: new Date(now - 1000).toISOString(), mentions_only: true });
    expect(rowOf(past, state([past]), me, now).muted).toBe(false);
    expect(notificationLevel(past, now)).toBe("mentions");
    expect(notificationLevel({ ...past, muted_until: FAR_FUTURE }, now)).toBe("muted");
    expect(notificationLevel({ ...past, mentions_only: false }, now)).toBe("all");
  });
  it("words starring a channel for its space", () => {
    expect(starToast(chat("c", { kind: "channel" }), true)).toBe("Starred. It shows at the top of the space.");
    expect(starToast(chat("d"), true)).toBe("Added to Starred.");
    expect(starToast(chat("c", { kind: "channel" }), false)).toBe("Removed from Starred.");
  });
});

describe("selecting several chats", () => {
  const order = ["a", "b", "c", "d", "e"];
  it.each([
    [[], "b", "d", ["b", "c", "d"]],
    [["a"], "d", "b", ["a", "b", "c", "d"]],
    [["e"], null, "c", ["c", "e"]],
    [[], "gone", "c", ["c"]],
    [["a"], "a", "missing", ["a"]],
  ] as const)("with %j selected, anchor %s, shift-clicking %s selects %j", (before, anchor, id, after) => {
    expect([...selectRange(order, new Set(before), anchor, id)].sort()).toEqual(after);
  });
  it("toggles a row in and out", () => {
    const one = toggleSelected(new Set(), "a");
    expect([...one]).toEqual(["a"]);
    expect([...toggleSelected(one, "a")]).toEqual([]);
  });

  const rows = (...chats: ChatRecord[]) => chats.map((c) => rowOf(c, state(chats), me));
  it.each([
    ["plain direct chats", rows(chat("a"), chat("b")), { pin: "Pin", mute: "Mute", archive: "Archive", read: "Mark as unread", delete: true }],
    ["a group among them", rows(chat("a", { unread: 1 }), chat("g", { kind: "group", members: [] })), { pin: "Pin", mute: "Mute", archive: "Archive", read: "Mark as read", delete: false }],
    ["the own notes chat", rows(chat("s", { kind: "self" })), { delete: false }],
    [
      "all pinned, muted and archived",
      rows(chat("a", { pinned: true, archived: true, muted_until: FAR_FUTURE, marked_unread: true }), chat("b", { pinned: true, archived: true, muted_until: FAR_FUTURE })),
      { pin: "Unpin", mute: "Unmute", archive: "Unarchive", read: "Mark as read", delete: true },
    ],
    ["one pinned of two", rows(chat("a", { pinned: true }), chat("b")), { pin: "Pin" }],
  ])("%s offer %j", (_, selected, offered) => {
    expect(selectionActions(selected)).toMatchObject(offered);
  });
  it("asks before deleting, naming one chat or counting several", () => {
    expect(deleteConfirmation(rows(chat("ann")))).toEqual({
      title: "Delete your chat with ann Person?",
      body: "It is removed from your list and from all your devices. Ann Person keeps their copy. A new message brings the chat back.",
      action: "Delete chat",
    });
    expect(deleteConfirmation(rows(chat("a"), chat("b"), chat("c")))).toEqual({
      title: "Delete 3 chats?",
      body: "They are removed from your list and from all your devices. The other people keep their copies. A new message brings a chat back.",
      action: "Delete chats",
    });
  });
});

describe("swipes and failures", () => {
  it.each([
    [64, 0, "pin"],
    [-64, 10, "archive"],
    [63, 0, null],
    [-80, 90, null],
    [0, 0, null],
  ] as const)("a swipe of (%d, %d) means %s", (dx, dy, action) => {
    expect(swipeAction(dx, dy)).toBe(action);
  });
  it.each([
    ["offline", new ApiError(500, "Busy."), true, "You are offline. Try again when you are connected."],
    ["a fetch without an answer", new TypeError("Failed to fetch"), false, "You are offline. Try again when you are connected."],
    ["a refusal", new ApiError(403, "Only the group's admins can do that."), false, "Only the group's admins can do that."],
    ["an error with a message", new Error("This chat is not available."), false, "This chat is not available."],
    ["anything else", "x", false, "That did not work. Try again."],
  ])("%s reads %j", (_, error, offline, text) => {
    expect(actionFailure(error, offline)).toBe(text);
  });
});
