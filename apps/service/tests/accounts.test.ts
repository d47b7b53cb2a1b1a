import { createHash, randomBytes } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { ServiceOptions } from "../src/config.ts";
import { base32Encode, currentStep, totpAt } from "../src/lib/totp.ts";
import { asUser, call, envelope, freshAddress, listen, signIn, signUp, startTestService, uniqueEmail, withDevice, type TestService } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(() => svc.close());

const linkToken = (link: string) => new URL(link).searchParams.get("token")!;

describe("email and password", () => {
  it("needs a verified address, then signs in with a token bound to a listed session", async () => {
    const email = uniqueEmail("eve");
    const reg = await call(svc.url, "POST", "/auth/password/register", { body: { email: ` ${email.toUpperCase()} `, password: "long enough", first_name: " Eve ", last_name: "Adams" } });
    expect(reg.body).toEqual({ verification_required: true });

    const early = await call(svc.url, "POST", "/auth/password/login", { body: { email, password: "long enough", client: "native" } });
    expect(early.status).toBe(403);
    expect(early.body.detail).toBe("verify_email");

    const wrong = await call(svc.url, "POST", "/auth/password/login", { body: { email, password: "not the one", client: "native" } });
    expect(wrong.status).toBe(401);
    expect(wrong.body.detail).toBe("The email or password is not right.");

    const bad = await call(svc.url, "POST", "/auth/verify-email", { body: { token: "forged" } });
    expect(bad.status).toBe(400);
    const token = linkToken(svc.lastOutbox("verify_email", email).link);
    expect((await call(svc.url, "POST", "/auth/verify-email", { body: { token } })).status).toBe(204);
    expect((await call(svc.url, "POST", "/auth/verify-email", { body: { token } })).status).toBe(400);

    const eve = await signIn(svc, email, "long enough");
    expect(eve.token).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const me = await eve.api("GET", "/api/me");
    expect(me.body).toMatchObject({ id: eve.id, email, display_name: "Eve Adams", merged_ids: [], quiet_hours: null, keep_archived: false });
    const sessions = await eve.api("GET", "/api/me/sessions");
    expect(sessions.body).toEqual([{ id: expect.any(String), kind: "native", user_agent: expect.any(String), current: true, last_used_at: expect.any(String), created_at: expect.any(String) }]);
  });

  it("creates seed accounts from the settings, ready to sign in by email or by their phone number", async () => {
    const printed: string[] = [];
    const log = vi.spyOn(console, "log").mockImplementation((line: string) => void printed.push(line));
    const seeded = await startTestService({
      printOutbox: true,
      seedUsers: [
        { email: "Demo@Example.org", password: "demo password", display_name: "Demo" },
        { email: "phone@example.org", password: "demo password", display_name: "Pat Phone", phone: "+12025550177" },
      ],
    });
    try {
      const user = await signIn(seeded, "demo@example.org", "demo password");
      expect((await user.api("GET", "/api/me")).body).toMatchObject({ email: "demo@example.org", display_name: "Demo" });
      // A development service prints the texted code, so the person at the terminal can sign in.
      const start = await call(seeded.url, "POST", "/auth/phone/start", { body: { phone: "+12025550177", client: "native" } });
      const line = printed.find((l) => l.startsWith("Text message to +12025550177: Your Tovel code is "));
      const code = /code is (\d{6})\./.exec(line ?? "")?.[1];
      expect(code).toBe(seeded.lastOutbox("sign_in_code", "+12025550177").code);
      const verified = await call(seeded.url, "POST", "/auth/phone/verify", { body: { start_token: start.body.start_token, code, client: "native" } });
      expect(verified.body.user).toMatchObject({ email: "phone@example.org", display_name: "Pat Phone", phone: "+12025550177" });
    } finally {
      log.mockRestore();
      await seeded.close();
    }
    // A service started without the development option prints nothing of what it sends.
    const quiet: string[] = [];
    const quietLog = vi.spyOn(console, "log").mockImplementation((line: string) => void quiet.push(line));
    try {
      const start = await call(svc.url, "POST", "/auth/phone/start", { body: { phone: "+12025550179", client: "native" } });
      expect(start.status).toBe(200);
    } finally {
      quietLog.mockRestore();
    }
    expect(quiet.filter((l) => String(l).includes("Your Tovel code"))).toEqual([]);
    const refusals: [ServiceOptions["seedUsers"], RegExp][] = [
      [[{ email: "short@example.org", password: "short" }], /at least 8/],
      [[{ email: "badphone@example.org", password: "long enough", phone: "202 555 0177" }], /not in the form/],
      [
        [
          { email: "one@example.org", password: "long enough", phone: "+12025550178" },
          { email: "two@example.org", password: "long enough", phone: "+12025550178" },
        ],
        /already belongs to another account/,
      ],
    ];
    for (const [seedUsers, error] of refusals) await expect(startTestService({ seedUsers })).rejects.toThrow(error);
  });

  it("does not tell whether an address already has an account", async () => {
    const ann = await signUp(svc, "ann");
    const again = await call(svc.url, "POST", "/auth/password/register", { body: { email: ann.email, password: "other password", first_name: "Mallory" } });
    expect(again.status).toBe(200);
    expect(again.body).toEqual({ verification_required: true });
    expect(svc.lastOutbox("already_registered", ann.email)).toBeTruthy();
    // The old password still works; nothing about the account changed.
    await signIn(svc, ann.email);
    const short = await call(svc.url, "POST", "/auth/password/register", { body: { email: uniqueEmail(), password: "short", first_name: "S" } });
    expect(short.status).toBe(400);
  });

  it("resets a password through the mailed link and ends the old sessions", async () => {
    const ann = await signUp(svc, "reset");
    const socket = await listen(svc.url, { token: ann.token });
    const forgot = await call(svc.url, "POST", "/auth/password/forgot", { body: { email: ann.email } });
    expect(forgot.status).toBe(204);
    expect((await call(svc.url, "POST", "/auth/password/forgot", { body: { email: uniqueEmail("nobody") } })).status).toBe(204);
    // A second request within the minute sends no second mail.
    expect((await call(svc.url, "POST", "/auth/password/forgot", { body: { email: ann.email } })).status).toBe(204);
    expect(svc.outbox().filter((e) => e.purpose === "password_reset" && e.to === ann.email)).toHaveLength(1);
    const token = linkToken(svc.lastOutbox("password_reset", ann.email).link);
    expect((await call(svc.url, "POST", "/auth/password/reset", { body: { token, password: "brand new secret" } })).status).toBe(204);
    expect((await call(svc.url, "POST", "/auth/password/reset", { body: { token, password: "another secret" } })).status).toBe(400);
    expect((await ann.api("GET", "/api/me")).status).toBe(401);
    await expect.poll(() => socket.socket.connected, { timeout: 10_000 }).toBe(false);
    await expect(signIn(svc, ann.email)).rejects.toThrow();
    await signIn(svc, ann.email, "brand new secret");
  });

  it("locks sign-in after repeated wrong passwords", async () => {
    const ann = await signUp(svc, "lock");
    const attempts = await Promise.all(
      Array.from({ length: 10 }, () => call(svc.url, "POST", "/auth/password/login", { body: { email: ann.email, password: "guess guess" }, from: freshAddress() })),
    );
    expect(attempts.every((a) => a.status === 401)).toBe(true);
    const locked = await call(svc.url, "POST", "/auth/password/login", { body: { email: ann.email, password: "correct horse" } });
    expect(locked.status).toBe(429);
    expect(Date.parse(locked.body.retry_at)).toBeGreaterThan(Date.now());
  });
});

