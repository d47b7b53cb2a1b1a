import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Answer, envelope, FakeDevice, listen, signIn, signUp, sleep, startTestService, withDevice, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(() => svc.close());

interface Member {
  user: TestUser;
  deviceId: string;
  keys: FakeDevice;
  post(chatId: string, extra?: Record<string, unknown>): Promise<Answer>;
}

async function member(name: string): Promise<Member> {
  const user = await signUp(svc, name);
  const { id, keys } = await withDevice(user);
  return {
    user,
    deviceId: id,
    keys,
    post: (chatId, extra = {}) =>
      user.api("POST", `/api/chats/${chatId}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(id, keys), ...extra }),
  };
}

async function group(owner: Member, ...others: Member[]): Promise<string> {
  const res = await owner.user.api("POST", "/api/chats", { kind: "group", title: "Room", member_ids: others.map((o) => o.user.id) });
  return res.body.id;
}

describe("posting", () => {
  it("stores the envelope verbatim with the sender's identity and the next seq", async () => {
    const ann = await member("ann");
    const bob = await member("bob");
    const chat = await group(ann, bob);
    const env = envelope(ann.deviceId, ann.keys, "Y2lwaGVy");
    const clientId = crypto.randomUUID();
    const res = await ann.user.api("POST", `/api/chats/${chat}/messages`, { client_id: clientId, kind: "message", envelope: env, mentions: [bob.user.id] });
    expect(res.status).toBe(201);
    expect(res.body).toEqual({
      id: expect.stringMatching(/^[0-9a-f-]{36}$/),
      client_id: clientId,
      chat_id: chat,
      seq: 3,
      sender_id: ann.user.id,
      sender_device_id: ann.deviceId,
      created_at: expect.any(String),
      kind: "message",
      envelope: env,
      relates_to: null,
      system: null,
      deleted: false,
      expires_at: null,
      thread_root: null,
      reply_count: 0,
      last_reply_at: null,
      silent: false,
    });
  });

  it("returns the stored record for repeats of a client id, also when they arrive together", async () => {
    const ann = await member("repeat");
    const chat = await group(ann);
    const body = { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(ann.deviceId, ann.keys) };
    const answers = await Promise.all(Array.from({ length: 25 }, () => ann.user.api("POST", `/api/chats/${chat}/messages`, body)));
    const ids = new Set(answers.map((a) => a.body.id));
    expect(ids.size).toBe(1);
    expect(answers.filter((a) => a.status === 201)).toHaveLength(1);
    expect(answers.every((a) => a.status === 200 || a.status === 201)).toBe(true);
    const later = await ann.user.api("POST", `/api/chats/${chat}/messages`, { ...body, envelope: envelope(ann.deviceId, ann.keys, "b3RoZXI=") });
    expect(later.status).toBe(200);
    expect(later.body.envelope.ciphertext).toBe("c2VjcmV0");
    const stored = (await ann.user.api("GET", `/api/chats/${chat}/messages`)).body.filter((m: any) => m.kind === "message");
    expect(stored).toHaveLength(1);
  });

  it("gives strictly increasing seqs to concurrent posts from several people", async () => {
    const people = await Promise.all(["p1", "p2", "p3"].map(member));
    const chat = await group(people[0], people[1], people[2]);
    const posts = await Promise.all(people.flatMap((p) => Array.from({ length: 20 }, () => p.post(chat))));
    const seqs = posts.map((p) => p.body.seq).sort((a, b) => a - b);
    expect(new Set(seqs).size).toBe(60);
    const list = (await people[0].user.api("GET", `/api/chats/${chat}/messages?after=0&limit=200`)).body.map((m: any) => m.seq);
    expect(list).toEqual([...list].sort((a, b) => a - b));
    expect(list).toEqual(Array.from({ length: list.length }, (_, i) => i + 1));
  });

  it.each([
    ["an envelope naming another device", (m: Member) => ({ envelope: { ...envelope(m.deviceId, m.keys), device_id: crypto.randomUUID() } }), 400],
    ["an envelope with another sender key", (m: Member) => ({ envelope: { ...envelope(m.deviceId, m.keys), sender_key: new FakeDevice().curve25519 } }), 400],
    ["an unknown algorithm", (m: Member) => ({ envelope: { ...envelope(m.deviceId, m.keys), alg: "plain" } }), 400],
    ["a kind the service makes itself", () => ({ kind: "delete" }), 400],
    ["a reaction without its target", () => ({ kind: "reaction" }), 400],
    ["a reaction to a message elsewhere", () => ({ kind: "reaction", relates_to: crypto.randomUUID() }), 404],
    ["a reply in a thread that does not exist", () => ({ thread_root: crypto.randomUUID() }), 404],
    ["mentions that are not ids", () => ({ mentions: "everyone" }), 400],
  ])("refuses %s and stores nothing", async (_name, extra, status) => {
    const ann = await member("refused");
    const chat = await group(ann);
    const res = await ann.post(chat, extra(ann));
    expect(res.status).toBe(status);
    expect(res.body.detail).toMatch(/^[A-Z].*\.$/);
    expect((await ann.user.api("GET", `/api/chats/${chat}`)).body.last_seq).toBe(1);
  });

  it("needs a registered device and respects admin-only posting", async () => {
    const ann = await member("admin");
    const bob = await member("quiet");
    const chat = await group(ann, bob);
    const noDevice = await signIn(svc, bob.user.email);
    const res = await noDevice.api("POST", `/api/chats/${chat}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(bob.deviceId, bob.keys) });
    expect(res.status).toBe(403);
    await ann.user.api("PATCH", `/api/chats/${chat}`, { only_admins_post: true });
    expect((await bob.post(chat)).status).toBe(403);
    expect((await ann.post(chat)).status).toBe(201);
  });
});

