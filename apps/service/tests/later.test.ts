import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startService } from "../src/index.ts";
import { asUser, call, envelope, listen, signUp, startTestService, withDevice, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService({ testClock: true });
});
afterAll(() => svc.close());

const advance = (base: string, ms: number) => call(base, "POST", "/test/clock", { body: { advance_ms: ms } });
const inMs = (ms: number) => new Date(Date.now() + ms).toISOString();

async function group(owner: TestUser, members: TestUser[]) {
  return (await owner.api("POST", "/api/chats", { kind: "group", title: "Later", member_ids: members.map((m) => m.id) })).body.id as string;
}

describe("scheduled messages", () => {
  it("go out once at their time, also after a restart, and never before", async () => {
    const dir = svc.dir;
    const own = await startService({ port: 0, dataFile: join(dir, "restart.sqlite3"), outboxDir: join(dir, "restart-outbox"), webRoot: null, testClock: true });
    const mailed = () => readFileSync(own.outboxFile, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l) as Record<string, string>);
    const asOwn = { ...svc, url: own.url, lastOutbox: (purpose: string, to?: string) => mailed().filter((e) => e.purpose === purpose && (!to || e.to === to)).pop()! } as TestService;
    const ann = await signUp(asOwn, "Planner");
    const bob = await signUp(asOwn, "Receiver");
    const device = await withDevice(ann);
    const chat = await group(ann, [bob]);
    const body = { client_id: "later-1", envelope: envelope(device.id, device.keys, "aGVsZA"), send_at: inMs(5 * 60_000) };
    const first = await ann.api("POST", `/api/chats/${chat}/scheduled`, body);
    expect(first.status).toBe(201);
    // A retry answers the same row.
    expect((await ann.api("POST", `/api/chats/${chat}/scheduled`, body)).body.id).toBe(first.body.id);
    expect((await ann.api("GET", "/api/scheduled")).body).toEqual([{ id: first.body.id, chat_id: chat, client_id: "later-1", send_at: body.send_at, thread_root: null }]);
    await own.close();

    // The service comes back; the clock passes the time; the message goes out exactly once.
    const again = await startService({ port: own.port, dataFile: join(dir, "restart.sqlite3"), outboxDir: join(dir, "restart-outbox"), webRoot: null, testClock: true });
    try {
      const bobWatch = await listen(again.url, { token: bob.token });
      const annWatch = await listen(again.url, { token: ann.token });
      const annAgain = asUser({ ...svc, url: again.url } as TestService, ann.id, ann.email, ann.token);
      expect((await call(again.url, "GET", `/api/chats/${chat}/messages`, { token: bob.token })).body.filter((m: any) => m.kind === "message")).toEqual([]);
      await advance(again.url, 6 * 60_000);
      const arrived = await bobWatch.next("message.new", (m) => m.kind === "message");
      expect(arrived).toMatchObject({ client_id: "later-1", sender_id: ann.id, sender_device_id: device.id, envelope: { ciphertext: "aGVsZA" } });
      await annWatch.next("scheduled.updated", (p) => p.sent === "later-1");
      await advance(again.url, 60_000);
      const stored = (await call(again.url, "GET", `/api/chats/${chat}/messages`, { token: bob.token })).body.filter((m: any) => m.kind === "message");
      expect(stored).toHaveLength(1);
      expect((await annAgain.api("GET", "/api/scheduled")).body).toEqual([]);
      // Sending it again by hand finds nothing left to send.
      expect((await annAgain.api("POST", `/api/scheduled/${first.body.id}/send`)).status).toBe(404);
      bobWatch.close();
      annWatch.close();
    } finally {
      await again.close();
    }
  });

  it("refuse times too soon, and one for a chat the sender left fails with the sentence and is kept", async () => {
    const ann = await signUp(svc, "Leaver");
    const bob = await signUp(svc, "Stayer");
    const device = await withDevice(ann);
    const chat = await group(bob, [ann]);
    const schedule = (sendAt: string, id: string = crypto.randomUUID()) => ann.api("POST", `/api/chats/${chat}/scheduled`, { client_id: id, envelope: envelope(device.id, device.keys), send_at: sendAt });
    for (const at of [inMs(-60_000), inMs(20_000)]) {
      const res = await schedule(at);
      expect([res.status, res.body.detail]).toEqual([400, "Pick a time at least a minute from now."]);
    }
    const held = (await schedule(inMs(10 * 60_000), "left-1")).body;
    // Bob gets the same message encrypted again (another device cannot replace it).
    const other = await withDevice(bob);
    const foreign = await ann.api("PATCH", `/api/scheduled/${held.id}`, { envelope: envelope(other.id, other.keys) });
    expect(foreign.status).toBe(400);
    expect((await ann.api("PATCH", `/api/scheduled/${held.id}`, { envelope: envelope(device.id, device.keys, "bmV3") })).status).toBe(204);

    expect((await ann.api("DELETE", `/api/chats/${chat}/members/${ann.id}`)).status).toBe(204);
    const refused = await ann.api("POST", `/api/chats/${chat}/scheduled`, { client_id: "left-2", envelope: envelope(device.id, device.keys), send_at: inMs(5 * 60_000) });
    expect([refused.status, refused.body.detail]).toEqual([404, "This chat is no longer available."]);
    const watcher = await listen(svc.url, { token: ann.token });
    await advance(svc.url, 11 * 60_000);
    await watcher.next("scheduled.updated");
    watcher.close();
    expect((await ann.api("GET", "/api/scheduled")).body).toEqual([expect.objectContaining({ client_id: "left-1", failed: "This chat is no longer available." })]);
    expect((await bob.api("GET", `/api/chats/${chat}/messages`)).body.filter((m: any) => m.kind === "message")).toEqual([]);
    expect((await ann.api("DELETE", `/api/scheduled/${held.id}`)).status).toBe(204);
  });
});