describe("sessions", () => {
  it("revokes another session: its token stops working and its socket closes", async () => {
    const first = await signUp(svc, "multi");
    const second = await signIn(svc, first.email);
    const socket = await listen(svc.url, { token: second.token });
    const list = await first.api("GET", "/api/me/sessions");
    expect(list.body).toHaveLength(2);
    const other = list.body.find((s: any) => !s.current);
    expect((await first.api("DELETE", `/api/me/sessions/${other.id}`)).status).toBe(204);
    expect((await second.api("GET", "/api/me")).status).toBe(401);
    expect((await second.api("POST", "/api/chats/self")).status).toBe(401);
    await expect.poll(() => socket.socket.connected, { timeout: 10_000 }).toBe(false);
    await expect(listen(svc.url, { token: second.token })).rejects.toThrow("Your session has ended. Sign in again.");
    // A stranger cannot end someone else's session.
    const stranger = await signUp(svc, "stranger");
    const mine = (await first.api("GET", "/api/me/sessions")).body[0].id;
    expect((await stranger.api("DELETE", `/api/me/sessions/${mine}`)).status).toBe(404);
    expect((await first.api("GET", "/api/me")).status).toBe(200);
  });

  it("signs out with logout", async () => {
    const ann = await signUp(svc, "logout");
    expect((await ann.api("POST", "/auth/logout")).status).toBe(204);
    expect((await ann.api("GET", "/api/me")).status).toBe(401);
    // Signing out again with the ended session still succeeds.
    expect((await ann.api("POST", "/auth/logout")).status).toBe(204);
  });
});

