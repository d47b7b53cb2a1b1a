// The timeline's pure rules: days, runs, albums, hidden calls, the context page, polls, deleting
// and the lines people read.
import { describe, expect, it } from "vitest";
import { directChat, timelineMessage } from "../fixtures";
import type { TimelineMessage } from "../types";
import {
  authorName,
  contextList,
  deleteConfirmation,
  deleteModeOf,
  disappearingNotice,
  groupAlbums,
  newMessagesLabel,
  pollTally,
  recipientLine,
  threadReplyCount,
  threadSummary,
  timelineItems,
  typingLine,
  withWholeCalls,
} from "./timeline";

const me = "me";
const chat = directChat;
const m = (id: string, senderId: string, createdAt: number, extra: Partial<TimelineMessage> = {}): TimelineMessage =>
  timelineMessage({ id, senderId, createdAt, content: { type: "text", body: id }, ...extra });
const photo = (id: string, sender: string, album: string, index: number, count = 3, extra: Partial<TimelineMessage> = {}) =>
  m(id, sender, 0, { content: { type: "media", kind: "photo", media: {}, album: { id: album, index, count } }, ...extra });
const call = (id: string, callId: string, event: string) => m(id, "ann", 0, { content: { type: "call", call_id: callId, media: "voice", event } });

describe("the timeline", () => {
  it("puts a separator before each day, starts runs on a new sender or day, and hides votes", () => {
    const now = new Date(2026, 5, 10, 12).getTime();
    const yesterday = now - 86400000;
    const items = timelineItems(
      [m("a", "ann", yesterday), m("b", "ann", yesterday + 1), m("v", "bob", now, { content: { type: "vote", poll_id: "p", options: [] } }), m("c", "ann", now), m("d", "bob", now)],
      now,
    );
    expect(items.map((i) => (i.type === "day" ? i.label : i.type === "message" ? `${i.message.id}${i.startsRun ? "*" : ""}` : "album"))).toEqual(["Yesterday", "a*", "b", "Today", "c*", "d*"]);
    expect(typingLine(["me", "u-x"], chat("x"), me)).toBe("x is typing…");
  });

  it("hides a call's start once its end or miss is in the list, and only that call's", () => {
    const items = timelineItems([call("s1", "c1", "started"), call("s2", "c2", "started"), call("e1", "c1", "ended"), call("s3", "c3", "started"), call("x3", "c3", "missed")]);
    expect(items.filter((i) => i.type === "message").map((i) => (i.type === "message" ? i.message.id : ""))).toEqual(["s2", "e1", "x3"]);
  });

  it.each([
    ["one full album, out of order", [photo("a2", "ann", "A", 2), photo("a0", "ann", "A", 0), photo("a1", "ann", "A", 1)], ["album:a0,a1,a2"]],
    ["a repeated index starts another run", [photo("a0", "ann", "A", 0), photo("b0", "ann", "A", 0), photo("b1", "ann", "A", 1)], ["a0", "album:b0,b1"]],
    ["another album id closes the run", [photo("a0", "ann", "A", 0), photo("a1", "ann", "A", 1), photo("b0", "ann", "B", 0)], ["album:a0,a1", "b0"]],
    ["another sender closes the run", [photo("a0", "ann", "A", 0), photo("a1", "bob", "A", 1)], ["a0", "a1"]],
    ["reaching the count closes the run", [photo("a0", "ann", "A", 0, 2), photo("a1", "ann", "A", 1, 2), photo("c0", "ann", "A", 0, 2)], ["album:a0,a1", "c0"]],
    ["a text between photos closes the run", [photo("a0", "ann", "A", 0), m("t", "ann", 0), photo("a1", "ann", "A", 1)], ["a0", "t", "a1"]],
    ["a file is never part of an album", [photo("a0", "ann", "A", 0), m("f", "ann", 0, { content: { type: "media", kind: "file", media: {} } })], ["a0", "f"]],
  ])("albums: %s", (_, list, expected) => {
    expect(groupAlbums(list).map((u) => (u.type === "single" ? u.message.id : "album:" + u.messages.map((x) => x.id).join(",")))).toEqual(expected);
  });

  it("gives an album the least advanced status of its members", () => {
    const album = (statuses: TimelineMessage["status"][]) => groupAlbums(statuses.map((s, i) => photo("p" + i, me, "A", i, statuses.length, { status: s })))[0];
    expect(album(["read", "delivered", "read"])).toMatchObject({ type: "album", status: "delivered" });
    expect(album(["read", "sending", "failed"])).toMatchObject({ status: "failed" });
    expect(album(["sent", "sending"])).toMatchObject({ status: "sending" });
  });

  it("names guests of a channel by first name with (Guest)", () => {
    const channel = chat("c", { kind: "channel", guests: ["g2"], members: [{ user: { id: "g1", display_name: "Gia Rossi" }, role: "guest" }, { user: { id: "g2", display_name: "Gus Lee" } }, { user: { id: "m", display_name: "Mo Diaz" } }] });
    expect(["g1", "g2", "m", "x"].map((id) => authorName(channel, id))).toEqual(["Gia (Guest)", "Gus (Guest)", "Mo Diaz", "Someone"]);
    expect(authorName({ ...channel, kind: "group" }, "g1")).toBe("Gia Rossi");
  });
});

