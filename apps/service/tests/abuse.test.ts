// Requests another site, a removed member, a curious admin or a flooding client might send, and
// what the service does with them: sign-in from other sites, redirects after sign-in, mail floods,
// old links, actions that need a fresh sign-in, invite links, presence lists, typing bursts, names,
// logs and system lines.
import { PassThrough } from "node:stream";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { currentStep, totpAt } from "../src/lib/totp.ts";
import { call, envelope, freshAddress, listen, signUp, startTestService, uniqueEmail, withDevice, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(() => svc.close());

const EVIL = "http://evil.example";
const form = (fields: Record<string, string>) => ({ body: new URLSearchParams(fields).toString(), headers: { "Content-Type": "application/x-www-form-urlencoded" } });

async function editDb(run: (db: import("../src/db/open.ts").Db) => void) {
  const { Db } = await import("../src/db/open.ts");
  const db = new Db(svc.dataFile);
  run(db);
  await db.close();
}

/** Starts a browser sign-in at the local provider and answers its state. */
async function browserState(returnTo?: string): Promise<string> {
  const query = returnTo === undefined ? "" : `&return_to=${returnTo}`;
  const start = await fetch(`${svc.url}/auth/start?idp=apple${query}`, { redirect: "manual" });
  expect(start.status).toBe(303);
  return new URL(start.headers.get("location")!, svc.url).searchParams.get("state")!;
}

describe("sign-in from other sites", () => {
  it("takes no form body outside the provider page and sets no cookie for another site's request", async () => {
    const mallory = await signUp(svc, "mallory");
    const fields = { email: mallory.email, password: "correct horse", client: "web" };
    const formLogin = await call(svc.url, "POST", "/auth/password/login", { ...form(fields), headers: { ...form(fields).headers, Origin: EVIL } });
    expect(formLogin.status).toBe(415);
    const jsonLogin = await call(svc.url, "POST", "/auth/password/login", { body: fields, headers: { Origin: EVIL } });
    expect(jsonLogin.status).toBe(403);
    expect(jsonLogin.body.error).toBe("cross_site");
    for (const a of [formLogin, jsonLogin]) expect(a.headers.get("set-cookie")).toBeNull();

    const state = await browserState();
    const provider = await call(svc.url, "POST", "/auth/provider/apple/complete", {
      body: new URLSearchParams({ state, email: uniqueEmail("idp"), password: "provider secret", action: "continue" }).toString(),
      headers: { "Content-Type": "application/x-www-form-urlencoded", Origin: EVIL },
    });
    expect(provider.status).toBe(403);
    expect(provider.headers.get("set-cookie")).toBeNull();

    // The service's own pages still sign in with the cookie.
    const own = await call(svc.url, "POST", "/auth/password/login", { body: fields, headers: { Origin: svc.url } });
    expect(own.status).toBe(200);
    expect(own.headers.get("set-cookie")).toMatch(/^tovel_session=/);
  });

  it("does not sign a browser out on another site's request", async () => {
    const ann = await signUp(svc, "stays");
    const login = await call(svc.url, "POST", "/auth/password/login", { body: { email: ann.email, password: "correct horse", client: "web" } });
    const cookie = login.headers.get("set-cookie")!.split(";")[0];
    const foreign = await call(svc.url, "POST", "/auth/logout", { headers: { Cookie: cookie, Origin: EVIL } });
    expect(foreign.status).toBe(403);
    expect(foreign.headers.get("set-cookie")).toBeNull();
    expect((await call(svc.url, "GET", "/api/me", { headers: { Cookie: cookie } })).status).toBe(200);
    const own = await call(svc.url, "POST", "/auth/logout", { headers: { Cookie: cookie, Origin: svc.url } });
    expect(own.body).toEqual({ logout_url: "/sign-in" });
    expect(own.headers.get("set-cookie")).toMatch(/^tovel_session=;/);
    expect((await call(svc.url, "GET", "/api/me", { headers: { Cookie: cookie } })).status).toBe(401);
  });
});

describe("the way back after a browser sign-in", () => {
  it.each([
    ["a tab that browsers drop", "/%09/evil.example", "/chats"],
    ["a line break", "/%0A/evil.example", "/chats"],
    ["a backslash", "/%5Cevil.example", "/chats"],
    ["two slashes", "//evil.example/x", "/chats"],
    ["a path of this site", encodeURIComponent("/chats/42?tab=info"), "/chats/42?tab=info"],
  ])("returns only to this site: %s", async (_name, returnTo, expected) => {
    const state = await browserState(returnTo);
    const done = await call(svc.url, "POST", "/auth/provider/apple/complete", {
      ...form({ state, email: uniqueEmail("back"), password: "browser secret", action: "continue" }),
    });
    expect(done.status).toBe(303);
    expect(done.headers.get("location")).toBe(expected);
    expect(new URL(done.headers.get("location")!, svc.url).origin).toBe(svc.url);
  });
});

describe("mail", () => {
  it("tells an address's owner about sign-up attempts at most once a minute, also when they arrive together", async () => {
    const ann = await signUp(svc, "flooded");
    const attempts = await Promise.all(
      Array.from({ length: 6 }, () =>
        call(svc.url, "POST", "/auth/password/register", { body: { email: ann.email, password: "other password", first_name: "Mallory" }, from: freshAddress() }),
      ),
    );
    for (const again of attempts) expect(again.body).toEqual({ verification_required: true });
    expect(svc.outbox().filter((e) => e.purpose === "already_registered" && e.to === ann.email)).toHaveLength(1);
  });

  it("ends every older reset link once one is used", async () => {
    const ann = await signUp(svc, "resets");
    await call(svc.url, "POST", "/auth/password/forgot", { body: { email: ann.email } });
    const older = new URL(svc.lastOutbox("password_reset", ann.email).link).searchParams.get("token");
    await editDb((db) => db.run("UPDATE tickets SET created_at = '2000-01-01T00:00:00.000Z' WHERE purpose = 'password_reset' AND user_id = ?", ann.id));
    await call(svc.url, "POST", "/auth/password/forgot", { body: { email: ann.email } });
    const newer = new URL(svc.lastOutbox("password_reset", ann.email).link).searchParams.get("token");
    expect(newer).not.toBe(older);
    expect((await call(svc.url, "POST", "/auth/password/reset", { body: { token: newer, password: "the owner's choice" } })).status).toBe(204);
    const late = await call(svc.url, "POST", "/auth/password/reset", { body: { token: older, password: "someone else's" } });
    expect(late.status).toBe(400);
    expect((await call(svc.url, "POST", "/auth/password/login", { body: { email: ann.email, password: "the owner's choice" } })).status).toBe(200);
  });
});

describe("actions that need a fresh sign-in", () => {
  let phones = 0;
  async function fullyProtected(): Promise<TestUser> {
    const ann = await signUp(svc, "guarded");
    const phone = `+44771${String(process.pid % 1000).padStart(3, "0")}${String(++phones).padStart(4, "0")}`;
    const start = await ann.api("POST", "/api/account/phone/start", { phone });
    await ann.api("POST", "/api/account/phone/verify", { start_token: start.body.start_token, code: svc.lastOutbox("sign_in_code", phone).code });
    expect((await ann.api("PUT", "/api/account/phone/pin", { pin: "135790", recovery_email: null })).status).toBe(200);
    const setup = await ann.api("POST", "/api/me/mfa/totp");
    await ann.api("POST", "/api/me/mfa/totp/confirm", { code: totpAt(setup.body.secret, currentStep()) });
    return ann;
  }
  const sensitive: [string, string, unknown?][] = [
    ["DELETE", "/api/me/mfa/totp"],
    ["PUT", "/api/account/phone/pin", { pin: "246802", recovery_email: null }],
    ["DELETE", "/api/account/phone/pin"],
    ["DELETE", "/api/account/phone"],
    ["DELETE", "/api/me?confirm=DELETE"],
  ];

  it("refuses them to a session alone, and allows them after the password is entered again", async () => {
    const ann = await fullyProtected();
    // The session signed in an hour ago.
    await editDb((db) => db.run("UPDATE sessions SET created_at = ? WHERE user_id = ?", new Date(Date.now() - 3600_000).toISOString(), ann.id));
    for (const [method, path, body] of sensitive) {
      const refused = await ann.api(method, path, body);
      expect([path, refused.status, refused.body.error, refused.body.detail]).toEqual([path, 403, "reauth_required", "For your security, enter your password again first."]);
    }
    expect((await ann.api("GET", "/api/me")).body.mfa_enabled).toBe(true);
    expect((await ann.api("GET", "/api/account/phone")).body.pin_enabled).toBe(true);

    const wrong = await ann.api("POST", "/api/me/reauth", { password: "not the one" });
    expect([wrong.status, wrong.body.error]).toEqual([403, "wrong_password"]);
    expect((await ann.api("POST", "/api/me/reauth", { password: "correct horse" })).status).toBe(204);
    for (const [method, path, body] of sensitive) expect([path, (await ann.api(method, path, body)).status]).toEqual([path, path.startsWith("/api/me?") ? 204 : 200]);
    expect((await ann.api("GET", "/api/me")).status).toBe(401);
  });

  it("lets a session that has just signed in act at once", async () => {
    const ann = await fullyProtected();
    expect((await ann.api("DELETE", "/api/me/mfa/totp")).body.mfa_enabled).toBe(false);
    expect((await ann.api("DELETE", "/api/account/phone/pin")).body.pin_enabled).toBe(false);
  });
});

describe("groups", () => {
  it("lets only the owner take an admin's role away, so an admin cannot remove another", async () => {
    const [owner, first, second] = [await signUp(svc, "owner"), await signUp(svc, "first"), await signUp(svc, "second")];
    const chat = (await owner.api("POST", "/api/chats", { kind: "group", title: "Staff", member_ids: [first.id, second.id] })).body.id;
    for (const admin of [first, second]) await owner.api("PATCH", `/api/chats/${chat}/members/${admin.id}`, { role: "admin" });
    const demote = await first.api("PATCH", `/api/chats/${chat}/members/${second.id}`, { role: "member" });
    expect([demote.status, demote.body.error]).toEqual([403, "not_owner"]);
    expect((await first.api("DELETE", `/api/chats/${chat}/members/${second.id}`)).status).toBe(403);
    const roles = (await owner.api("GET", `/api/chats/${chat}`)).body.members.map((m: any) => [m.user.id, m.role]);
    expect(roles).toContainEqual([second.id, "admin"]);
    // An admin may step down, and the owner may demote anyone.
    expect((await second.api("PATCH", `/api/chats/${chat}/members/${second.id}`, { role: "member" })).status).toBe(204);
    expect((await owner.api("PATCH", `/api/chats/${chat}/members/${first.id}`, { role: "member" })).status).toBe(204);
  });

  it("gives a group a new invite link when someone is removed, so they cannot come back by the old one", async () => {
    const [owner, guest] = [await signUp(svc, "host"), await signUp(svc, "guest")];
    const chat = (await owner.api("POST", "/api/chats", { kind: "group", title: "Club", member_ids: [] })).body.id;
    const code = (await owner.api("POST", `/api/chats/${chat}/invite`)).body.code;
    expect((await guest.api("POST", `/api/invites/${code}/join`)).status).toBe(200);
    expect((await owner.api("DELETE", `/api/chats/${chat}/members/${guest.id}`)).status).toBe(204);
    expect((await guest.api("POST", `/api/invites/${code}/join`)).status).toBe(404);
    const fresh = (await owner.api("GET", `/api/chats/${chat}`)).body.invite_code;
    expect(fresh).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(fresh).not.toBe(code);
    expect((await owner.api("POST", `/api/chats/${chat}/invite`)).body.code).toBe(fresh);
  });

  it("refuses edits of system lines, even by the member whose action wrote them", async () => {
    const owner = await signUp(svc, "writer");
    const device = await withDevice(owner);
    const chat = (await owner.api("POST", "/api/chats", { kind: "group", title: "Notes", member_ids: [] })).body.id;
    const created = (await owner.api("GET", `/api/chats/${chat}/messages`)).body.find((m: any) => m.kind === "system");
    const edit = await owner.api("POST", `/api/chats/${chat}/messages`, { client_id: crypto.randomUUID(), kind: "edit", relates_to: created.id, envelope: envelope(device.id, device.keys) });
    expect([edit.status, edit.body.error]).toEqual([403, "not_editable"]);
  });
});

describe("realtime and lists", () => {
  it("answers presence for hundreds of people asked in the body", async () => {
    const [ann, bob] = [await signUp(svc, "asker"), await signUp(svc, "asked")];
    const ids = [...Array.from({ length: 449 }, () => crypto.randomUUID()), bob.id];
    const answer = await ann.api("POST", "/api/presence", { ids });
    expect(answer.status).toBe(200);
    expect(answer.body).toEqual({ [bob.id]: { online: false, last_seen: null } });
    expect((await ann.api("POST", "/api/presence", { ids: [...ids, ...ids] })).status).toBe(400);
  });

  it("passes on a few of a burst of typing notices, and the next chat's at once", async () => {
    const [ann, bob] = [await signUp(svc, "burst"), await signUp(svc, "watch")];
    const first = (await ann.api("POST", "/api/chats", { kind: "group", title: "One", member_ids: [bob.id] })).body.id;
    const second = (await ann.api("POST", "/api/chats", { kind: "group", title: "Two", member_ids: [bob.id] })).body.id;
    const [annS, bobS] = [await listen(svc.url, { token: ann.token }), await listen(svc.url, { token: bob.token })];
    for (let i = 0; i < 3000; i++) annS.socket.emit("typing", { chat_id: first, active: i % 2 === 0 });
    annS.socket.emit("typing", { chat_id: second, active: true });
    // The server handles one socket's notices in order, so once the second chat's arrives every
    // notice of the burst that was passed on has arrived too.
    await bobS.next("typing", (p) => p.chat_id === second);
    // A burst of ten, then one a second while the burst lasts (longer on a busy machine).
    const passed = bobS.named("typing").filter((p) => p.chat_id === first);
    expect(passed.length).toBeGreaterThan(0);
    expect(passed.length).toBeLessThan(50);
    annS.close();
    bobS.close();
  });
});

describe("names", () => {
  it.each([
    ["a NUL", "Ann\u0000"],
    ["a line break", "Ann\nAdmin"],
    ["a direction override", "\u202Enimda"],
    ["only zero-width characters", "\u200B\u200D\u200B"],
  ])("refuses a name with %s, with a sentence", async (_name, value) => {
    const ann = await signUp(svc, "named");
    const res = await ann.api("PATCH", "/api/me", { display_name: value });
    expect(res.status).toBe(400);
    expect(res.body.detail).toBe("Use a name made of letters or other visible characters, without line breaks, control characters or direction marks.");
    expect((await ann.api("GET", "/api/me")).body.display_name).toBe("named Tester");
    const register = await call(svc.url, "POST", "/auth/password/register", { body: { email: uniqueEmail(), password: "long enough", first_name: value } });
    expect(register.status).toBe(400);
  });

  it("keeps names tidy: one space between words, composed characters, emoji sequences whole", async () => {
    const ann = await signUp(svc, "tidy");
    expect((await ann.api("PATCH", "/api/me", { display_name: "  Ann \u00A0  Lee\u200B " })).body.display_name).toBe("Ann Lee");
    expect((await ann.api("PATCH", "/api/me", { display_name: "Zoe\u0301" })).body.display_name).toBe("Zoé");
    expect((await ann.api("PATCH", "/api/me", { display_name: "👩‍👩‍👧 family" })).body.display_name).toBe("👩‍👩‍👧 family");
  });
});

describe("request logs", () => {
  it("hide secrets in the query however their names are spelt", async () => {
    const stream = new PassThrough();
    let logged = "";
    stream.on("data", (chunk: Buffer) => (logged += chunk.toString()));
    const logging = await startTestService({ logRequests: true, logStream: stream });
    try {
      await fetch(`${logging.url}/api/health?%74oken=SECRET-ONE&token[]=SECRET-TWO&Mfa_Token=SECRET-THREE&limit=5`);
      await expect.poll(() => logged).toContain("limit=5");
      expect(logged).not.toMatch(/SECRET/);
      expect(logged).toContain("%74oken=[hidden]");
    } finally {
      await logging.close();
    }
  });
});