describe("browser sessions", () => {
  it("keeps the token in an HttpOnly cookie and refuses cookie requests from other sites", async () => {
    const ann = await signUp(svc, "web");
    const login = await call(svc.url, "POST", "/auth/password/login", { body: { email: ann.email, password: "correct horse", client: "web" } });
    expect(login.status).toBe(200);
    expect(login.body.token).toBeUndefined();
    const setCookie = login.headers.get("set-cookie")!;
    expect(setCookie).toMatch(/^tovel_session=[A-Za-z0-9_-]{43};/);
    expect(setCookie).toMatch(/HttpOnly/);
    expect(setCookie).toMatch(/SameSite=Lax/);
    expect(setCookie).not.toMatch(/Secure/);
    const cookie = setCookie.split(";")[0];
    expect((await call(svc.url, "GET", "/api/me", { headers: { Cookie: cookie } })).body.id).toBe(ann.id);
    const own = await call(svc.url, "POST", "/api/chats/self", { headers: { Cookie: cookie, Origin: svc.url } });
    expect(own.status).toBe(200);
    const foreign = await call(svc.url, "POST", "/api/chats/self", { headers: { Cookie: cookie, Origin: "http://evil.example" } });
    expect(foreign.status).toBe(403);
    // The socket takes the cookie too, but only from the service's own pages.
    const socket = await listen(svc.url, {}, { extraHeaders: { Cookie: cookie, Origin: svc.url } });
    socket.close();
    await expect(listen(svc.url, {}, { extraHeaders: { Cookie: cookie, Origin: "http://evil.example" } })).rejects.toThrow();
    const out = await call(svc.url, "POST", "/auth/logout", { headers: { Cookie: cookie, Origin: svc.url } });
    expect(out.body).toEqual({ logout_url: "/sign-in" });
    expect((await call(svc.url, "GET", "/api/me", { headers: { Cookie: cookie } })).status).toBe(401);
  });
});