// The checks of a post read the session, the chat, the membership and the device from memory
// after the first post; every change below must apply to the very next one.
describe("checks after a change", () => {
  async function pair() {
    const ann = await member("owner");
    const bob = await member("sender");
    const chat = await group(ann, bob);
    expect((await bob.post(chat)).status).toBe(201);
    return { ann, bob, chat };
  }

  it.each([
    ["was removed from the group", async ({ ann, bob, chat }: Awaited<ReturnType<typeof pair>>) => ann.user.api("DELETE", `/api/chats/${chat}/members/${bob.user.id}`), 403, "not_member"],
    ["left the group", async ({ bob, chat }: Awaited<ReturnType<typeof pair>>) => bob.user.api("DELETE", `/api/chats/${chat}/members/${bob.user.id}`), 403, "not_member"],
    ["was signed out from another device", async ({ bob }: Awaited<ReturnType<typeof pair>>) => {
      const other = await signIn(svc, bob.user.email);
      const sessions = (await bob.user.api("GET", "/api/me/sessions")).body as { id: string; current: boolean }[];
      return other.api("DELETE", `/api/me/sessions/${sessions.find((s) => s.current)!.id}`);
    }, 401, "unauthorized"],
    ["lost the device", async ({ bob }: Awaited<ReturnType<typeof pair>>) => bob.user.api("DELETE", `/api/devices/${bob.deviceId}`), 401, "unauthorized"],
    ["deleted the account", async ({ bob }: Awaited<ReturnType<typeof pair>>) => bob.user.api("DELETE", "/api/me"), 401, "unauthorized"],
  ])("refuses the next post of a member who %s", async (_name, change, status, code) => {
    const setup = await pair();
    expect((await change(setup)).status).toBe(204);
    const res = await setup.bob.post(setup.chat);
    expect([res.status, res.body.error]).toEqual([status, code]);
  });

  it("refuses an envelope of a replaced device and follows changes of role and of who may post", async () => {
    const { ann, bob, chat } = await pair();
    // Registering again in the same sign-in replaces the device the envelope names.
    const again = await withDevice(bob.user);
    const old = await bob.post(chat);
    expect([old.status, old.body.error]).toEqual([400, "envelope_device"]);
    const fresh = await bob.user.api("POST", `/api/chats/${chat}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(again.id, again.keys) });
    expect(fresh.status).toBe(201);
    const post = () => bob.user.api("POST", `/api/chats/${chat}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(again.id, again.keys) });

    expect((await ann.user.api("PATCH", `/api/chats/${chat}/members/${bob.user.id}`, { role: "admin" })).status).toBe(204);
    expect((await ann.user.api("PATCH", `/api/chats/${chat}`, { only_admins_post: true })).status).toBe(200);
    expect((await post()).status).toBe(201);
    expect((await ann.user.api("PATCH", `/api/chats/${chat}/members/${bob.user.id}`, { role: "member" })).status).toBe(204);
    expect([(await post()).status, (await post()).body.error]).toEqual([403, "admins_only"]);
    expect((await ann.user.api("PATCH", `/api/chats/${chat}`, { only_admins_post: false })).status).toBe(200);
    expect((await post()).status).toBe(201);
  });

  it("stops sending a removed member's devices new messages at once", async () => {
    const { ann, bob, chat } = await pair();
    const bobSocket = await listen(svc.url, { token: bob.user.token });
    try {
      const before = await ann.post(chat);
      expect(before.status).toBe(201);
      await bobSocket.next("message.new", (m) => m.id === before.body.id);
      expect((await ann.user.api("DELETE", `/api/chats/${chat}/members/${bob.user.id}`)).status).toBe(204);
      const after = await ann.post(chat);
      expect(after.status).toBe(201);
      await sleep(300);
      expect(bobSocket.named("message.new").filter((m) => m.id === after.body.id)).toEqual([]);
    } finally {
      bobSocket.close();
    }
  });
});

