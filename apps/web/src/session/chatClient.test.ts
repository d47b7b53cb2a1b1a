import { describe, expect, test, vi } from "vitest";
import type { ChatRecord, Me } from "../api/types";
import { fakeSocketFactory } from "../realtime/testing";
import { MemoryKv } from "../store/kv";
import { ChatClient } from "./chatClient";
import type { Feature } from "./feature";
import { routedApi, type Route } from "./testing";

const ME: Me = { id: "me" };
const member = (id: string, name = id) => ({ user: { id, display_name: name } });
const CHATS: ChatRecord[] = [
  { id: "c1", kind: "direct", members: [member("me"), member("ana")] },
  { id: "c2", kind: "direct", members: [member("me"), member("ana")] },
  { id: "c3", kind: "group", members: [member("me"), member("bo"), member("cy")] },
  { id: "c4", kind: "direct", members: [member("me"), member("dee")] },
];

/** A feature that fills the chat list in its catch-up, as messaging does, and records its steps. */
function listFeature(client: ChatClient, steps: string[], extra: Partial<Feature> = {}): Feature {
  return {
    name: "list",
    start: async () => void steps.push("list start"),
    connected: () => void steps.push("list connected"),
    catchUp: async () => {
      steps.push("list catch-up");
      client.chats.showAll(await client.api.chats<ChatRecord>());
    },
    stop: () => void steps.push("list stop"),
    ...extra,
  };
}

function started(routes: Record<string, Route> = {}, features: (client: ChatClient, steps: string[]) => Feature[] = (c, s) => [listFeature(c, s)]) {
  const { api, calls } = routedApi({
    "GET /api/chats": () => CHATS,
    "GET /api/presence": (_, url) => Object.fromEntries(url.searchParams.get("ids")!.split(",").map((id) => [id, { online: id === "ana", last_seen: null }])),
    ...routes,
  });
  const { factory, sockets } = fakeSocketFactory();
  const client = new ChatClient(
    {
      api,
      store: new MemoryKv(),
      pickleKey: async () => new Uint8Array(32),
      deviceName: "d",
      device: "desktop",
      options: { uploadSpool: null as never, socketUrl: "http://127.0.0.1:1", socketToken: () => "tok" },
      createSocket: factory,
    },
    ME,
  );
  const steps: string[] = [];
  for (const f of features(client, steps)) client.use(f);
  return { client, calls, sockets, steps, start: () => client.start() };
}

const until = (check: () => boolean) => vi.waitFor(() => expect(check()).toBe(true));