describe("scheduled replies in a thread", () => {
  it("go out into their thread and count on its root; one whose root was deleted fails with the sentence", async () => {
    const ann = await signUp(svc, "Threader");
    const bob = await signUp(svc, "Reader");
    const device = await withDevice(ann);
    const chat = await group(ann, [bob]);
    const post = async (id: string) => (await ann.api("POST", `/api/chats/${chat}/messages`, { client_id: id, kind: "message", envelope: envelope(device.id, device.keys) })).body.id as string;
    const [root, gone] = [await post("root-1"), await post("root-2")];
    // Earlier cases moved the service's clock on: the time is five minutes after its now.
    const serviceNow = Date.parse((await advance(svc.url, 0)).body.now);
    const sendAt = new Date(serviceNow + 5 * 60_000).toISOString();
    const hold = (id: string, threadRoot: string) => ann.api("POST", `/api/chats/${chat}/scheduled`, { client_id: id, envelope: envelope(device.id, device.keys, "cmVwbHk"), send_at: sendAt, thread_root: threadRoot });
    expect((await hold("thread-1", root)).body.thread_root).toBe(root);
    await hold("thread-2", gone);
    expect((await ann.api("DELETE", `/api/chats/${chat}/messages/${gone}`)).status).toBeLessThan(300);

    const bobWatch = await listen(svc.url, { token: bob.token });
    await advance(svc.url, 6 * 60_000);
    expect(await bobWatch.next("message.new", (m) => m.client_id === "thread-1")).toMatchObject({ thread_root: root, envelope: { ciphertext: "cmVwbHk" } });
    expect(await bobWatch.next("thread.updated", (p) => p.message_id === root)).toMatchObject({ chat_id: chat, reply_count: 1 });
    bobWatch.close();
    const main = (await bob.api("GET", `/api/chats/${chat}/messages`)).body.filter((m: any) => m.kind === "message" && !m.deleted);
    expect(main.map((m: any) => m.client_id)).toEqual(["root-1"]);
    const thread = (await bob.api("GET", `/api/chats/${chat}/messages?thread=${root}&after=0`)).body;
    expect(thread.map((m: any) => m.client_id)).toEqual(["thread-1"]);
    expect((await ann.api("GET", "/api/scheduled")).body).toEqual([expect.objectContaining({ client_id: "thread-2", thread_root: gone, failed: "The thread of this message was deleted." })]);
  });
});