describe("reading", () => {
  it("pages newest, older and after a cursor with full pages", async () => {
    const ann = await member("pager");
    const chat = await group(ann);
    for (let i = 0; i < 119; i++) await ann.post(chat);
    const newest = (await ann.user.api("GET", `/api/chats/${chat}/messages?limit=50`)).body;
    expect(newest.map((m: any) => m.seq)).toEqual(Array.from({ length: 50 }, (_, i) => 71 + i));
    const older = (await ann.user.api("GET", `/api/chats/${chat}/messages?limit=50&before=71`)).body;
    expect(older.map((m: any) => m.seq)).toEqual(Array.from({ length: 50 }, (_, i) => 21 + i));
    const sync = (await ann.user.api("GET", `/api/chats/${chat}/messages?limit=200&after=100`)).body;
    expect(sync.map((m: any) => m.seq)).toEqual(Array.from({ length: 20 }, (_, i) => 101 + i));
    expect((await ann.user.api("GET", `/api/chats/${chat}/messages?limit=500`)).status).toBe(400);
    expect((await ann.user.api("GET", `/api/chats/${chat}/messages?after=abc`)).status).toBe(400);
  });

  it("keeps thread replies and their relations out of the main timeline", async () => {
    const ann = await member("threads");
    const bob = await member("replier");
    const chat = await group(ann, bob);
    const root = (await ann.post(chat)).body;
    const watcher = await listen(svc.url, { token: ann.user.token });
    const reply = (await bob.post(chat, { thread_root: root.id })).body;
    expect(reply.thread_root).toBe(root.id);
    expect(await watcher.next("thread.updated")).toEqual({ chat_id: chat, message_id: root.id, reply_count: 1, last_reply_at: reply.created_at });
    const reaction = (await ann.post(chat, { kind: "reaction", relates_to: reply.id })).body;
    expect(reaction.thread_root).toBe(root.id);
    const main = (await ann.user.api("GET", `/api/chats/${chat}/messages?after=0&limit=200`)).body;
    expect(main.map((m: any) => m.id)).not.toContain(reply.id);
    expect(main.find((m: any) => m.id === root.id).reply_count).toBe(1);
    const thread = (await ann.user.api("GET", `/api/chats/${chat}/messages?thread=${root.id}&after=0&limit=200`)).body;
    expect(thread.map((m: any) => m.id)).toEqual([reply.id, reaction.id]);
    expect((await ann.post(chat, { thread_root: reply.id })).status).toBe(404);
    watcher.close();
  });

  it("answers the context of a message and 404 for one the reader cannot see", async () => {
    const ann = await member("context");
    const eve = await member("eve");
    const chat = await group(ann);
    const posted = [];
    for (let i = 0; i < 12; i++) posted.push((await ann.post(chat)).body);
    const page = (await ann.user.api("GET", `/api/chats/${chat}/messages/${posted[5].id}/context?limit=5`)).body;
    expect(page.messages.map((m: any) => m.id)).toEqual(posted.slice(3, 8).map((m) => m.id));
    expect(page).toMatchObject({ has_before: true, has_after: true, thread_root: null });
    const edge = (await ann.user.api("GET", `/api/chats/${chat}/messages/${posted[11].id}/context?limit=5`)).body;
    expect(edge.has_after).toBe(false);
    const denied = await eve.user.api("GET", `/api/chats/${chat}/messages/${posted[5].id}/context`);
    expect(denied.status).toBe(404);
    expect(denied.body.detail).toBe("This message is not available to you. It may have been deleted, or you are not in this chat.");
  });
});