describe("chat client", () => {
  test("features start in order before the socket opens; the catch-up fills the chat list, then presence of direct-chat peers", async () => {
    const t = started({}, (c, steps) => [{ name: "first", start: async () => void steps.push("first start") }, listFeature(c, steps)]);
    await t.start();
    expect(t.steps.slice(0, 2)).toEqual(["first start", "list start"]);
    expect(t.sockets[0]!.auth()).toEqual({ token: "tok" });
    expect(t.client.getSnapshot().connection).toBe("starting");
    await until(() => t.client.getSnapshot().presence.size === 2);
    expect(t.calls.filter((c) => c === "GET /api/presence")).toHaveLength(1);
    expect([...t.client.getSnapshot().presence.keys()].sort()).toEqual(["ana", "dee"]);
    expect(t.client.chats.all()).toHaveLength(4);
  });

  test("every connect tells each feature and runs the catch-up again", async () => {
    const t = started();
    await t.start();
    // A connect while a catch-up runs joins it; these wait for each run to end.
    await t.client.catchUp();
    expect(t.calls.filter((c) => c === "GET /api/chats")).toHaveLength(1);
    const socket = t.sockets[0]!;
    socket.open();
    expect(t.client.getSnapshot().connection).toBe("online");
    await t.client.catchUp();
    expect(t.calls.filter((c) => c === "GET /api/chats")).toHaveLength(2);
    socket.transportClosed();
    expect(t.client.getSnapshot().connection).toBe("offline");
    socket.open();
    await until(() => t.calls.filter((c) => c === "GET /api/chats").length === 3);
    expect(t.steps.filter((s) => s === "list connected")).toHaveLength(2);
  });

  test("a catch-up waits while any feature is not ready (the device is not confirmed yet)", async () => {
    const t = started({}, (c, steps) => [{ name: "keys", ready: async () => false }, listFeature(c, steps)]);
    await t.start();
    await t.client.catchUp();
    expect(t.calls).not.toContain("GET /api/chats");
  });

  test("a notice reaches the client and every feature that names it; a failing handler does not stop the others", async () => {
    const heard: string[] = [];
    const t = started({}, (c, steps) => [
      { name: "a", events: { presence: () => void heard.push("a") } },
      { name: "b", events: { presence: () => Promise.reject(new Error("broken")), "message.new": (p) => void heard.push("new " + p.id) } },
      { name: "c", events: { presence: () => void heard.push("c") } },
      listFeature(c, steps),
    ]);
    await t.start();
    t.sockets[0]!.open();
    t.sockets[0]!.event("presence", { user_id: "stranger", online: false, last_seen: "2024-01-02T03:04:05Z" });
    expect(t.client.getSnapshot().presence.get("stranger")).toEqual({ online: false, lastSeen: Date.parse("2024-01-02T03:04:05Z") });
    t.sockets[0]!.event("message.new", { id: "m1", chat_id: "c1", seq: 3, sender_id: "ana", kind: "message", created_at: "x" });
    await until(() => heard.length === 3);
    expect(heard).toEqual(["a", "c", "new m1"]);
  });

  test("user.updated asks only about people in a known chat, and updates them in every chat of the list", async () => {
    const t = started({ "GET /api/users/ana": () => ({ id: "ana", display_name: "Ana New" }) });
    await t.start();
    await until(() => t.client.chats.all().length === 4);
    t.sockets[0]!.event("user.updated", { user_id: "nobody-we-know" });
    t.sockets[0]!.event("user.updated", { user_id: "ana" });
    await until(() => t.client.chats.get("c2")!.members![1]!.user.display_name === "Ana New");
    expect(t.client.chats.get("c1")!.members![1]!.user.display_name).toBe("Ana New");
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

  test("typing: notices received are shown; typing sent is throttled per chat and heard by features", async () => {
    const t = started();
    const typed = vi.fn();
    t.client.onTyped(typed);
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
    expect(typed).toHaveBeenCalledTimes(2);
  });

  test("stopping disconnects, stops the features in reverse order and ignores later notices", async () => {
    const t = started({}, (c, steps) => [{ name: "first", stop: () => void steps.push("first stop") }, listFeature(c, steps)]);
    await t.start();
    t.client.stop();
    expect(t.steps.slice(-2)).toEqual(["list stop", "first stop"]);
    t.sockets[0]!.event("presence", { user_id: "x", online: true });
    expect(t.client.getSnapshot().presence.has("x")).toBe(false);
  });

  test("the badge the platform reads follows the chat list at once, without a catch-up", async () => {
    const t = started();
    await t.start();
    await until(() => t.client.chats.all().length === 4);
    const counts: number[] = [];
    t.client.shell.subscribe(() => counts.push(t.client.shell.unreadTotal()));
    t.client.chats.put({ ...t.client.chats.get("c3")!, unread: 2 });
    t.client.chats.put({ ...t.client.chats.get("c1")!, unread: 1 });
    t.client.chats.put({ ...t.client.chats.get("c3")!, unread: 0 });
    expect(counts).toEqual([2, 3, 1]);
  });

  test("features are added before the start, once each", async () => {
    const t = started();
    expect(() => t.client.use({ name: "list" })).toThrow("already added");
    await t.start();
    expect(() => t.client.use({ name: "late" })).toThrow("before the client starts");
  });
});
