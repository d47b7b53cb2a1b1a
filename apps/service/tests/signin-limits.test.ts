// Guessing limits of every sign-in secret, under real parallel requests from many client networks
// (loopback addresses of their own): passwords, the PIN at sign-in and when joining accounts,
// authenticator codes, texted codes, the identity provider's password, entering the password again,
// and the one-use provider code.
import { createHash, randomBytes } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Semaphore, BusyError } from "../src/lib/gate.ts";
import { currentStep, totpAt } from "../src/lib/totp.ts";
import { asUser, call, freshAddress, signUp, startTestService, uniqueEmail, type Answer, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(() => svc.close());

const login = (email: string, password: string, from = freshAddress()) =>
  call(svc.url, "POST", "/auth/password/login", { body: { email, password, client: "native" }, from });

/** Answers that were checked rather than refused by a lock or a busy network. */
const checked = (answers: Answer[]) => answers.filter((a) => a.status !== 429);

/** Sends `count` requests at once, each from a client network of its own. */
const together = (count: number, send: (from: string) => Promise<Answer>) =>
  Promise.all(Array.from({ length: count }, () => send(freshAddress())));

let phones = 0;
const phoneNumber = () => `+44770${String(process.pid % 1000).padStart(3, "0")}${String(++phones).padStart(4, "0")}`;

/** A phone account with a PIN and the PIN step of a new sign-in to it. */
async function pinAccount(pin: string): Promise<{ phone: string; user: TestUser; pinToken: string }> {
  const phone = phoneNumber();
  const code = async () => {
    const start = await call(svc.url, "POST", "/auth/phone/start", { body: { phone } });
    return { startToken: start.body.start_token as string, code: svc.lastOutbox("sign_in_code", phone).code };
  };
  const first = await code();
  const made = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: first.startToken, code: first.code } });
  const user = asUser(svc, made.body.user.id, "", made.body.token);
  expect((await user.api("PUT", "/api/account/phone/pin", { pin, recovery_email: null })).status).toBe(200);
  await ageCodes(phone);
  const second = await code();
  const step = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: second.startToken, code: second.code } });
  expect(step.body.pin_required).toBe(true);
  return { phone, user, pinToken: step.body.pin_token };
}

/** Moves the codes sent to a number back in time, past the wait between two codes. */
async function ageCodes(phone: string) {
  const { Db } = await import("../src/db/open.ts");
  const db = new Db(svc.dataFile);
  db.run("UPDATE tickets SET created_at = '2000-01-01T00:00:00.000Z' WHERE json_extract(data, '$.phone') = ?", phone);
  await db.close();
}

