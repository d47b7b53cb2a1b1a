import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { PushTarget } from "../src/model/push.ts";
import { call, envelope, listen, signIn, signUp, sleep, startTestService, withDevice, type TestService, type TestUser } from "./helpers.ts";

const pushed: { target: PushTarget; payload: any }[] = [];
let svc: TestService;
beforeAll(async () => {
  svc = await startTestService({
    pushSender: async (target: PushTarget, payload: string) => {
      pushed.push({ target, payload: JSON.parse(payload) });
      return 201;
    },
  } as never);
});
afterAll(() => svc.close());

async function sender(user: TestUser) {
  const device = await withDevice(user);
  return (chatId: string, extra: Record<string, unknown> = {}) =>
    user.api("POST", `/api/chats/${chatId}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(device.id, device.keys), ...extra });
}

const subscription = (name: string) => ({
  kind: "webpush",
  token: `https://push.example.com/send/${name}`,
  keys: { p256dh: "BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM", auth: "tBHItJI5svbpez7KI4CCXg" },
});

describe("web push", () => {
  it("answers the service's own VAPID key and takes only public https endpoints", async () => {
    const ann = await signUp(svc, "pushkey");
    const key = (await ann.api("GET", "/api/push/config")).body.vapid_public_key;
    expect(key).toMatch(/^[A-Za-z0-9_-]{80,}$/);
    for (const token of ["http://push.example.com/x", "https://127.0.0.1/x", "https://localhost:9/x", "https://10.0.0.2/x", "not a url"]) {
      expect((await ann.api("POST", "/api/push/subscriptions", { ...subscription("x"), token })).status).toBe(400);
    }
    expect((await ann.api("POST", "/api/push/subscriptions", subscription("ann"))).status).toBe(204);
    expect((await call(svc.url, "GET", "/api/push/config")).status).toBe(401);
  });

  it("pushes a new message without its text to a person whose pages are closed, and holds it in quiet hours unless it mentions them", async () => {
    const ann = await signUp(svc, "pushann");
    const bob = await signUp(svc, "pushbob");
    await bob.api("POST", "/api/push/subscriptions", subscription("bob"));
    const chat = (await ann.api("POST", "/api/chats", { kind: "group", title: "Walks", member_ids: [bob.id] })).body.id;
    const annSend = await sender(ann);
    const sent = (await annSend(chat)).body;
    await sleep(100);
    const mine = () => pushed.filter((p) => p.target.endpoint.endsWith("/bob"));
    expect(mine().map((p) => p.payload)).toEqual([{ type: "message", chat_id: chat, message_id: sent.id, title: "Walks", body: "New message from pushann" }]);

    // Quiet hours around the whole day hold the next message; a mention breaks through when allowed.
    await bob.api("PUT", "/api/me/quiet-hours", { start: 0, end: 0, tz: "Europe/Berlin", days: 127, mentions: true });
    await annSend(chat);
    await annSend(chat, { mentions: [bob.id] });
    // With a page open nothing is pushed: the page tells the person itself.
    const page = await listen(svc.url, { token: bob.token });
    await sleep(100);
    await annSend(chat, { mentions: [bob.id] });
    await sleep(100);
    page.close();
    expect(mine().length).toBe(2);

    // Signing out takes the browser's subscription with it.
    await bob.api("POST", "/auth/logout");
    await sleep(200);
    await annSend(chat, { mentions: [bob.id] });
    await sleep(100);
    expect(mine().length).toBe(2);
  });

  it("keeps each member's own tones for a chat and pushes with that member's message tone", async () => {
    const ann = await signUp(svc, "toneann");
    const bob = await signUp(svc, "tonebob");
    await bob.api("POST", "/api/push/subscriptions", subscription("tonebob"));
    const chat = (await ann.api("POST", "/api/chats", { kind: "group", title: "Tones", member_ids: [bob.id] })).body.id;
    const set = await bob.api("PATCH", `/api/chats/${chat}/me`, { message_tone: "none", ringtone: "marimba" });
    expect(set.body).toMatchObject({ message_tone: "none", ringtone: "marimba" });
    // The choice is Bob's alone, and a name that is not a tone id is refused without changing it.
    expect((await ann.api("GET", `/api/chats/${chat}`)).body).not.toHaveProperty("message_tone");
    for (const bad of ["", "Loud Bell", "x".repeat(40), 7]) expect((await bob.api("PATCH", `/api/chats/${chat}/me`, { message_tone: bad })).status).toBe(400);
    const listed = (await bob.api("GET", "/api/chats")).body.find((c: any) => c.id === chat);
    expect(listed).toMatchObject({ message_tone: "none", ringtone: "marimba" });

    const annSend = await sender(ann);
    const first = (await annSend(chat)).body;
    // Back to the global choice: the push names no tone and the browser's stored one applies.
    const cleared = await bob.api("PATCH", `/api/chats/${chat}/me`, { message_tone: null });
    expect(cleared.body).not.toHaveProperty("message_tone");
    expect(cleared.body.ringtone).toBe("marimba");
    const second = (await annSend(chat)).body;
    await sleep(100);
    const bobs = pushed.filter((p) => p.target.endpoint.endsWith("/tonebob")).map((p) => p.payload);
    expect(bobs.map((p) => [p.message_id, p.tone])).toEqual([
      [first.id, "none"],
      [second.id, undefined],
    ]);
  });
});