describe("phone sign-in and the two-step PIN", () => {
  const phone = `+4477009${String(process.pid).padStart(5, "0").slice(-5)}`;

  async function codeFor(number: string) {
    const start = await call(svc.url, "POST", "/auth/phone/start", { body: { phone: number, client: "native" } });
    expect(start.status).toBe(200);
    expect(start.body.resend_after).toBe(30);
    const text = svc.outbox().filter((e) => e.to === number).pop()!;
    return { startToken: start.body.start_token as string, code: text.code };
  }

  it("creates an account on the first code, then asks for the PIN once one is set", async () => {
    const { startToken, code } = await codeFor(phone);
    expect(code).toMatch(/^\d{6}$/);
    const again = await call(svc.url, "POST", "/auth/phone/start", { body: { phone, client: "native" } });
    expect(again.status).toBe(429);
    const wrong = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: startToken, code: code === "000000" ? "111111" : "000000", client: "native" } });
    expect(wrong.status).toBe(400);
    const first = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: startToken, code, client: "native" } });
    expect(first.body).toMatchObject({ token: expect.any(String), new_account: true, user: { phone } });
    const user = asUser(svc, first.body.user.id, "", first.body.token);
    expect((await user.api("PATCH", "/api/me", { display_name: "  Pat  " })).body.display_name).toBe("Pat");
    const recovery = uniqueEmail("recovery");
    const pin = await user.api("PUT", "/api/account/phone/pin", { pin: "246810", recovery_email: recovery });
    expect(pin.body).toEqual({ phone, pin_enabled: true, recovery_email_set: true });

    // A later sign-in from a new device needs the PIN as well.
    const { code: code2, startToken: token2 } = await codeForAfterCooldown(phone);
    const second = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: token2, code: code2, client: "native" } });
    expect(second.body).toEqual({ pin_required: true, pin_token: expect.any(String) });
    const badPin = await call(svc.url, "POST", "/auth/phone/pin", { body: { pin_token: second.body.pin_token, pin: "000000", client: "native" } });
    expect(badPin.status).toBe(400);
    expect(badPin.body.detail).toBe("That PIN is not right.");

    // Forgotten PIN: the recovery address gets a link that sets a new one.
    expect((await call(svc.url, "POST", "/auth/phone/pin/recover", { body: { pin_token: second.body.pin_token } })).status).toBe(204);
    const reset = linkToken(svc.lastOutbox("pin_reset", recovery).link);
    expect((await call(svc.url, "POST", "/auth/phone/pin/reset", { body: { token: reset, pin: "135790" } })).status).toBe(204);
    const ok = await call(svc.url, "POST", "/auth/phone/pin", { body: { pin_token: second.body.pin_token, pin: "135790", client: "native" } });
    expect(ok.body).toMatchObject({ token: expect.any(String), user: { id: first.body.user.id } });
    expect(ok.body.new_account).toBeUndefined();
  });

  // The cooldown between codes is 30 seconds; the test moves the earlier code back in time.
  async function codeForAfterCooldown(number: string) {
    const { Db } = await import("../src/db/open.ts");
    const db = new Db(svc.dataFile);
    db.run("UPDATE tickets SET created_at = '2000-01-01T00:00:00.000Z' WHERE json_extract(data, '$.phone') = ?", number);
    await db.close();
    return codeFor(number);
  }

  it("sends at most ten codes a day to one number, counting codes that have expired", async () => {
    const number = `+4477339${String(process.pid).padStart(5, "0").slice(-5)}`;
    const { Db } = await import("../src/db/open.ts");
    for (let i = 0; i < 10; i++) {
      expect((await call(svc.url, "POST", "/auth/phone/start", { body: { phone: number } })).status).toBe(200);
      // Each code is moved an hour back and expired, as if they had been asked for over the day.
      const db = new Db(svc.dataFile);
      db.run(
        "UPDATE tickets SET created_at = ?, expires_at = ? WHERE json_extract(data, '$.phone') = ? AND created_at > ?",
        new Date(Date.now() - 3600_000).toISOString(),
        new Date(Date.now() - 3000_000).toISOString(),
        number,
        new Date(Date.now() - 60_000).toISOString(),
      );
      await db.close();
    }
    const refused = await call(svc.url, "POST", "/auth/phone/start", { body: { phone: number } });
    expect(refused.status).toBe(429);
    expect(refused.body.error).toBe("code_daily");
  });

  it("ends a code after five wrong tries", async () => {
    const number = `+4477119${String(process.pid).padStart(5, "0").slice(-5)}`;
    const { startToken, code } = await codeFor(number);
    const wrongCode = code === "999999" ? "888888" : "999999";
    for (let i = 0; i < 5; i++) {
      await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: startToken, code: wrongCode } });
    }
    const late = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: startToken, code } });
    expect(late.status).toBe(400);
    expect(late.body.error).toBe("code_expired");
  });
});

describe("authenticator codes", () => {
  it("computes the RFC 6238 codes", () => {
    const secret = base32Encode(Buffer.from("12345678901234567890"));
    expect(totpAt(secret, Math.floor(59 / 30))).toBe("287082");
    expect(totpAt(secret, Math.floor(1111111109 / 30))).toBe("081804");
  });

  it("asks for a code at sign-in once set up, and refuses a code used before", async () => {
    const ann = await signUp(svc, "mfa");
    const setup = await ann.api("POST", "/api/me/mfa/totp");
    expect(setup.body.otpauth_url).toContain(`secret=${setup.body.secret}`);
    const code = totpAt(setup.body.secret, currentStep());
    expect((await ann.api("POST", "/api/me/mfa/totp/confirm", { code })).body.mfa_enabled).toBe(true);

    const login = await call(svc.url, "POST", "/auth/password/login", { body: { email: ann.email, password: "correct horse", client: "native" } });
    expect(login.body).toEqual({ mfa_required: true, mfa_token: expect.any(String) });
    const replay = await call(svc.url, "POST", "/auth/mfa", { body: { mfa_token: login.body.mfa_token, code, client: "native" } });
    expect(replay.status).toBe(401);
    const fresh = totpAt(setup.body.secret, currentStep() + 1);
    const ok = await call(svc.url, "POST", "/auth/mfa", { body: { mfa_token: login.body.mfa_token, code: fresh, client: "native" } });
    expect(ok.body).toMatchObject({ token: expect.any(String), user: { id: ann.id } });
    const reuse = await call(svc.url, "POST", "/auth/mfa", { body: { mfa_token: login.body.mfa_token, code: fresh, client: "native" } });
    expect(reuse.status).toBe(401);
  });
});

