import { describe, expect, it } from "vitest";
import { callLine, callPhase, featuredTile, findCallKey, formatTalkTime, gridColumns, isMissed, missedCount, newestRecord, outcomeOf } from "./rules";
import type { CallParticipant, CallRecord } from "./types";

const p = (user_id: string, state: CallParticipant["state"], extra: Partial<CallParticipant> = {}): CallParticipant => ({ user_id, state, ringing_at: null, busy: false, ...extra });
const call = (over: Partial<CallRecord>): CallRecord => ({
  id: "c",
  chat_id: "chat",
  media: "voice",
  huddle: false,
  started_by: "me",
  started_at: "2030-01-01T10:00:00.000Z",
  answered_at: null,
  ended_at: null,
  participants: [p("me", "joined")],
  ...over,
});
const END = "2030-01-01T10:01:00.000Z";

describe("call rules", () => {
  it.each([
    ["all declined", [p("b", "declined"), p("c", "declined")], "declined"],
    ["a silenced callee does not count against declined", [p("b", "declined"), p("c", "silenced")], "declined"],
    ["one rang and missed", [p("b", "declined"), p("c", "missed", { ringing_at: END })], "no_answer"],
    ["nobody's device rang", [p("b", "missed")], "unavailable"],
  ] as const)("gives the outcome of an unanswered call: %s", (_, others, outcome) => {
    expect(outcomeOf(call({ ended_at: END, participants: [p("me", "joined"), ...others] }), "me")).toBe(outcome);
  });

  it("has no outcome for answered calls, huddles, running calls or other people's calls", () => {
    const others = [p("b", "declined")];
    expect(outcomeOf(call({ ended_at: END, answered_at: END, participants: others }), "me")).toBeNull();
    expect(outcomeOf(call({ ended_at: END, huddle: true, participants: others }), "me")).toBeNull();
    expect(outcomeOf(call({ participants: others }), "me")).toBeNull();
    expect(outcomeOf(call({ ended_at: END, started_by: "b", participants: others }), "me")).toBeNull();
  });

  it("tells the phase and whether the call was missed", () => {
    expect(callPhase(call({ participants: [p("me", "joined"), p("b", "ringing")] }), "me")).toBe("calling");
    expect(callPhase(call({ participants: [p("me", "joined"), p("b", "ringing", { ringing_at: END })] }), "me")).toBe("ringing");
    expect(callPhase(call({ answered_at: END }), "me")).toBe("answered");
    expect(isMissed(call({ started_by: "b", ended_at: END, participants: [p("me", "ringing")] }), "me")).toBe(true);
    expect(isMissed(call({ started_by: "b", participants: [p("me", "silenced")] }), "me")).toBe(true);
    expect(isMissed(call({ started_by: "b", ended_at: END, participants: [p("me", "declined")] }), "me")).toBe(false);
  });

  it("keeps what a realtime event knows when a request's answer is older", () => {
    const fromRequest = call({ participants: [p("me", "joined"), p("b", "ringing")] });
    const rang = newestRecord(fromRequest, call({ participants: [p("me", "joined"), p("b", "ringing", { ringing_at: END })] }));
    expect(rang.participants[1]!.ringing_at).toBe(END);
    const declined = newestRecord(fromRequest, call({ participants: [p("me", "joined"), p("b", "declined")] }));
    expect(declined.participants[1]!.state).toBe("declined");
    expect(newestRecord(fromRequest, call({ ended_at: END })).ended_at).toBe(END);
  });

  it("takes only the caller's key, newest first", () => {
    const started = (key: string) => ({ type: "call", call_id: "c", media: "voice", event: "started", key });
    const messages = [
      { senderId: "me", content: started("old") },
      { senderId: "me", content: started("new") },
      { senderId: "eve", content: started("forged") },
      { senderId: "me", content: { ...started("other"), call_id: "d" } },
    ];
    expect(findCallKey(messages, "c", "me")).toBe("new");
    expect(findCallKey(messages, "c", "nobody")).toBeNull();
  });

  it("formats talk time and lays out the grid", () => {
    expect([formatTalkTime(0), formatTalkTime(65), formatTalkTime(3600), formatTalkTime(3725)]).toEqual(["0:00", "1:05", "1:00:00", "1:02:05"]);
    // Tiles in the grid: nine use three columns, ten use four on a wide window and three on a narrow one.
    expect([1, 2, 4, 5, 9, 10, 16, 17, 25, 26].map((n) => gridColumns(n, false))).toEqual([1, 2, 2, 3, 3, 4, 4, 5, 5, 6]);
    expect(gridColumns(10, true)).toBe(3);
  });

  it("writes the chat line of a call message", () => {
    expect(callLine({ media: "video", event: "ended", duration: 65 }, "me", "me")).toBe("Video call · 1:05");
    expect(callLine({ media: "voice", event: "missed" }, "bob", "me")).toBe("Missed voice call");
    expect(callLine({ media: "voice", event: "missed" }, "me", "me")).toBe("Voice call, not answered");
  });

  it("counts the calls missed since the later of this device's and the account's last look", () => {
    const at = (minute: number) => `2030-01-01T10:${String(minute).padStart(2, "0")}:00.000Z`;
    const history = [
      call({ id: "missed-late", started_by: "b", started_at: at(30), ended_at: at(31), participants: [p("me", "ringing"), p("b", "joined")] }),
      call({ id: "silenced", started_by: "b", started_at: at(20), participants: [p("me", "silenced")] }),
      call({ id: "answered", started_by: "b", started_at: at(25), participants: [p("me", "joined")] }),
      call({ id: "declined", started_by: "b", started_at: at(26), participants: [p("me", "declined")] }),
      call({ id: "mine", started_by: "me", started_at: at(27), ended_at: at(28), participants: [p("me", "joined"), p("b", "missed")] }),
      call({ id: "missed-early", started_by: "b", started_at: at(5), participants: [p("me", "missed")] }),
    ];
    expect([
      missedCount(history, "me", null, null),
      missedCount(history, "me", at(10), null),
      missedCount(history, "me", at(10), at(21)),
      missedCount(history, "me", at(40), at(21)),
      missedCount(history, "me", "garbage", undefined),
    ]).toEqual([3, 2, 1, 0, 3]);
  });

  it.each([
    // tiles as identity:flags (s screen, t talking, c camera), pinned → featured
    [["a", "b:c", "c:c"], "c", "c"],
    [["a", "b:c", "c"], "c", "b"],
    [["a:c", "b:tc", "c:c"], "c", "b"],
    [["a:c", "b:s", "c:tc"], "c", "b"],
    [["a", "b"], null, "a"],
    [["a:c", "b:c"], "gone", "a"],
  ])("features %j with %s pinned: %s", (tiles, pinned, expected) => {
    const list = tiles.map((t) => {
      const [identity, flags = ""] = t.split(":");
      return { identity: identity!, screen: flags.includes("s") ? {} : null, speaking: flags.includes("t"), cameraOn: flags.includes("c") };
    });
    expect(featuredTile(list, pinned)?.identity).toBe(expected);
  });
});
