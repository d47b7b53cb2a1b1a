import { describe, expect, it } from "vitest";
import { channelName, emojiFor, suggestChannels, suggestEmoji, suggestPeople, triggerAt } from "./suggestions";

describe("suggestions", () => {
  it.each([
    ["@ at a line start", "@an", { kind: "mention", query: "an", at: 0 }],
    ["@ after a space, with spaces in the query", "hi @ann ar", { kind: "mention", query: "ann ar", at: 3 }],
    ["@ after a parenthesis", "(@b", { kind: "mention", query: "b", at: 1 }],
    ["@ inside a word", "mail@b", null],
    ["a query over 40 characters", "@" + "a".repeat(41), null],
    ["# for channels", "see #gen", { kind: "channel", query: "gen", at: 4 }],
    [": needs two word characters", "so :s", null],
    [": with two", "so :sm", { kind: "emoji", query: "sm", at: 3 }],
  ])("%s", (_name, before, expected) => {
    expect(triggerAt(before)).toEqual(expected);
  });

  it("rank people by a name or handle that starts with the query, then alphabetically, without the user", () => {
    const people = [
      { id: "me", name: "Annie Me" },
      { id: "1", name: "Joanna", handle: "jo" },
      { id: "2", name: "Anna", handle: "anna" },
      { id: "3", name: "Ann", handle: null },
      { id: "4", name: "Bob", handle: "annex" },
    ];
    expect(suggestPeople(people, "me", "ann").map((s) => s.label)).toEqual(["Ann", "Anna", "Bob", "Joanna"]);
    expect(suggestPeople(people, "me", "ann")[1]).toMatchObject({ value: "2", detail: "@anna" });
    expect(suggestPeople(Array.from({ length: 20 }, (_, i) => ({ id: String(i), name: "P" + i })), "me", "p")).toHaveLength(8);
  });

  it("name channels so that the reference reads back whole", () => {
    expect(channelName("Team chat!")).toBe("team-chat");
    expect(suggestChannels([{ name: "team-chat" }, { name: "general" }], "chat").map((s) => s.label)).toEqual(["#team-chat"]);
  });

  it("emoji: shortcodes that start with the query first, shortest first, then inner words", () => {
    expect(suggestEmoji("he").map((s) => s.detail).slice(0, 2)).toEqual([":heart:", ":heart_eyes:"]);
    expect(suggestEmoji("eyes").map((s) => s.detail)).toEqual([":eyes:", ":heart_eyes:", ":roll_eyes:"]);
    expect(emojiFor("tada")).toBe("🎉");
    expect(emojiFor("nope")).toBeNull();
  });
});