describe("identity provider sign-in", () => {
  const verifier = randomBytes(48).toString("base64url");
  const challenge = createHash("sha256").update(verifier).digest("base64url");

  async function runProvider(email: string, action = "continue", password = "provider secret") {
    const start = await call(svc.url, "GET", `/auth/start?client=native&format=json&idp=google&code_challenge=${challenge}&code_challenge_method=S256`);
    expect(start.status).toBe(200);
    const page = await fetch(start.body.url);
    expect(page.status).toBe(200);
    expect(await page.text()).toContain("Sign in with Google");
    const form = new URLSearchParams({ state: start.body.state, email, name: "Gail <b>", password, action });
    const done = await fetch(`${svc.url}/auth/provider/google/complete`, { method: "POST", body: form, redirect: "manual" });
    expect(done.status).toBe(303);
    const callback = new URL(done.headers.get("location")!);
    expect(callback.protocol).toBe("tovel:");
    expect(callback.pathname).toBe("auth/callback");
    expect(callback.searchParams.get("state")).toBe(start.body.state);
    return { state: start.body.state as string, callback };
  }

  it("ends in a tovel: link whose code is exchanged once with the proof key", async () => {
    const email = uniqueEmail("gail");
    const { state, callback } = await runProvider(email);
    const code = callback.searchParams.get("code")!;
    const forged = await call(svc.url, "POST", "/auth/native/exchange", { body: { code, state, code_verifier: randomBytes(48).toString("base64url") } });
    expect(forged.status).toBe(400);
    // A wrong verifier uses the code up, so the right one no longer helps.
    expect((await call(svc.url, "POST", "/auth/native/exchange", { body: { code, state, code_verifier: verifier } })).status).toBe(400);

    const second = await runProvider(email);
    const ok = await call(svc.url, "POST", "/auth/native/exchange", { body: { code: second.callback.searchParams.get("code"), state: second.state, code_verifier: verifier } });
    expect(ok.body).toMatchObject({ token: expect.any(String), user: { display_name: "Gail <b>" } });
    // The same provider identity signs in to the same account.
    const third = await runProvider(email);
    const again = await call(svc.url, "POST", "/auth/native/exchange", { body: { code: third.callback.searchParams.get("code"), state: third.state, code_verifier: verifier } });
    expect(again.body.user.id).toBe(ok.body.user.id);
  });

  it("asks for the password set at an address's first sign-in", async () => {
    const email = uniqueEmail("owned");
    await runProvider(email);
    const start = await call(svc.url, "GET", `/auth/start?client=native&format=json&idp=google&code_challenge=${challenge}&code_challenge_method=S256`);
    const form = new URLSearchParams({ state: start.body.state, email, password: "someone else", action: "continue" });
    const wrong = await fetch(`${svc.url}/auth/provider/google/complete`, { method: "POST", body: form, redirect: "manual" });
    expect(wrong.status).toBe(401);
    expect(wrong.headers.get("location")).toBeNull();
    // The same sign-in can still go on with the right password.
    form.set("password", "provider secret");
    const right = await fetch(`${svc.url}/auth/provider/google/complete`, { method: "POST", body: form, redirect: "manual" });
    expect(right.status).toBe(303);
    expect(new URL(right.headers.get("location")!).searchParams.get("code")).toBeTruthy();
  });

  it("reports a cancelled sign-in with an error and escapes what it shows", async () => {
    const { callback } = await runProvider(uniqueEmail(), "cancel");
    expect(callback.searchParams.get("error")).toBe("access_denied");
    expect(callback.searchParams.get("code")).toBeNull();
    const bad = await fetch(`${svc.url}/auth/provider/google?state=%3Cscript%3E`);
    expect(bad.status).toBe(400);
    expect(await bad.text()).not.toContain("<script>");
  });

  it("signs a browser in with a cookie and sends it back only to a path on this site", async () => {
    const start = await fetch(`${svc.url}/auth/start?idp=apple&return_to=${encodeURIComponent("//evil.example/x")}`, { redirect: "manual" });
    expect(start.status).toBe(303);
    const state = new URL(start.headers.get("location")!, svc.url).searchParams.get("state")!;
    const done = await fetch(`${svc.url}/auth/provider/apple/complete`, { method: "POST", body: new URLSearchParams({ state, email: uniqueEmail(), password: "browser secret", action: "continue" }), redirect: "manual" });
    expect(done.headers.get("location")).toBe("/chats");
    expect(done.headers.get("set-cookie")).toMatch(/tovel_session=.*HttpOnly/);
  });
});

