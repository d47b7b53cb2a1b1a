import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { envelope, listen, signUp, sleep, startTestService, withDevice, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(() => svc.close());

async function sender(user: TestUser) {
  const device = await withDevice(user);
  let n = 0;
  return (chatId: string, extra: Record<string, unknown> = {}) =>
    user.api("POST", `/api/chats/${chatId}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(device.id, device.keys, `c${++n}`), ...extra });
}

describe("chats", () => {
  it("keeps one direct chat per pair and shows the other member as its title", async () => {
    const ann = await signUp(svc, "Ann");
    const bob = await signUp(svc, "Bob");
    const first = await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id });
    expect(first.status).toBe(201);
    expect(first.body).toMatchObject({ kind: "direct", title: "Bob Tester", member_count: 2, role: "member", last_seq: 0, last_message: null, unread: 0, read_seq: 0 });
    expect(first.body.members.map((m: any) => [m.user.id, m.role, m.read_seq, m.delivered_seq]).sort()).toEqual([[ann.id, "member", 0, 0], [bob.id, "member", 0, 0]].sort());
    const again = await bob.api("POST", "/api/chats", { kind: "direct", user_id: ann.id });
    expect(again.body.id).toBe(first.body.id);
    expect(again.body.title).toBe("Ann Tester");
    // Both see who opened the chat, however they reached it.
    expect([first.body.created_by, again.body.created_by]).toEqual([ann.id, ann.id]);
    expect((await ann.api("POST", "/api/chats", { kind: "direct", user_id: ann.id })).status).toBe(400);
    expect((await ann.api("POST", "/api/chats", { kind: "direct", user_id: crypto.randomUUID() })).status).toBe(404);
  });

  it("hides chats from people who are not members", async () => {
    const ann = await signUp(svc, "owner");
    const bob = await signUp(svc, "member");
    const eve = await signUp(svc, "outsider");
    const chat = await ann.api("POST", "/api/chats", { kind: "group", title: "Plans", member_ids: [bob.id] });
    expect(chat.body.role).toBe("owner");
    for (const [method, path, body] of [
      ["GET", `/api/chats/${chat.body.id}`, undefined],
      ["GET", `/api/chats/${chat.body.id}/messages`, undefined],
      ["PATCH", `/api/chats/${chat.body.id}/me`, { pinned: true }],
      ["POST", `/api/chats/${chat.body.id}/read`, { seq: 1 }],
      ["POST", `/api/chats/${chat.body.id}/members`, { user_ids: [eve.id] }],
    ] as const) {
      const res = await eve.api(method, path, body);
      expect([path, res.status]).toEqual([path, 404]);
    }
    expect((await eve.api("GET", "/api/chats")).body).toEqual([]);
    const post = await (await sender(eve))(chat.body.id);
    expect(post.status).toBe(403);
    expect((await ann.api("GET", `/api/chats/${chat.body.id}`)).body.last_seq).toBe(2);
  });

  it("orders the list pinned first, then by the newest message", async () => {
    const ann = await signUp(svc, "lister");
    const bob = await signUp(svc, "b");
    const cat = await signUp(svc, "c");
    const send = await sender(ann);
    const withBob = (await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id })).body.id;
    const withCat = (await ann.api("POST", "/api/chats", { kind: "direct", user_id: cat.id })).body.id;
    const notes = (await ann.api("POST", "/api/chats/self")).body.id;
    await send(withBob);
    await sleep(5);
    await send(withCat);
    expect((await ann.api("GET", "/api/chats")).body.map((c: any) => c.id)).toEqual([withCat, withBob, notes]);
    const pinned = await ann.api("PATCH", `/api/chats/${notes}/me`, { pinned: true, muted_until: "9999-12-31T23:59:59Z" });
    expect(pinned.body).toMatchObject({ pinned: true, muted_until: "9999-12-31T23:59:59.000Z", kind: "self" });
    expect((await ann.api("GET", "/api/chats")).body.map((c: any) => c.id)).toEqual([notes, withCat, withBob]);
    // Personal settings are the viewer's own.
    expect((await bob.api("GET", `/api/chats/${withBob}`)).body.pinned).toBe(false);
  });

  it("the list shows people who are in several chats as each chat does, with each chat's own read marker", async () => {
    const ann = await signUp(svc, "viewer");
    const bob = await signUp(svc, "contact");
    const cat = await signUp(svc, "stranger");
    await ann.api("PUT", `/api/contacts/${bob.id}`);
    const first = (await ann.api("POST", "/api/chats", { kind: "group", title: "One", member_ids: [bob.id, cat.id] })).body.id;
    const second = (await ann.api("POST", "/api/chats", { kind: "group", title: "Two", member_ids: [bob.id, cat.id] })).body.id;
    await ann.api("PUT", `/api/blocks/${cat.id}`);
    expect((await bob.api("POST", `/api/chats/${first}/read`, { seq: 2 })).status).toBe(204);
    const list = (await ann.api("GET", "/api/chats")).body as any[];
    const entry = (chat: any, id: string) => chat.members.find((m: any) => m.user.id === id);
    for (const id of [first, second]) {
      const own = (await ann.api("GET", `/api/chats/${id}`)).body;
      expect(list.find((c) => c.id === id).members).toEqual(own.members);
      expect([entry(own, bob.id).user.is_contact, entry(own, cat.id).user.is_blocked]).toEqual([true, true]);
    }
    expect([first, second].map((id) => entry(list.find((c) => c.id === id), bob.id).read_seq)).toEqual([2, 0]);
  });

  it("counts unread messages from others, mentions, and moves the read marker forward only", async () => {
    const ann = await signUp(svc, "reader");
    const bob = await signUp(svc, "writer");
    const chat = (await ann.api("POST", "/api/chats", { kind: "group", title: "G", member_ids: [bob.id] })).body.id;
    const bobSend = await sender(bob);
    const annSend = await sender(ann);
    const watcher = await listen(svc.url, { token: bob.token });
    await bobSend(chat);
    await bobSend(chat, { mentions: [ann.id] });
    await annSend(chat);
    const third = await bobSend(chat);
    let view = (await ann.api("GET", `/api/chats/${chat}`)).body;
    expect(view).toMatchObject({ unread: 1, mentioned: false, last_seq: third.body.seq });
    expect(view.last_message.id).toBe(third.body.id);
    expect((await ann.api("POST", `/api/chats/${chat}/read`, { seq: third.body.seq })).status).toBe(204);
    expect(await watcher.next("receipt", (r) => r.user_id === ann.id && r.read_seq === third.body.seq)).toEqual({ chat_id: chat, user_id: ann.id, read_seq: third.body.seq, delivered_seq: third.body.seq });
    await ann.api("POST", `/api/chats/${chat}/read`, { seq: 1 });
    view = (await ann.api("GET", `/api/chats/${chat}`)).body;
    expect(view).toMatchObject({ unread: 0, read_seq: third.body.seq });
    const first = (await ann.api("GET", `/api/chats/${chat}/messages`)).body.find((m: any) => m.kind === "message");
    const unreadFrom = await ann.api("POST", `/api/chats/${chat}/unread-from`, { message_id: first.id });
    expect(unreadFrom.body).toMatchObject({ read_seq: first.seq - 1, unread: 3, mentioned: true });
    watcher.close();
  });

  it("manages group members with admin rights, system lines and notices", async () => {
    const ann = await signUp(svc, "admin");
    const bob = await signUp(svc, "bob");
    const cat = await signUp(svc, "cat");
    const chat = (await ann.api("POST", "/api/chats", { kind: "group", title: "Team", member_ids: [bob.id] })).body.id;
    const catSocket = await listen(svc.url, { token: cat.token });
    expect((await bob.api("POST", `/api/chats/${chat}/members`, { user_ids: [cat.id] })).status).toBe(403);
    const added = await ann.api("POST", `/api/chats/${chat}/members`, { user_ids: [cat.id, crypto.randomUUID()] });
    expect(added.body.skipped).toHaveLength(1);
    expect(await catSocket.next("chat.updated")).toEqual({ chat_id: chat, members: true });
    expect((await cat.api("GET", `/api/chats/${chat}`)).body.member_count).toBe(3);
    // A new member starts at the moment they join.
    const catView = (await cat.api("GET", `/api/chats/${chat}/messages`)).body;
    expect(catView.map((m: any) => m.system?.event)).toEqual(["member_added"]);

    expect((await bob.api("DELETE", `/api/chats/${chat}/members/${cat.id}`)).status).toBe(403);
    expect((await ann.api("PATCH", `/api/chats/${chat}/members/${bob.id}`, { role: "admin" })).status).toBe(204);
    expect((await bob.api("DELETE", `/api/chats/${chat}/members/${ann.id}`)).status).toBe(403);
    expect((await bob.api("DELETE", `/api/chats/${chat}/members/${cat.id}`)).status).toBe(204);
    expect(await catSocket.next("chat.updated", (p) => p.members === true && catSocket.named("chat.updated").length > 1)).toBeTruthy();
    expect((await cat.api("GET", `/api/chats/${chat}`)).status).toBe(404);
    // The owner leaves; the admin takes over.
    expect((await ann.api("DELETE", `/api/chats/${chat}/members/${ann.id}`)).status).toBe(204);
    const after = (await bob.api("GET", `/api/chats/${chat}`)).body;
    expect(after.role).toBe("owner");
    const events = (await bob.api("GET", `/api/chats/${chat}/messages`)).body.map((m: any) => m.system?.event);
    expect(events).toEqual(["created", "member_added", "member_added", "role_changed", "member_removed", "member_left"]);
    catSocket.close();
  });

  it("lets people join by invite link until it is revoked, and respects who may add them", async () => {
    const ann = await signUp(svc, "inviter");
    const bob = await signUp(svc, "joiner");
    const shy = await signUp(svc, "shy");
    await shy.api("PATCH", "/api/me/privacy", { groups_add: "nobody" });
    const chat = (await ann.api("POST", "/api/chats", { kind: "group", title: "Club", member_ids: [shy.id] })).body;
    expect(chat.member_count).toBe(1);
    const code = (await ann.api("POST", `/api/chats/${chat.id}/invite`)).body.code;
    expect(code).toMatch(/^[A-Za-z0-9_-]{1,128}$/);
    expect((await bob.api("GET", `/api/invites/${code}`)).body).toMatchObject({ chat_id: chat.id, title: "Club", member: false, member_count: 1 });
    const joined = await bob.api("POST", `/api/invites/${code}/join`);
    expect(joined.body).toMatchObject({ id: chat.id, role: "member", member_count: 2 });
    expect(joined.body.invite_code).toBeUndefined();
    await ann.api("DELETE", `/api/chats/${chat.id}/invite`);
    expect((await shy.api("GET", `/api/invites/${code}`)).status).toBe(404);
    expect((await shy.api("POST", `/api/invites/${code}/join`)).status).toBe(404);
  });

  it("clears and deletes a one-to-one chat until a new message brings it back", async () => {
    const ann = await signUp(svc, "clearer");
    const bob = await signUp(svc, "other");
    const chat = (await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id })).body.id;
    const bobSend = await sender(bob);
    await bobSend(chat);
    const cleared = await ann.api("POST", `/api/chats/${chat}/clear`, { delete: false });
    expect(cleared.body).toMatchObject({ cleared_seq: 1, last_message: null, unread: 0 });
    expect((await ann.api("GET", `/api/chats/${chat}/messages`)).body).toEqual([]);
    expect((await bob.api("GET", `/api/chats/${chat}/messages`)).body).toHaveLength(1);
    await ann.api("POST", `/api/chats/${chat}/clear`, { delete: true });
    expect((await ann.api("GET", "/api/chats")).body.map((c: any) => c.id)).not.toContain(chat);
    expect((await ann.api("GET", `/api/chats/${chat}`)).status).toBe(404);
    // For the other person nothing changed: both are still members, so messages stay encrypted for both.
    expect((await bob.api("GET", `/api/chats/${chat}`)).body.members.map((m: any) => m.user.id).sort()).toEqual([ann.id, bob.id].sort());
    await bobSend(chat);
    const back = (await ann.api("GET", "/api/chats")).body.find((c: any) => c.id === chat);
    expect(back).toMatchObject({ unread: 1 });
  });

  it("brings an archived chat back with a new message unless the member keeps archived chats", async () => {
    const ann = await signUp(svc, "archiver");
    const bob = await signUp(svc, "poster");
    const chat = (await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id })).body.id;
    const bobSend = await sender(bob);
    await ann.api("PATCH", `/api/chats/${chat}/me`, { archived: true });
    await bobSend(chat);
    expect((await ann.api("GET", `/api/chats/${chat}`)).body.archived).toBe(false);

    expect((await ann.api("PATCH", "/api/me/chat-settings", { keep_archived: true })).body).toEqual({ keep_archived: true });
    await ann.api("PATCH", `/api/chats/${chat}/me`, { archived: true });
    const last = (await bobSend(chat)).body;
    const view = (await ann.api("GET", `/api/chats/${chat}`)).body;
    expect(view).toMatchObject({ archived: true, unread: 2 });
    expect((await ann.api("POST", "/api/archive/read")).body).toEqual({ chat_ids: [chat] });
    expect((await ann.api("GET", `/api/chats/${chat}`)).body).toMatchObject({ unread: 0, read_seq: last.seq });
  });

  it("keeps a blocked person's messages from the one who blocked them, without telling them", async () => {
    const ann = await signUp(svc, "blocker");
    const bob = await signUp(svc, "blocked");
    const chat = (await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id })).body.id;
    const annHears = await listen(svc.url, { token: ann.token });
    const bobSend = await sender(bob);
    await ann.api("PUT", `/api/blocks/${bob.id}`);
    expect((await bob.api("GET", `/api/users/${ann.id}`)).body.is_blocked).toBe(false);
    expect((await ann.api("GET", `/api/users/${bob.id}`)).body.is_blocked).toBe(true);
    // Bob's message is taken as usual, and Bob's own view keeps it; Ann never hears of it.
    const dropped = await bobSend(chat);
    expect(dropped.status).toBe(201);
    expect((await bob.api("GET", `/api/chats/${chat}/messages`)).body.map((m: any) => m.id)).toContain(dropped.body.id);
    expect((await ann.api("GET", `/api/chats/${chat}/messages`)).body).toEqual([]);
    expect((await ann.api("GET", `/api/chats/${chat}`)).body).toMatchObject({ unread: 0, last_message: null });
    // The one who blocked is the one who is refused, with the reason.
    const refused = await (await sender(ann))(chat);
    expect(refused.status).toBe(403);
    expect(refused.body.detail).toBe("Unblock this person to message them.");
    await ann.api("DELETE", `/api/blocks/${bob.id}`);
    const after = await bobSend(chat);
    expect(after.status).toBe(201);
    await annHears.next("message.new", (m) => m.id === after.body.id);
    expect(annHears.named("message.new").map((m) => m.id)).toEqual([after.body.id]);
    expect((await ann.api("GET", `/api/chats/${chat}/messages`)).body.map((m: any) => m.id)).toEqual([after.body.id]);
    annHears.close();
  });

  it("a chat started by someone who is blocked stays out of the blocker's list", async () => {
    const ann = await signUp(svc, "quietann");
    const bob = await signUp(svc, "pushybob");
    await ann.api("PUT", `/api/blocks/${bob.id}`);
    const created = await bob.api("POST", "/api/chats", { kind: "direct", user_id: ann.id });
    expect(created.status).toBe(201);
    await (await sender(bob))(created.body.id);
    expect((await ann.api("GET", "/api/chats")).body.map((c: any) => c.id)).not.toContain(created.body.id);
    // Ann may still open it herself, and finds nothing of what Bob sent while blocked.
    const opened = await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id });
    expect(opened.body).toMatchObject({ id: created.body.id, unread: 0, last_message: null });
  });

  it("serves a group's photo and a person's picture to those who may see them while messages move on, and forgets them when removed", async () => {
    const ann = await signUp(svc, "Pictured");
    const bob = await signUp(svc, "Viewer");
    const eve = await signUp(svc, "Stranger");
    const post = await sender(ann);
    const chat = (await ann.api("POST", "/api/chats", { kind: "group", title: "Pictures", member_ids: [bob.id] })).body.id;
    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(200_000, 7)]);
    const fetchPicture = async (url: string, token: string) => {
      const res = await fetch(url.replace(/^https?:\/\/[^/]+/, svc.url), { headers: { Authorization: `Bearer ${token}` } });
      return { status: res.status, type: res.headers.get("content-type"), bytes: Buffer.from(await res.arrayBuffer()) };
    };

    expect((await ann.api("PUT", `/api/chats/${chat}/photo`, { photo: png.toString("base64") })).status).toBe(204);
    expect((await post(chat)).status).toBe(201);
    const photoUrl = (await bob.api("GET", `/api/chats/${chat}`)).body.avatar_url as string;
    expect(await fetchPicture(photoUrl, bob.token)).toEqual({ status: 200, type: "image/png", bytes: png });
    expect((await fetchPicture(photoUrl, eve.token)).status).toBe(404);
    // Shown an invite, Eve sees the photo through it, and no longer once the invite is off.
    const { code } = (await ann.api("POST", `/api/chats/${chat}/invite`)).body;
    const invited = (await eve.api("GET", `/api/invites/${code}`)).body.avatar_url as string;
    expect((await fetchPicture(invited, eve.token)).status).toBe(200);
    expect((await fetchPicture(`${photoUrl}?invite=not-the-code`, eve.token)).status).toBe(404);
    expect((await ann.api("DELETE", `/api/chats/${chat}/invite`)).status).toBe(204);
    expect((await fetchPicture(invited, eve.token)).status).toBe(404);

    const avatarUrl = (await ann.api("PUT", "/api/me/avatar", { photo: png.toString("base64") })).body.avatar_url as string;
    expect(await fetchPicture(avatarUrl, ann.token)).toEqual({ status: 200, type: "image/png", bytes: png });

    expect((await ann.api("DELETE", `/api/chats/${chat}/photo`)).status).toBe(204);
    expect((await bob.api("GET", `/api/chats/${chat}`)).body.avatar_url).toBeNull();
    expect((await fetchPicture(photoUrl, bob.token)).status).toBe(404);
    expect((await ann.api("DELETE", "/api/me/avatar")).body.avatar_url).toBeNull();
    expect((await fetchPicture(avatarUrl, ann.token)).status).toBe(404);
  });
});