describe("disappearing messages", () => {
  it("stamps an expiry from the chat's setting and stops showing a message once it passed", async () => {
    const ann = await member("ephemeral");
    const bob = await member("reader2");
    const chat = await group(ann, bob);
    await ann.user.api("PATCH", `/api/chats/${chat}`, { disappear_after: 86400 });
    const line = (await ann.user.api("GET", `/api/chats/${chat}/messages`)).body.pop();
    expect(line.system).toMatchObject({ event: "disappearing", seconds: "86400" });
    const msg = (await ann.post(chat)).body;
    expect(Date.parse(msg.expires_at) - Date.parse(msg.created_at)).toBe(86400_000);
    expect((await bob.user.api("GET", `/api/chats/${chat}`)).body.unread).toBe(1);
    const { Db } = await import("../src/db/open.ts");
    const db = new Db(svc.dataFile);
    db.run("UPDATE messages SET expires_at = ? WHERE id = ?", new Date(Date.now() - 1000).toISOString(), msg.id);
    await db.close();
    expect((await bob.user.api("GET", `/api/chats/${chat}/messages`)).body.map((m: any) => m.id)).not.toContain(msg.id);
    const view = (await bob.user.api("GET", `/api/chats/${chat}`)).body;
    expect(view.unread).toBe(0);
    expect(view.last_message.id).not.toBe(msg.id);
    expect((await ann.user.api("PATCH", `/api/chats/${chat}`, { disappear_after: 3600 })).status).toBe(400);
  });
});