describe("texted invites", () => {
  it("texts an invite, lists it by its last digits only, and words the limits by code", async () => {
    const ann = await signUp(svc, "inviter");
    const phone = "+447700900123";
    expect((await ann.api("POST", "/api/invites/sms", { phone })).status).toBe(204);
    expect(svc.lastOutbox("invite", phone).text).toContain("inviter Tester invited you to Tovel");
    expect((await ann.api("GET", "/api/invites/sms/sent")).body).toEqual([
      { id: expect.any(String), country_code: "44", last_digits: "23", delivery: "sent", created_at: expect.any(String) },
    ]);
    expect((await ann.api("POST", "/api/invites/sms/last", { phone })).body.last).toMatchObject({ delivery: "sent" });
    const again = await ann.api("POST", "/api/invites/sms", { phone });
    expect(again.status).toBe(429);
    expect(again.body).toMatchObject({ error: "sms_invite_cooldown", retry_at: expect.any(String) });
    for (const bad of ["447700900123", "+0123", "+44 7700 900123"]) expect((await ann.api("POST", "/api/invites/sms", { phone: bad })).status).toBe(400);
  });
});

describe("privacy and people", () => {
  it("offers every privacy member and keeps last seen from people it is hidden from, also on the socket", async () => {
    const ann = await signUp(svc, "hider");
    const bob = await signUp(svc, "watcher");
    await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id });
    expect(Object.keys((await ann.api("GET", "/api/me/privacy")).body).sort()).toEqual(
      ["about_visibility", "findable_by_phone", "groups_add", "last_seen_visibility", "phone_visibility", "photo_visibility", "read_receipts", "silence_unknown_callers"],
    );
    expect((await ann.api("PATCH", "/api/me/privacy", { last_seen_visibility: "nobody" })).body.last_seen_visibility).toBe("nobody");
    const watching = await listen(svc.url, { token: bob.token });
    const annPage = await listen(svc.url, { token: ann.token });
    await sleep(150);
    annPage.close();
    await sleep(300);
    watching.close();
    expect(watching.named("presence").filter((p) => p.user_id === ann.id)).toEqual([]);
    expect((await bob.api("GET", `/api/presence?ids=${ann.id}`)).body[ann.id]).toEqual({ online: false, last_seen: null });
  });

  it("refuses to block oneself, and an unknown address looks like an unverified one", async () => {
    const ann = await signUp(svc, "selfish");
    const refused = await ann.api("PUT", `/api/blocks/${ann.id}`);
    expect(refused.status).toBe(400);
    expect(refused.body.detail).toBe("You cannot block yourself.");
    expect((await ann.api("GET", `/api/users/${ann.id}`)).body.is_blocked).toBeUndefined();
    await call(svc.url, "POST", "/auth/password/register", { body: { email: "pending.person@example.org", password: "correct horse", first_name: "P", last_name: "Q" } });
    const unverified = await ann.api("GET", "/api/users/search?q=pending.person@example.org");
    const unknown = await ann.api("GET", "/api/users/search?q=nobody.at.all@example.org");
    expect([unverified.status, unverified.body]).toEqual([unknown.status, unknown.body]);
    expect(unknown.body).toEqual([]);
  });

  it("a deleted account cannot sign in again, with the same sentence as a wrong password", async () => {
    const ann = await signUp(svc, "leaver");
    expect((await ann.api("DELETE", "/api/me?confirm=DELETE")).status).toBe(204);
    const again = await call(svc.url, "POST", "/auth/password/login", { body: { email: ann.email, password: "correct horse", client: "native" } });
    const wrong = await call(svc.url, "POST", "/auth/password/login", { body: { email: "never.here@example.org", password: "correct horse", client: "native" } });
    expect(again.status).toBe(401);
    expect(again.body.detail).toBe(wrong.body.detail);
    await expect(signIn(svc, ann.email)).rejects.toThrow();
  });
});
