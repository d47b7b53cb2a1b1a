import { describe, expect, test } from "vitest";
import { indicatorText } from "./ConnectionIndicator";
import { appLinkRoute, classifyLink, openChatTarget, safeReturnTo, webLinkRoute } from "./deepLinks";
import { sharedText } from "./share";
import { titleFor } from "./title";

const CHAT = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const chat = CHAT.toLowerCase();
const MSG = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const ORIGINS = ["https://app.tovel.example", "https://eu.tovel.example"];

describe("tovel: links", () => {
  test.each([
    ["tovel:chat/1234567", "/chat/1234567"],
    ["tovel://chat/123456789012345/", "/chat/123456789012345"],
    ["tovel:chat/123456", null],
    ["tovel:chat/1234567890123456", null],
    [`tovel://chat/${CHAT}`, `/chats/${chat}`],
    [`tovel:chat/${CHAT}?m=${MSG}`, `/m/${chat}/${MSG.toLowerCase()}`],
    [`tovel:chat/${CHAT}?m=not-a-uuid`, `/chats/${chat}`],
    [`tovel:chat/${CHAT}?compose=voice`, `/chats/${chat}?compose=voice`],
    [`tovel:chat/${CHAT}?compose=fax`, `/chats/${chat}`],
    [`tovel:chat/${CHAT}/extra`, null],
    ["tovel:chat/not-a-uuid", null],
    [`tovel:call/${CHAT}?media=video`, `/calls/${chat}?media=video`],
    [`tovel:call/${CHAT}?media=VIDEO`, `/calls/${chat}?media=voice`],
    [`tovel:call/${CHAT}`, `/calls/${chat}?media=voice`],
    ["tovel:share", "/share"],
    [`tovel:share?text=hi%20there&title=T&url=https%3A%2F%2Fx.example&chat=${CHAT}&file=/etc/passwd`, `/share?title=T&text=hi+there&url=https%3A%2F%2Fx.example&chat=${chat}`],
    ["tovel:share?chat=nope", "/share"],
    ["tovel:settings", null],
    ["https://app.tovel.example/join/abc", null],
  ])("%s opens %j", (link, route) => {
    expect(appLinkRoute(link)).toBe(route);
  });

  test("shared texts are cut to 10,000 characters", () => {
    const route = appLinkRoute("tovel:share?text=" + "a".repeat(12_000))!;
    expect(new URLSearchParams(route.split("?")[1]).get("text")).toHaveLength(10_000);
  });
});

describe("web links", () => {
  test.each([
    ["https://app.tovel.example/join/AbC_-9/", "/join/AbC_-9"],
    ["https://eu.tovel.example/spaces/join/code1", "/spaces/join/code1"],
    ["https://app.tovel.example/spaces/share/x", "/spaces/share/x"],
    ["https://app.tovel.example/spaces/0b7a3c1e-0000-4000-8000-000000000001/0B7A3C1E-0000-4000-8000-000000000002", "/spaces/0b7a3c1e-0000-4000-8000-000000000001/0b7a3c1e-0000-4000-8000-000000000002"],
    ["https://app.tovel.example/spaces/0b7a3c1e-0000-4000-8000-000000000001/x", null],
    ["https://app.tovel.example/chat/4915123456789", "/chat/4915123456789"],
    ["https://app.tovel.example/join/" + "a".repeat(128), "/join/" + "a".repeat(128)],
    ["https://app.tovel.example/join/" + "a".repeat(129), null],
    ["https://app.tovel.example/join/a.b", null],
    ["https://app.tovel.example/join/", null],
    ["https://evil.example/join/abc", null],
    ["http://app.tovel.example/join/abc", null],
    ["https://app.tovel.example/chats/abc", null],
    ["https://app.tovel.example/chat/123", null],
  ])("%s opens %j", (link, route) => {
    expect(webLinkRoute(link, ORIGINS)).toBe(route);
  });

  test("the sign-in callback is told apart from routes and from links that do nothing", () => {
    expect(classifyLink("tovel://auth/callback?code=1&state=2", ORIGINS)).toEqual({ kind: "auth-callback" });
    expect(classifyLink("tovel:link/callback?code=1", ORIGINS)).toEqual({ kind: "ignored" });
    expect(classifyLink("tovel:chat/1234567", ORIGINS)).toEqual({ kind: "route", path: "/chat/1234567" });
    expect(classifyLink("mailto:a@b.example", ORIGINS)).toEqual({ kind: "ignored" });
  });
});

describe("small rules of the shell", () => {
  test.each([
    [0, "Tovel"],
    [1, "(1) Tovel"],
    [99, "(99) Tovel"],
    [150, "(99+) Tovel"],
  ])("an unread total of %i titles the window %j", (n, title) => {
    expect(titleFor(n)).toBe(title);
  });

  test.each([
    ["online", 10_000, true, null],
    ["offline", 1_999, true, null],
    ["offline", 2_000, true, "Connecting…"],
    ["starting", 5_000, true, "Connecting…"],
    ["offline", 5_000, false, "Waiting for network"],
  ] as const)("a connection %s for %i ms with network %s shows %j", (state, ms, net, text) => {
    expect(indicatorText(state, ms, net)).toBe(text);
  });

  test.each([
    [{ text: " hello ", url: "https://x.example" }, "hello\nhttps://x.example"],
    [{ text: "see https://x.example", url: "https://x.example" }, "see https://x.example"],
    [{ title: " Title ", url: "https://x.example" }, "Title\nhttps://x.example"],
    [{ title: "T", text: "body" }, "body"],
    [{ url: "https://x.example" }, "https://x.example"],
    [{}, ""],
  ])("shared %j reads %j", (query, text) => {
    expect(sharedText(query)).toBe(text);
  });

  test.each([
    [{ type: "open-chat", path: "/chats/c1?m=2" }, "/chats/c1?m=2"],
    [{ type: "open-chat", path: "//evil.example", chat_id: "c1" }, "/chats/c1"],
    [{ type: "open-chat", path: "https://evil.example" }, null],
    [{ type: "other", path: "/chats" }, null],
    ["open-chat", null],
  ])("a notification click %j opens %j", (message, path) => {
    expect(openChatTarget(message)).toBe(path);
  });

  test.each([
    ["/you?x=1", "/you?x=1"],
    ["//evil.example", "/chats"],
    ["https://evil.example", "/chats"],
    [null, "/chats"],
  ])("return_to %j goes to %j", (value, path) => {
    expect(safeReturnTo(value)).toBe(path);
  });
});