describe("relations and deletion", () => {
  it("lets only the sender edit", async () => {
    const ann = await member("editor");
    const bob = await member("other");
    const chat = await group(ann, bob);
    const msg = (await ann.post(chat)).body;
    expect((await bob.post(chat, { kind: "edit", relates_to: msg.id })).status).toBe(403);
    expect((await ann.post(chat, { kind: "edit", relates_to: msg.id })).body).toMatchObject({ kind: "edit", relates_to: msg.id });
  });

  it("deletes for everyone: the ciphertext and its edits go and a delete relation follows", async () => {
    const ann = await member("deleter");
    const bob = await member("viewer");
    const chat = await group(ann, bob);
    const msg = (await ann.post(chat)).body;
    const edit = (await ann.post(chat, { kind: "edit", relates_to: msg.id })).body;
    const watcher = await listen(svc.url, { token: bob.user.token });
    expect((await bob.user.api("DELETE", `/api/chats/${chat}/messages/${msg.id}`)).status).toBe(403);
    expect((await ann.user.api("DELETE", `/api/chats/${chat}/messages/${msg.id}`)).status).toBe(204);
    const relation = await watcher.next("message.new", (m) => m.kind === "delete");
    expect(relation).toMatchObject({ relates_to: msg.id, sender_id: ann.user.id, envelope: null, seq: edit.seq + 1 });
    const list = (await bob.user.api("GET", `/api/chats/${chat}/messages?after=0`)).body;
    expect(list.find((m: any) => m.id === msg.id)).toMatchObject({ deleted: true, envelope: null });
    expect(list.find((m: any) => m.id === edit.id)).toMatchObject({ deleted: true, envelope: null });
    expect((await ann.user.api("DELETE", `/api/chats/${chat}/messages/${msg.id}`)).status).toBe(204);
    expect((await ann.user.api("GET", `/api/chats/${chat}`)).body.last_seq).toBe(relation.seq);
    expect((await ann.user.api("DELETE", `/api/chats/${chat}/messages/${crypto.randomUUID()}`)).status).toBe(404);
    expect((await ann.post(chat, { kind: "reaction", relates_to: msg.id })).status).toBe(400);
    watcher.close();
  });

  it("hides messages for one user on all their devices only", async () => {
    const ann = await member("hider");
    const bob = await member("keeper");
    const chat = await group(ann, bob);
    const msg = (await bob.post(chat)).body;
    const annOther = await listen(svc.url, { token: ann.user.token });
    const bobSocket = await listen(svc.url, { token: bob.user.token });
    expect((await ann.user.api("POST", `/api/chats/${chat}/messages/hide`, { message_ids: [msg.id] })).status).toBe(204);
    expect(await annOther.next("messages.hidden")).toEqual({ chat_id: chat, message_ids: [msg.id] });
    expect((await ann.user.api("GET", `/api/chats/${chat}/messages`)).body.map((m: any) => m.id)).not.toContain(msg.id);
    expect((await bob.user.api("GET", `/api/chats/${chat}/messages`)).body.map((m: any) => m.id)).toContain(msg.id);
    await sleep(50);
    expect(bobSocket.named("messages.hidden")).toEqual([]);
    annOther.close();
    bobSocket.close();
  });

  it("reports delivery and reading to the sender in message info", async () => {
    const ann = await member("infoer");
    const bob = await member("recipient");
    const chat = await group(ann, bob);
    const msg = (await ann.post(chat)).body;
    let info = (await ann.user.api("GET", `/api/chats/${chat}/messages/${msg.id}/info`)).body;
    expect(info).toEqual({ sent_at: msg.created_at, recipients: [{ user_id: bob.user.id, read: false, read_at: null, delivered: false, delivered_at: null }] });
    await bob.user.api("POST", "/api/delivered", { acks: [{ chat_id: chat, seq: msg.seq }, { chat_id: crypto.randomUUID(), seq: 4 }] });
    info = (await ann.user.api("GET", `/api/chats/${chat}/messages/${msg.id}/info`)).body;
    expect(info.recipients[0]).toMatchObject({ delivered: true, read: false, delivered_at: expect.any(String) });
    await bob.user.api("PATCH", "/api/me/privacy", { read_receipts: false });
    await bob.user.api("POST", `/api/chats/${chat}/read`, { seq: msg.seq });
    info = (await ann.user.api("GET", `/api/chats/${chat}/messages/${msg.id}/info`)).body;
    expect(info.recipients[0].read).toBe(false);
    expect((await bob.user.api("GET", `/api/chats/${chat}/messages/${msg.id}/info`)).status).toBe(403);
  });
});