describe("profile and privacy", () => {
  it("validates the username and keeps it unique", async () => {
    const ann = await signUp(svc, "handle");
    const bob = await signUp(svc, "handle2");
    const invalid = await ann.api("PATCH", "/api/me", { handle: "No Caps" });
    expect(invalid.status).toBe(422);
    expect(invalid.body.detail).toBe("Use 3 to 32 lowercase letters, numbers or underscores for your username.");
    const handle = `ann_${process.pid}`;
    expect((await ann.api("PATCH", "/api/me", { handle })).body.handle).toBe(handle);
    const taken = await bob.api("PATCH", "/api/me", { handle });
    expect(taken.status).toBe(409);
  });

  it("shows the phone number and about line only to the audience the owner chose", async () => {
    const ann = await signUp(svc, "private");
    const bob = await signUp(svc, "viewer");
    await ann.api("PATCH", "/api/me", { about: "Hello there" });
    expect((await bob.api("GET", `/api/users/${ann.id}`)).body.about).toBe("Hello there");
    const privacy = await ann.api("PATCH", "/api/me/privacy", { about_visibility: "contacts" });
    expect(privacy.body).toMatchObject({ about_visibility: "contacts", photo_visibility: "everyone", read_receipts: true });
    expect((await bob.api("GET", `/api/users/${ann.id}`)).body.about).toBe("");
    await ann.api("PUT", `/api/contacts/${bob.id}`);
    expect((await bob.api("GET", `/api/users/${ann.id}`)).body.about).toBe("Hello there");
    expect((await ann.api("GET", "/api/contacts")).body.map((u: any) => u.id)).toEqual([bob.id]);
    expect((await ann.api("PATCH", "/api/me/privacy", { about_visibility: "friends" })).status).toBe(400);
  });

  it("finds people only by their exact verified address", async () => {
    const ann = await signUp(svc, "findme");
    const bob = await signUp(svc, "finder");
    expect((await bob.api("GET", `/api/users/search?q=${encodeURIComponent(` ${ann.email.toUpperCase()} `)}`)).body.map((u: any) => u.id)).toEqual([ann.id]);
    expect((await bob.api("GET", `/api/users/search?q=${encodeURIComponent(ann.email.slice(0, 6))}`)).body).toEqual([]);
  });

  it("sets a status that clears itself and refuses one already past", async () => {
    const ann = await signUp(svc, "status");
    const until = new Date(Date.now() + 3600_000).toISOString();
    const me = await ann.api("PUT", "/api/me/status", { emoji: "🌴", text: "On holiday", until });
    expect(me.body).toMatchObject({ status_emoji: "🌴", status_text: "On holiday", status_until: until });
    expect((await ann.api("PUT", "/api/me/status", { emoji: "", text: " " })).status).toBe(400);
    expect((await ann.api("PUT", "/api/me/status", { text: "Old", until: "2001-01-01T00:00:00Z" })).status).toBe(400);
  });

  it("deletes an account: sign-in stops and others see a deleted account", async () => {
    const ann = await signUp(svc, "leaving");
    const bob = await signUp(svc, "staying");
    const chat = await bob.api("POST", "/api/chats", { kind: "direct", user_id: ann.id });
    expect((await ann.api("DELETE", "/api/me?confirm=delete")).status).toBe(400);
    expect((await ann.api("DELETE", "/api/me")).status).toBe(204);
    expect((await ann.api("GET", "/api/me")).status).toBe(401);
    await expect(signIn(svc, ann.email)).rejects.toThrow();
    const seen = await bob.api("GET", `/api/chats/${chat.body.id}`);
    expect(seen.body.members.find((m: any) => m.user.id === ann.id).user).toMatchObject({ display_name: "Deleted account", deleted: true });
    expect((await bob.api("GET", `/api/users/${ann.id}`)).body).toMatchObject({ id: ann.id, display_name: "Deleted account", phone: null });
    expect((await bob.api("PUT", `/api/contacts/${ann.id}`)).status).toBe(404);
    const { id: deviceId, keys } = await withDevice(bob);
    const post = await bob.api("POST", `/api/chats/${chat.body.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(deviceId, keys) });
    expect(post.status).toBe(403);
    expect(post.body.detail).toBe("This account was deleted, so it cannot get messages.");
  });
});

describe("account phone number", () => {
  it("joins the account that had the number, behind its PIN, and the old id answers as the new one", async () => {
    const number = `+4477229${String(process.pid).padStart(5, "0").slice(-5)}`;
    const start = await call(svc.url, "POST", "/auth/phone/start", { body: { phone: number, client: "native" } });
    const code = svc.outbox().filter((e) => e.to === number).pop()!.code;
    const old = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: start.body.start_token, code } });
    const phoneUser = asUser(svc, old.body.user.id, "", old.body.token);
    await phoneUser.api("PUT", "/api/account/phone/pin", { pin: "112233", recovery_email: null });
    const friend = await signUp(svc, "friend");
    const chat = (await friend.api("POST", "/api/chats", { kind: "direct", user_id: phoneUser.id })).body.id;
    const oldSocket = await listen(svc.url, { token: phoneUser.token });

    const ann = await signUp(svc, "merger");
    const { Db } = await import("../src/db/open.ts");
    const db = new Db(svc.dataFile);
    db.run("UPDATE tickets SET created_at = '2000-01-01T00:00:00.000Z' WHERE json_extract(data, '$.phone') = ?", number);
    await db.close();
    const accountStart = await ann.api("POST", "/api/account/phone/start", { phone: number });
    const accountCode = svc.outbox().filter((e) => e.to === number).pop()!.code;
    const verify = await ann.api("POST", "/api/account/phone/verify", { start_token: accountStart.body.start_token, code: accountCode });
    expect(verify.body).toEqual({ pin_required: true, pin_token: expect.any(String) });
    expect((await ann.api("POST", "/api/account/phone/verify/pin", { pin_token: verify.body.pin_token, pin: "999999" })).status).toBe(400);
    const merged = await ann.api("POST", "/api/account/phone/verify/pin", { pin_token: verify.body.pin_token, pin: "112233" });
    expect(merged.body).toMatchObject({ id: ann.id, phone: number, merged: true, merged_ids: [phoneUser.id] });

    expect(await oldSocket.next("account.merged")).toEqual({ user_id: ann.id });
    expect((await phoneUser.api("GET", "/api/me")).status).toBe(401);
    expect((await friend.api("GET", `/api/users/${phoneUser.id}`)).body.id).toBe(ann.id);
    const moved = await ann.api("GET", `/api/chats/${chat}`);
    expect(moved.body.members.map((m: any) => m.user.id).sort()).toEqual([ann.id, friend.id].sort());
    expect((await ann.api("GET", "/api/account/phone")).body).toEqual({ phone: number, pin_enabled: true, recovery_email_set: false });
  });

  it("fixes codes to 123456 only when the operator asks for demo codes", async () => {
    const demo = await startTestService({ devCodes: true });
    try {
      const start = await call(demo.url, "POST", "/auth/phone/start", { body: { phone: "+15550001111" } });
      expect(demo.lastOutbox("sign_in_code").code).toBe("123456");
      const ok = await call(demo.url, "POST", "/auth/phone/verify", { body: { start_token: start.body.start_token, code: "123456" } });
      expect(ok.body.new_account).toBe(true);
    } finally {
      await demo.close();
    }
    await call(svc.url, "POST", "/auth/phone/start", { body: { phone: "+15550002222" } });
    expect(svc.lastOutbox("sign_in_code", "+15550002222").code).not.toBe("123456");
  });
});