describe("the context page", () => {
  const s = (id: string, seq: number, extra: Partial<TimelineMessage> = {}) => m(id, "ann", 0, { seq, ...extra });
  const ids = (list: TimelineMessage[]) => list.map((x) => x.id);

  it("joins only loaded messages up to the page's end while more follows it", () => {
    const page = [s("p10", 10), s("p11", 11), s("p12", 12)];
    const loaded = [s("l5", 5), s("p11", 11, { edited: "changed" }), s("l13", 13), s("echo", 0, { status: "sending" })];
    const merged = contextList(page, loaded, true);
    expect(ids(merged)).toEqual(["l5", "p10", "p11", "p12"]);
    expect(merged.find((x) => x.id === "p11")!.edited).toBe("changed");
  });

  it("joins the whole loaded list, echoes last, when nothing follows the page", () => {
    const page = [s("p12", 12), s("p10", 10)];
    const loaded = [s("echo", 0, { status: "sending" }), s("l13", 13), s("p12", 12)];
    expect(ids(contextList(page, loaded, false))).toEqual(["p10", "p12", "l13", "echo"]);
  });
});

describe("polls", () => {
  const poll = m("poll", "ann", 0, { seq: 1, content: { type: "poll", question: "Q", options: ["a", "b", "c"] } });
  const vote = (sender: string, seq: number, options: unknown[]) => m("v" + seq, sender, 0, { seq, content: { type: "vote", poll_id: "poll", options } });

  it.each([
    ["no votes", false, [], [0, 0, 0], "No votes yet"],
    ["each voter's last vote counts", false, [vote("ann", 2, [0]), vote("ann", 3, [1]), vote("bob", 4, [1])], [0, 2, 0], "2 people have voted. See who."],
    ["single choice keeps the first option", false, [vote("ann", 2, [2, 0])], [0, 0, 1], "1 person has voted. See who."],
    ["repeats and unknown options are dropped", true, [vote("ann", 2, [1, 1, 7, 2])], [0, 1, 1], "1 person has voted. See who."],
    ["a cleared vote is no vote", false, [vote("ann", 2, [0]), vote("ann", 3, [])], [0, 0, 0], "No votes yet"],
    ["an echo counts after stored votes", false, [vote(me, 0, [2]), vote(me, 5, [0])], [0, 0, 1], "1 person has voted. See who."],
  ])("%s", (_, multiple, votes, counts, summary) => {
    const p = { ...poll, content: { ...poll.content!, multiple } };
    const tally = pollTally(p, [p, ...votes], me);
    expect(tally.counts).toEqual(counts);
    expect(tally.summary).toBe(summary);
  });

  it("lists who chose each option", () => {
    const p = { ...poll, content: { ...poll.content!, multiple: true } };
    expect(pollTally(p, [vote("ann", 2, [0, 2]), vote("bob", 3, [2]), vote("ann", 4, [2])], me).voters).toEqual([[], [], ["ann", "bob"]]);
  });

  it("ignores votes for another poll", () => {
    const other = m("vx", "bob", 0, { seq: 2, content: { type: "vote", poll_id: "other", options: [0] } });
    expect(pollTally(poll, [poll, other], me).people).toBe(0);
  });
});