describe("realtime", () => {
  it("sends message.new to every device of every member and to nobody else", async () => {
    const ann = await member("fan");
    const bob = await member("out");
    const eve = await member("stranger");
    const chat = await group(ann, bob);
    const annSecond = await signIn(svc, ann.user.email);
    const sockets = {
      ann: await listen(svc.url, { token: ann.user.token }),
      annSecond: await listen(svc.url, { token: annSecond.token }),
      bob: await listen(svc.url, { token: bob.user.token }),
      eve: await listen(svc.url, { token: eve.user.token }),
    };
    const msg = (await ann.post(chat)).body;
    for (const name of ["ann", "annSecond", "bob"] as const) expect(await sockets[name].next("message.new", (m) => m.id === msg.id)).toEqual(msg);
    await sleep(100);
    expect(sockets.eve.named("message.new")).toEqual([]);
    for (const s of Object.values(sockets)) s.close();
  });

  it("delivers messages posted together to every socket once each, in the order of their numbers", async () => {
    // Frames written in one turn of the event loop leave together; none may be lost or reordered.
    const ann = await member("burst");
    const bob = await member("reader");
    const chat = await group(ann, bob);
    const sockets = await Promise.all([ann, bob, bob].map((m) => listen(svc.url, { token: m.user.token })));
    const posts = await Promise.all(Array.from({ length: 30 }, () => ann.post(chat)));
    const stored = posts.map((p) => p.body.seq as number).sort((a, b) => a - b);
    for (const s of sockets) {
      await s.next("message.new", (m) => m.seq === stored.at(-1));
      expect(s.named("message.new").map((m) => m.seq)).toEqual(stored);
    }
    for (const s of sockets) s.close();
  });

  it("relays typing to the other members only, and refuses a bad token at connect", async () => {
    const ann = await member("typer");
    const bob = await member("watcher");
    const eve = await member("lurker");
    const chat = await group(ann, bob);
    const sockets = [ann, bob, eve].map((m) => listen(svc.url, { token: m.user.token }));
    const [annS, bobS, eveS] = await Promise.all(sockets);
    annS.socket.emit("typing", { chat_id: chat, active: true });
    eveS.socket.emit("typing", { chat_id: chat, active: true });
    annS.socket.emit("heartbeat");
    expect(await bobS.next("typing")).toEqual({ chat_id: chat, user_id: ann.user.id, active: true });
    await sleep(100);
    expect(bobS.named("typing")).toHaveLength(1);
    expect(annS.named("typing")).toEqual([]);
    expect(eveS.named("typing")).toEqual([]);
    expect(annS.socket.connected).toBe(true);
    for (const s of [annS, bobS, eveS]) s.close();
    await expect(listen(svc.url, { token: "forged" })).rejects.toThrow("Your session has ended. Sign in again.");
    await expect(listen(svc.url, {})).rejects.toThrow();
  });

  it("announces presence to people in a direct chat and answers it on request", async () => {
    const ann = await member("present");
    const bob = await member("friend");
    await ann.user.api("POST", "/api/chats", { kind: "direct", user_id: bob.user.id });
    const bobS = await listen(svc.url, { token: bob.user.token });
    const annS = await listen(svc.url, { token: ann.user.token });
    expect(await bobS.next("presence", (p) => p.user_id === ann.user.id && p.online)).toMatchObject({ online: true });
    expect((await bob.user.api("GET", `/api/presence?ids=${ann.user.id},${crypto.randomUUID()}`)).body).toEqual({ [ann.user.id]: { online: true, last_seen: expect.any(String) } });
    expect((await bob.user.api("GET", `/api/users/${ann.user.id}/devices`)).body[0].online).toBe(true);
    annS.close();
    const offline = await bobS.next("presence", (p) => p.user_id === ann.user.id && !p.online);
    expect(offline.last_seen).toEqual(expect.any(String));
    await ann.user.api("PATCH", "/api/me/privacy", { last_seen_visibility: "nobody" });
    expect((await bob.user.api("GET", `/api/presence?ids=${ann.user.id}`)).body[ann.user.id]).toEqual({ online: false, last_seen: null });
    bobS.close();
  });
});
