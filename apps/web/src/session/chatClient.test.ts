import { describe, expect, test, vi } from "vitest";
import type { ChatRecord, Me } from "../api/types";
import { fakeSocketFactory } from "../realtime/testing";
import { MemoryKv } from "../store/kv";
import { ChatClient, unreadTotal, type ClientHooks } from "./chatClient";
import { routedApi, type Route } from "./testing";

const ME: Me = { id: "me" };
const member = (id: string, name = id) => ({ user: { id, display_name: name } });
const CHATS: ChatRecord[] = [
  { id: "c1", kind: "direct", members: [member("me"), member("ana")] },
  { id: "c2", kind: "direct", members: [member("me"), member("ana")] },
  { id: "c3", kind: "group", members: [member("me"), member("bo"), member("cy")] },
  { id: "c4", kind: "direct", members: [member("me"), member("dee")] },
];

function started(routes: Record<string, Route> = {}, hooks: ClientHooks = {}) {
  const { api, calls } = routedApi({
    "GET /api/chats": () => CHATS,
    "GET /api/presence": (_, url) => Object.fromEntries(url.searchParams.get("ids")!.split(",").map((id) => [id, { online: id === "ana", last_seen: null }])),
    ...routes,
  });
  const { factory, sockets } = fakeSocketFactory();
  const client = new ChatClient(
    { api, store: new MemoryKv(), deviceName: "d", device: "desktop", options: { uploadSpool: null as never, socketUrl: "http://127.0.0.1:1", socketToken: () => "tok" }, createSocket: factory, hooks },
    ME,
  );
  return { client, calls, sockets, start: () => client.start() };
}

const until = (check: () => boolean) => vi.waitFor(() => expect(check()).toBe(true));

describe("chat client", () => {
  test("starting connects with the session token, catches up and asks presence for direct-chat peers only", async () => {
    const t = started();
    await t.start();
    expect(t.sockets[0]!.auth()).toEqual({ token: "tok" });
    expect(t.client.getSnapshot().connection).toBe("starting");
    await until(() => t.client.getSnapshot().presence.size === 2);
    const presenceCalls = t.calls.filter((c) => c === "GET /api/presence");
    expect(presenceCalls).toHaveLength(1);
    expect([...t.client.getSnapshot().presence.keys()].sort()).toEqual(["ana", "dee"]);
    expect(t.client.getSnapshot().chats).toHaveLength(4);
  });

  test("every connect runs the catch-up again and flushes the outbox", async () => {
    const flushOutbox = vi.fn();
    const revalidateDevices = vi.fn();
    const t = started({}, { flushOutbox, revalidateDevices });
    await t.start();
    // A connect while a catch-up runs joins it; these wait for each run to end.
    await t.client.catchUp();
    expect(t.calls.filter((c) => c === "GET /api/chats")).toHaveLength(1);
    expect(flushOutbox).toHaveBeenCalledTimes(1);
    const socket = t.sockets[0]!;
    socket.open();
    expect(t.client.getSnapshot().connection).toBe("online");
    await t.client.catchUp();
    expect(t.calls.filter((c) => c === "GET /api/chats")).toHaveLength(2);
    socket.transportClosed();
    expect(t.client.getSnapshot().connection).toBe("offline");
    socket.open();
    await until(() => t.calls.filter((c) => c === "GET /api/chats").length === 3);
    expect(flushOutbox).toHaveBeenCalledTimes(3);
    expect(revalidateDevices).toHaveBeenCalledTimes(2);
  });

  test("a catch-up stops when the device is not ready for encryption", async () => {
    const t = started({}, { ready: async () => false });
    await t.start();
    await t.client.catchUp();
    expect(t.calls).not.toContain("GET /api/chats");
  });

  test("a presence notice for someone in no chat is still kept; coming online asks for missing keys", async () => {
    const requestMissingKeys = vi.fn();
    const ownDeviceOnline = vi.fn();
    const t = started({}, { requestMissingKeys, ownDeviceOnline });
    await t.start();
    t.sockets[0]!.open();
    t.sockets[0]!.event("presence", { user_id: "stranger", online: false, last_seen: "2024-01-02T03:04:05Z" });
    expect(t.client.getSnapshot().presence.get("stranger")).toEqual({ online: false, lastSeen: Date.parse("2024-01-02T03:04:05Z") });
    t.sockets[0]!.event("presence", { user_id: "me", online: true });
    expect(requestMissingKeys).toHaveBeenCalledTimes(1);
    expect(ownDeviceOnline).toHaveBeenCalledTimes(1);
  });

  test("user.updated asks only about people in a known chat, and updates them in every chat", async () => {
    const t = started({ "GET /api/users/ana": () => ({ id: "ana", display_name: "Ana New" }) });
    await t.start();
    await until(() => t.client.getSnapshot().chats.length === 4);
    t.sockets[0]!.event("user.updated", { user_id: "nobody-we-know" });
    t.sockets[0]!.event("user.updated", { user_id: "ana" });
    await until(() => t.client.getSnapshot().chats[1]!.members![1]!.user.display_name === "Ana New");
    expect(t.client.getSnapshot().chats[0]!.members![1]!.user.display_name).toBe("Ana New");
    expect(t.calls.filter((c) => c.startsWith("GET /api/users/"))).toEqual(["GET /api/users/ana"]);
  });

  test("me.updated replaces me and tells listeners", async () => {
    const t = started({ "GET /api/me": () => ({ id: "me", display_name: "Renamed" }) });
    await t.start();
    const heard = vi.fn();
    t.client.onMeChanged(heard);
    t.sockets[0]!.event("me.updated", {});
    await until(() => heard.mock.calls.length === 1);
    expect(t.client.me.display_name).toBe("Renamed");
  });

  test("typing: notices received are shown; typing sent is throttled per chat", async () => {
    const t = started();
    await t.start();
    const socket = t.sockets[0]!;
    socket.open();
    socket.event("typing", { chat_id: "c3", user_id: "bo", active: true });
    expect(t.client.getSnapshot().typing.get("c3")).toEqual(["bo"]);
    t.client.typed("c3");
    t.client.typed("c3");
    t.client.stoppedTyping("c3");
    expect(socket.sentNamed("typing")).toEqual([
      ["typing", { chat_id: "c3", active: true }],
      ["typing", { chat_id: "c3", active: false }],
    ]);
  });

  test("stopping disconnects and ignores later notices", async () => {
    const t = started();
    await t.start();
    t.client.stop();
    t.sockets[0]!.event("presence", { user_id: "x", online: true });
    expect(t.client.getSnapshot().presence.has("x")).toBe(false);
  });

  test("handlers of other subsystems receive their notices", async () => {
    const newMessage = vi.fn();
    const t = started({}, { events: { "message.new": newMessage } });
    await t.start();
    t.sockets[0]!.event("message.new", { id: "m1", chat_id: "c1", seq: 3, sender_id: "ana", kind: "message", created_at: "x" });
    expect(newMessage).toHaveBeenCalledWith(expect.objectContaining({ id: "m1", seq: 3 }));
  });
});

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