describe("deleting", () => {
  it.each([
    [1, "everyone", "chat", "Delete this message?", "It will be removed for everyone in this chat. This cannot be undone."],
    [1, "choice", "channel", "Delete this message?", "Delete for everyone removes it for everyone in this channel. Delete for me removes it from your devices only. This cannot be undone."],
    [3, "choice", "thread", "Delete 3 messages?", "Delete for everyone removes them for everyone in this thread. Delete for me removes them from your devices only. This cannot be undone."],
    [1, "me", "chat", "Delete this message for you?", "It is removed from all your devices. Others in the chat keep it."],
    [2, "me", "chat", "Delete 2 messages for you?", "They are removed from all your devices. Others in the chat keep them."],
  ] as const)("%i message(s), %s, in a %s", (n, mode, kind, title, text) => {
    expect(deleteConfirmation(n, mode, kind)).toMatchObject({ title, text });
  });

  it("offers delete for everyone only when every message may go, and never with a failed echo", () => {
    const group = chat("g", { kind: "group", role: "member" });
    const mine = m("a", me, 0), theirs = m("b", "ann", 0), echo = m("e", me, 0, { seq: 0, status: "failed" });
    expect(deleteModeOf([mine], me, group)).toBe("choice");
    expect(deleteModeOf([mine, theirs], me, group)).toBe("me");
    expect(deleteModeOf([mine, theirs], me, { ...group, role: "admin" })).toBe("choice");
    expect(deleteModeOf([theirs], me, { ...chat("d"), role: "admin" })).toBe("me");
    expect(deleteModeOf([mine, echo], me, group)).toBe("me");
  });

  it("takes every message of a chosen call along", () => {
    const list = [call("s1", "c1", "started"), call("e1", "c1", "ended"), call("s2", "c2", "started"), m("t", "ann", 0)];
    expect(withWholeCalls(["e1", "t"], list).sort()).toEqual(["e1", "s1", "t"]);
  });
});

describe("lines", () => {
  it.each([
    [0, "Go to the newest message"],
    [1, "1 new message. Go to the newest"],
    [5, "5 new messages. Go to the newest"],
    [99, "99 new messages. Go to the newest"],
    [100, "99+ new messages. Go to the newest"],
  ])("the new-messages button for %i", (n, label) => expect(newMessagesLabel(n)).toBe(label));

  it.each([
    [0, null],
    [null, null],
    [86400, "New messages disappear 24 hours after they are sent."],
    [604800, "New messages disappear 7 days after they are sent."],
    [7776000, "New messages disappear 90 days after they are sent."],
  ])("the disappearing notice for %s", (s, line) => expect(disappearingNotice(s)).toBe(line));

  it("sums up a thread and counts the larger of the root's number and the shown replies", () => {
    const at = new Date(2026, 0, 2, 9, 5).getTime();
    expect(threadSummary(m("r", "ann", 0, { replyCount: 1, lastReplyAt: at }))).toEqual({ replies: "1 reply", last: "last at 09:05" });
    expect(threadSummary(m("r", "ann", 0, { replyCount: 4, lastReplyAt: at }))?.replies).toBe("4 replies");
    expect(threadSummary(m("r", "ann", 0))).toBeNull();
    const notice = m("n", "ann", 0, { content: { type: "notice", event: "oriska_asked" } });
    expect(threadReplyCount(m("r", "ann", 0, { replyCount: 5 }), [m("a", "ann", 0), notice])).toBe(5);
    expect(threadReplyCount(m("r", "ann", 0, { replyCount: 1 }), [m("a", "ann", 0), m("b", "ann", 0), notice])).toBe(2);
  });

  it.each([
    [{ read: true, read_at: "2026-06-10T08:05:00", delivered: true, delivered_at: null }, "Read today at 08:05"],
    [{ read: true, read_at: null, delivered: true, delivered_at: null }, "Read"],
    [{ read: false, read_at: null, delivered: true, delivered_at: "2026-06-09T20:00:00" }, "Delivered yesterday at 20:00"],
    [{ read: false, read_at: null, delivered: true, delivered_at: "garbage" }, "Delivered"],
    [{ read: false, read_at: null, delivered: false, delivered_at: null }, "Not delivered yet"],
  ])("message info row %j", (r, line) => {
    expect(recipientLine({ user_id: "u", ...r }, new Date(2026, 5, 10, 12).getTime())).toBe(line);
  });
});