describe("reminders, pins and stars", () => {
  it("a reminder turns due at its time and tells the user's devices", async () => {
    const ann = await signUp(svc, "Reminded");
    const device = await withDevice(ann);
    const chat = (await ann.api("POST", "/api/chats/self")).body.id;
    const message = (await ann.api("POST", `/api/chats/${chat}/messages`, { client_id: "r1", kind: "message", envelope: envelope(device.id, device.keys) })).body;
    const { id } = (await ann.api("POST", `/api/chats/${chat}/reminders`, { message_id: message.id, remind_at: inMs(3600_000) })).body;
    expect((await ann.api("GET", "/api/reminders")).body).toEqual([expect.objectContaining({ id, chat_id: chat, notified: false, done: false, message: expect.objectContaining({ id: message.id }) })]);
    const watcher = await listen(svc.url, { token: ann.token });
    await advance(svc.url, 3601_000);
    await watcher.next("reminders.updated");
    watcher.close();
    expect((await ann.api("GET", "/api/reminders")).body[0].notified).toBe(true);
    await ann.api("PATCH", `/api/reminders/${id}`, { done: true });
    expect((await ann.api("GET", "/api/reminders")).body).toEqual([]);
    expect((await ann.api("GET", "/api/reminders?done=true")).body.map((r: any) => r.id)).toEqual([id]);
  });

  it("pins last their duration, only durations in the list are taken, and stars page newest first", async () => {
    const ann = await signUp(svc, "Pinner");
    const bob = await signUp(svc, "Viewer");
    const device = await withDevice(ann);
    const chat = await group(ann, [bob]);
    const ids: string[] = [];
    for (let i = 0; i < 3; i++) ids.push((await ann.api("POST", `/api/chats/${chat}/messages`, { client_id: `p${i}`, kind: "message", envelope: envelope(device.id, device.keys) })).body.id);
    const wrong = await ann.api("PUT", `/api/chats/${chat}/pins/${ids[0]}`, { duration: "1h" });
    expect([wrong.status, wrong.body.detail]).toEqual([400, "Pick how long it stays pinned: 24 hours, 7 days or 30 days."]);
    await ann.api("PUT", `/api/chats/${chat}/pins/${ids[0]}`, { duration: "24h" });
    const pins = (await ann.api("PUT", `/api/chats/${chat}/pins/${ids[1]}`, { duration: "7d" })).body;
    expect(pins.map((p: any) => [p.message.id, p.pinned_by])).toEqual([[ids[1], ann.id], [ids[0], ann.id]]);
    const watcher = await listen(svc.url, { token: bob.token });
    await advance(svc.url, 25 * 3600_000);
    await watcher.next("pins.updated", (p) => p.chat_id === chat);
    watcher.close();
    expect((await bob.api("GET", `/api/chats/${chat}/pins`)).body.map((p: any) => p.message.id)).toEqual([ids[1]]);

    for (const id of ids) expect((await bob.api("PUT", `/api/chats/${chat}/stars/${id}`)).status).toBe(204);
    expect((await bob.api("GET", `/api/chats/${chat}/stars`)).body).toHaveLength(3);
    await bob.api("POST", `/api/chats/${chat}/messages/hide`, { message_ids: [ids[2]] });
    const page = (await bob.api("GET", "/api/stars")).body;
    expect(page.items.map((i: any) => i.message.id).sort()).toEqual([ids[0], ids[1]].sort());
    expect(page.next).toBeNull();
    expect((await ann.api("GET", "/api/stars")).body.items).toEqual([]);
  });
});
