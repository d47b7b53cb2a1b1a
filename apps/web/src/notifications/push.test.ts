import { describe, expect, test } from "vitest";
import { MISSED_CALL_ACTIONS, noticeForPush, notificationPath, readPush } from "./push";

const push = (fields: Record<string, unknown>) => readPush(JSON.stringify(fields));

describe("reading a push", () => {
  test.each([
    ["not JSON", "{"],
    ["nothing", null],
    ["a list", "[1,2]"],
  ])("%s reads as an empty payload and still shows a plain notice", (_, text) => {
    const { show } = noticeForPush(readPush(text), "");
    expect(show).toMatchObject({ title: "Tovel", body: "You have a new message", tag: "tovel", actions: [] });
  });

  test("members that are not strings read as empty", () => {
    expect(push({ type: "message", chat_id: 7, title: { x: 1 } })).toMatchObject({ type: "message", chat_id: "", title: "" });
  });
});

describe("what a push shows", () => {
  test.each([
    // type, extra fields, stored tone → tag, silent, stays, actions
    ["message", { chat_id: "c1" }, "", "c1", false, false, 0],
    ["message", { chat_id: "c1", tone: "none" }, "", "c1", true, false, 0],
    ["message", { chat_id: "c1" }, "none", "c1", true, false, 0],
    ["message", { chat_id: "c1", tone: "chime" }, "none", "c1", false, false, 0],
    ["call", { chat_id: "c1", call_id: "k1" }, "", "call:k1", false, true, 0],
    ["call", { chat_id: "c1" }, "", "call:c1", false, true, 0],
    ["missed_call", { chat_id: "c1" }, "", "missed:c1", false, false, 4],
  ])("a %s push %j with stored tone %j", (type, extra, stored, tag, silent, stays, actions) => {
    const { closeTag, show } = noticeForPush(push({ type, title: "Ada", body: "New message from Ada", ...extra }), stored);
    expect(closeTag).toBeNull();
    expect(show).toMatchObject({ title: "Ada", tag, silent, requireInteraction: stays });
    expect(show!.actions).toHaveLength(actions);
  });

  test("a missed call carries the four actions in order", () => {
    const { show } = noticeForPush(push({ type: "missed_call", chat_id: "c1" }), "");
    expect(show!.actions.map((a) => a.title)).toEqual(["Call back", "Message", "Voice message", "Video message"]);
    expect(show!.actions).toBe(MISSED_CALL_ACTIONS);
  });

  test.each([
    ["missed", "video", "Missed video call", "missed:c1", false],
    ["ended", "", "Missed voice call", "missed:c1", false],
    ["answered_elsewhere", "voice", "Answered on another device", "call:k1", true],
    ["declined_elsewhere", "voice", "Declined on another device", "call:k1", true],
    ["", "voice", "Call ended", "call:k1", true],
  ])("a call that ends (%s) closes the ring and says %s", (reason, media, body, tag, quietAndBrief) => {
    const { closeTag, show } = noticeForPush(push({ type: "call_end", chat_id: "c1", call_id: "k1", caller: "Ben", reason, media }), "");
    expect(closeTag).toBe("call:k1");
    expect(show).toMatchObject({ title: "Ben", body, tag, silent: quietAndBrief, closeWhenVisible: quietAndBrief });
    if (tag.startsWith("missed:")) expect(show!.data.type).toBe("missed_call");
  });
});

describe("where a click leads", () => {
  test.each([
    [null, "", "/chats"],
    [{ chat_id: "" }, "call_back", "/chats"],
    [{ chat_id: "c 1", media: "video" }, "call_back", "/calls/c%201?media=video"],
    [{ chat_id: "c1", media: "" }, "call_back", "/calls/c1?media=voice"],
    [{ chat_id: "c1" }, "message", "/chats/c1?compose=text"],
    [{ chat_id: "c1" }, "voice_message", "/chats/c1?compose=voice"],
    [{ chat_id: "c1", message_id: "m/1" }, "video_message", "/chats/c1?compose=video"],
    [{ chat_id: "c1", message_id: "m/1" }, "", "/m/c1/m%2F1"],
    [{ chat_id: "c1" }, "", "/chats/c1"],
    [{ chat_id: "../x" }, "", "/chats/..%2Fx"],
  ])("%j with action %j leads to %s", (data, action, path) => {
    expect(notificationPath(data, action)).toBe(path);
  });
});
