// Which messages can be forwarded and where to, how the picker's filter matches, and what a poll
// form may send.
import { describe, expect, test } from "vitest";
import type { ChatRecord } from "../../api/types";
import { timelineMessage } from "../fixtures";
import type { TimelineMessage } from "../types";
import { CANNOT_FORWARD, forwardedText, forwardRefusal, forwardTargets, mayPost, offersForward, pollContent } from "./forward";

const ME = "me";
const message = (over: Partial<TimelineMessage> = {}): TimelineMessage => timelineMessage({ seq: 4, ...over });

describe("what can be forwarded", () => {
  test.each([
    ["a text", {}, true, null],
    ["media", { content: { type: "media", kind: "image", media: { key: "k" } } }, true, null],
    ["a location", { content: { type: "location", lat: 1, lng: 2 } }, true, null],
    ["a contact", { content: { type: "contact", user_id: "u", name: "U" } }, true, null],
    ["a poll", { content: { type: "poll", question: "q", options: ["a", "b"] } }, true, CANNOT_FORWARD],
    ["a call", { content: { type: "call", call_id: "x" } }, true, CANNOT_FORWARD],
    ["a deleted message", { deleted: true, content: null }, false, CANNOT_FORWARD],
    ["a deleted message that kept its content", { deleted: true }, false, CANNOT_FORWARD],
    ["an unreadable message", { content: null, problem: "missing_key" }, false, CANNOT_FORWARD],
    ["a failed echo", { seq: 0, status: "failed" as const }, false, CANNOT_FORWARD],
    ["a system line", { kind: "system" as const, content: null }, false, CANNOT_FORWARD],
  ])("%s", (_, over, offered, refusal) => {
    const m = message(over as Partial<TimelineMessage>);
    expect(offersForward(m)).toBe(offered);
    expect(forwardRefusal([m])).toBe(refusal);
  });

  test("one message that cannot go refuses the whole selection; nothing chosen refuses too", () => {
    expect(forwardRefusal([message(), message({ id: "m2", content: { type: "poll", question: "q", options: [] } })])).toBe(CANNOT_FORWARD);
    expect(forwardRefusal([message(), message({ id: "m2" })])).toBeNull();
    expect(forwardRefusal([])).toBe(CANNOT_FORWARD);
  });
});

describe("forward targets", () => {
  const person = (id: string, name: string) => ({ user: { id, display_name: name } });
  const chats: ChatRecord[] = [
    { id: "d", kind: "direct", members: [person(ME, "Me"), person("ann", "Ann Lee")], only_admins_post: true, role: "member" },
    { id: "bot", kind: "assistant", title: "Assistant" },
    { id: "quiet", kind: "group", title: "Announcements", only_admins_post: true, role: "member" },
    { id: "mine", kind: "group", title: "Board", only_admins_post: true, role: "admin" },
    { id: "own", kind: "group", title: "Owners", only_admins_post: true, role: "owner" },
    { id: "g", kind: "group", title: "Team", only_admins_post: false, role: "member" },
    { id: "ch", kind: "channel", title: "general", space_id: "s", space_name: "Acme", role: "member" },
    { id: "self", kind: "self" },
  ];
  // The list's order is not the order the records were loaded in.
  const state = { chats: new Map(chats.map((c) => [c.id, c])), chatOrder: ["ch", "g", "bot", "quiet", "d", "mine", "own", "self", "gone"] };

  test("chats the user may post in, in list order, without the assistant; channels show their space", () => {
    expect(forwardTargets(state, ME)).toEqual([
      { id: "ch", title: "#general", detail: "Channel in Acme" },
      { id: "g", title: "Team", detail: null },
      { id: "d", title: "Ann Lee", detail: null },
      { id: "mine", title: "Board", detail: null },
      { id: "own", title: "Owners", detail: null },
      { id: "self", title: "You", detail: null },
    ]);
  });

  test.each([
    ["", ["ch", "g", "d", "mine", "own", "self"]],
    ["  ", ["ch", "g", "d", "mine", "own", "self"]],
    ["LEE", ["d"]],
    ["ann", ["ch", "d"]],
    ["acme", ["ch"]],
    ["channel in", ["ch"]],
    ["#gen", ["ch"]],
    [" team ", ["g"]],
    ["o", ["mine", "own", "self"]],
    ["assistant", []],
    ["announce", []],
    ["zzz", []],
  ])("filter %j", (filter, ids) => {
    expect(forwardTargets(state, ME, filter).map((t) => t.id)).toEqual(ids);
  });

  test.each([
    [{ kind: "direct", only_admins_post: true, role: "member" }, true],
    [{ kind: "group" }, true],
    [{ kind: "group", only_admins_post: true, role: "member" }, false],
    [{ kind: "group", only_admins_post: true }, false],
    [{ kind: "channel", only_admins_post: true, role: "admin" }, true],
    [{ kind: "channel", only_admins_post: true, role: "owner" }, true],
  ])("who may post: %j", (chat, may) => {
    expect(mayPost({ id: "x", ...chat } as ChatRecord)).toBe(may);
  });

  test("toast after forwarding", () => {
    expect(forwardedText(1)).toBe("Forwarded.");
    expect(forwardedText(3)).toBe("Forwarded to 3 chats.");
  });
});

describe("poll form", () => {
  const opts = (n: number) => Array.from({ length: n }, (_, i) => `Option ${i + 1}`);
  test.each<[string, string, string[], boolean, unknown]>([
    ["trims the question and options and drops blank ones", "  Lunch?  ", [" Pizza ", "", "   ", "Soup"], false, { type: "poll", question: "Lunch?", options: ["Pizza", "Soup"], multiple: false }],
    ["keeps multiple", "Days?", ["Mon", "Tue", "Wed"], true, { type: "poll", question: "Days?", options: ["Mon", "Tue", "Wed"], multiple: true }],
    ["a question of exactly 200 characters", "q".repeat(200), ["a", "b"], false, { type: "poll", question: "q".repeat(200), options: ["a", "b"], multiple: false }],
    ["counts an emoji as one character", "🍕".repeat(200), ["a", "b"], false, { type: "poll", question: "🍕".repeat(200), options: ["a", "b"], multiple: false }],
    ["an option of exactly 100 characters", "Q", ["o".repeat(100), "b"], false, { type: "poll", question: "Q", options: ["o".repeat(100), "b"], multiple: false }],
    ["twelve options", "Q", opts(12), false, { type: "poll", question: "Q", options: opts(12), multiple: false }],
    ["thirteen fields with one blank", "Q", [...opts(12), " "], false, { type: "poll", question: "Q", options: opts(12), multiple: false }],
  ])("%s", (_, question, options, multiple, content) => {
    expect(pollContent(question, options, multiple)).toEqual({ content });
  });

  test.each<[string, string, string[], string]>([
    ["no question", "   ", ["a", "b"], "Write a question for the poll."],
    ["a question of 201 characters", "q".repeat(201), ["a", "b"], "The question can have at most 200 characters."],
    ["one option left after dropping blanks", "Q", ["a", " ", ""], "Give at least two options."],
    ["no options", "Q", [], "Give at least two options."],
    ["an option of 101 characters", "Q", ["o".repeat(101), "b"], "Each option can have at most 100 characters."],
    ["thirteen options", "Q", opts(13), "A poll can have at most 12 options."],
  ])("refuses %s", (_, question, options, error) => {
    expect(pollContent(question, options, false)).toEqual({ error });
  });
});