describe("passwords", () => {
  it("checks at most ten of many wrong passwords sent at once, then refuses even the right one", async () => {
    const ann = await signUp(svc, "batch");
    const answers = await together(30, (from) => login(ann.email, "wrong guess", from));
    expect(checked(answers).length).toBeLessThanOrEqual(10);
    expect(checked(answers).every((a) => a.status === 401)).toBe(true);
    const right = await login(ann.email, "correct horse");
    expect(right.status).toBe(429);
    expect(right.body.error).toBe("login_locked");
  });

  it("locks an address nobody uses exactly like one that has an account", async () => {
    const known = await signUp(svc, "known");
    const unknown = uniqueEmail("nobody");
    for (const email of [known.email, unknown]) {
      for (let i = 0; i < 10; i++) expect((await login(email, "wrong guess")).status).toBe(401);
    }
    const [a, b] = [await login(known.email, "wrong guess"), await login(unknown, "wrong guess")];
    expect([a.status, a.body.error, a.body.detail]).toEqual([429, "login_locked", "Too many failed sign-ins. Try again later."]);
    expect([b.status, b.body.error, b.body.detail]).toEqual([a.status, a.body.error, a.body.detail]);
  });

  it("lets a network check only a few passwords at once, and others sign in meanwhile", async () => {
    const flood = freshAddress();
    const genuine = await signUp(svc, "genuine");
    const [answers, own] = await Promise.all([
      Promise.all(Array.from({ length: 40 }, () => login(uniqueEmail("ghost"), "wrong guess", flood))),
      login(genuine.email, "correct horse"),
    ]);
    expect(checked(answers).length).toBeLessThanOrEqual(8);
    expect(answers.filter((a) => a.status === 429).every((a) => a.body.error === "client_busy")).toBe(true);
    expect(own.status).toBe(200);
  });

  it("locks a network after fifty failed sign-ins over many addresses, not the accounts", async () => {
    const network = freshAddress();
    const victim = await signUp(svc, "victim");
    for (let round = 0; round < 50; round += 4) {
      const batch = Array.from({ length: Math.min(4, 50 - round) }, () => login(uniqueEmail("spray"), "wrong guess", network));
      for (const a of await Promise.all(batch)) expect(a.status).toBe(401);
    }
    const refused = await login(victim.email, "correct horse", network);
    expect([refused.status, refused.body.error]).toEqual([429, "client_locked"]);
    expect((await login(victim.email, "correct horse")).status).toBe(200);
  });

  it("runs only a few hashes at once, shares them fairly between networks and refuses work beyond a short line", async () => {
    const gate = new Semaphore(2, 1);
    const release: (() => void)[] = [];
    const job = () => new Promise<void>((resolve) => release.push(resolve));
    const running = [gate.run(job), gate.run(job), gate.run(job)];
    expect(gate.load).toEqual({ running: 2, waiting: 1 });
    await expect(gate.run(job)).rejects.toBeInstanceOf(BusyError);
    while (release.length) {
      release.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    await Promise.all(running);
    expect(gate.load).toEqual({ running: 0, waiting: 0 });

    // One network holds at most its share of the places, and another's job starts at once.
    const fair = new Semaphore(2, 8, 1);
    const started: string[] = [];
    const ends: (() => void)[] = [];
    const keyed = (key: string) => fair.run(() => (started.push(key), new Promise<void>((resolve) => ends.push(resolve))), key);
    const jobs = [keyed("flood"), keyed("flood"), keyed("flood"), keyed("genuine")];
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual(["flood", "genuine"]);
    while (ends.length) {
      ends.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    await Promise.all(jobs);
    expect(started).toEqual(["flood", "genuine", "flood", "flood"]);
  });
});

describe("authenticator codes", () => {
  async function withCodes(name: string) {
    const user = await signUp(svc, name);
    const setup = await user.api("POST", "/api/me/mfa/totp");
    await user.api("POST", "/api/me/mfa/totp/confirm", { code: totpAt(setup.body.secret, currentStep()) });
    const now = currentStep();
    const valid = new Set([-1, 0, 1, 2].map((d) => totpAt(setup.body.secret, now + d)));
    let wrong = 100000;
    while (valid.has(String(wrong))) wrong++;
    return { user, secret: setup.body.secret as string, wrong: String(wrong) };
  }
  const step = (token: string, code: string, from?: string) => call(svc.url, "POST", "/auth/mfa", { body: { mfa_token: token, code, client: "native" }, from });
  const mfaToken = async (email: string) => (await login(email, "correct horse")).body.mfa_token as string;

  it("counts wrong codes over every sign-in, so new steps do not start the count again", async () => {
    const { user, secret, wrong } = await withCodes("codes");
    const statuses: number[] = [];
    for (let round = 0; round < 3; round++) {
      const token = await mfaToken(user.email);
      for (let i = 0; i < 5; i++) statuses.push((await step(token, wrong)).status);
    }
    expect(statuses).toEqual([...Array(10).fill(401), ...Array(5).fill(429)]);
    const right = await step(await mfaToken(user.email), totpAt(secret, currentStep() + 1));
    expect([right.status, right.body.error]).toEqual([429, "login_locked"]);
  });

  it("checks at most ten wrong codes sent at once over several steps", async () => {
    const { user, wrong } = await withCodes("codebatch");
    const tokens = [await mfaToken(user.email), await mfaToken(user.email), await mfaToken(user.email)];
    const answers = await Promise.all(tokens.flatMap((t) => Array.from({ length: 8 }, () => step(t, wrong, freshAddress()))));
    // A step's token ends after its fifth wrong code ("mfa_expired" afterwards, nothing checked).
    expect(answers.filter((a) => a.body.error === "wrong_code" || a.body.error === "mfa_attempts").length).toBeLessThanOrEqual(10);
  });
});

describe("PINs", () => {
  it("checks at most five of many PINs sent at once, then refuses even the right one", async () => {
    const { pinToken } = await pinAccount("246810");
    const answers = await together(15, (from) => call(svc.url, "POST", "/auth/phone/pin", { body: { pin_token: pinToken, pin: "000000" }, from }));
    expect(checked(answers).length).toBeLessThanOrEqual(5);
    const right = await call(svc.url, "POST", "/auth/phone/pin", { body: { pin_token: pinToken, pin: "246810" }, from: freshAddress() });
    expect([right.status, right.body.error]).toEqual([429, "pin_locked"]);
  });

  it("counts PINs entered to join an account against the same lock", async () => {
    const { phone } = await pinAccount("112233");
    const joiner = await signUp(svc, "joiner");
    await ageCodes(phone);
    const start = await joiner.api("POST", "/api/account/phone/start", { phone });
    const verify = await joiner.api("POST", "/api/account/phone/verify", { start_token: start.body.start_token, code: svc.lastOutbox("sign_in_code", phone).code });
    const pinToken = verify.body.pin_token;
    const answers = await together(15, (from) => call(svc.url, "POST", "/api/account/phone/verify/pin", { token: joiner.token, body: { pin_token: pinToken, pin: "999999" }, from }));
    expect(checked(answers).length).toBeLessThanOrEqual(5);
    const right = await joiner.api("POST", "/api/account/phone/verify/pin", { pin_token: pinToken, pin: "112233" });
    expect([right.status, right.body.error]).toEqual([429, "pin_locked"]);
  });
});

describe("other sign-in secrets", () => {
  it("ends a texted code after five wrong tries, also when they arrive together", async () => {
    const phone = phoneNumber();
    const start = await call(svc.url, "POST", "/auth/phone/start", { body: { phone } });
    const code = svc.lastOutbox("sign_in_code", phone).code;
    const wrong = code === "999999" ? "888888" : "999999";
    const answers = await together(12, (from) => call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: start.body.start_token, code: wrong }, from }));
    expect(answers.filter((a) => a.body.error === "wrong_code" || a.body.error === "code_attempts")).toHaveLength(5);
    const right = await call(svc.url, "POST", "/auth/phone/verify", { body: { start_token: start.body.start_token, code } });
    expect(right.body.error).toBe("code_expired");
  });

  it("texts one code to a number however many ask for it at once", async () => {
    const phone = phoneNumber();
    const answers = await together(10, (from) => call(svc.url, "POST", "/auth/phone/start", { body: { phone }, from }));
    expect(answers.filter((a) => a.status === 200)).toHaveLength(1);
    expect(answers.filter((a) => a.status === 429).every((a) => a.body.error === "code_cooldown")).toBe(true);
    expect(svc.outbox().filter((e) => e.to === phone)).toHaveLength(1);
  });

  it("counts guesses at a provider identity's password like those at an address", async () => {
    const email = uniqueEmail("idp");
    const state = async () => (await call(svc.url, "GET", "/auth/start?client=web&format=json&idp=google")).body.state as string;
    const complete = (s: string, password: string, from = freshAddress()) =>
      call(svc.url, "POST", "/auth/provider/google/complete", {
        body: new URLSearchParams({ state: s, email, password, action: "continue" }).toString(),
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        from,
      });
    expect((await complete(await state(), "provider secret")).status).toBe(303);
    const s = await state();
    const answers = await together(20, (from) => complete(s, "wrong guess", from));
    expect(answers.filter((a) => a.status === 401).length).toBeLessThanOrEqual(10);
    expect((await complete(s, "provider secret")).status).toBe(429);
  });

  it("counts passwords entered again in a session against the address's sign-in lock", async () => {
    const ann = await signUp(svc, "again");
    const answers = await together(20, (from) => call(svc.url, "POST", "/api/me/reauth", { token: ann.token, body: { password: "wrong guess" }, from }));
    expect(checked(answers).length).toBeLessThanOrEqual(10);
    expect(checked(answers).every((a) => a.body.error === "wrong_password")).toBe(true);
    expect((await login(ann.email, "correct horse")).status).toBe(429);
  });

  it("exchanges a provider code once, whatever arrives together", async () => {
    const verifier = randomBytes(48).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const start = await call(svc.url, "GET", `/auth/start?client=native&format=json&idp=google&code_challenge=${challenge}&code_challenge_method=S256`);
    const form = new URLSearchParams({ state: start.body.state, email: uniqueEmail("once"), password: "provider secret", action: "continue" });
    const done = await fetch(`${svc.url}/auth/provider/google/complete`, { method: "POST", body: form, redirect: "manual" });
    const code = new URL(done.headers.get("location")!).searchParams.get("code");
    const answers = await together(8, (from) => call(svc.url, "POST", "/auth/native/exchange", { body: { code, state: start.body.state, code_verifier: verifier }, from }));
    expect(answers.filter((a) => a.status === 200)).toHaveLength(1);
  });
});
