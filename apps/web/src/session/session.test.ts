import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiError } from "../api/errors";
import type { Me } from "../api/types";
import { fakeSocketFactory } from "../realtime/testing";
import { MemoryKv } from "../store/kv";
import { ChatClient } from "./chatClient";
import type { Feature } from "./feature";
import { DAMAGED_KEY } from "../store/pickleKey";
import { Session, SIGN_OUT_FAILED, type SessionDeps } from "./session";
import { SIGN_IN_DID_NOT_WORK, handleSignInAnswer, parsePhone, resendSecondsLeft, defaultCountry, emailSignInFailure } from "./signIn";
import { fakePlatform, json, later, routedApi, type Route } from "./testing";

const ANA: Me = { id: "ana", display_name: "Ana" };
const BO: Me = { id: "bo", display_name: "Bo" };

function setUp(options: { routes?: Record<string, Route>; cached?: Me | null; kind?: "desktop" | "web"; existing?: string[]; features?: Feature[] } = {}) {
  const { api, calls } = routedApi({ "GET /api/chats": () => [], ...options.routes });
  const { platform, nativeSignIn } = fakePlatform(api, options.kind ?? "desktop");
  let cached: Me | null = options.cached ?? null;
  const stores = new Map<string, MemoryKv>();
  const existing = new Set(options.existing ?? []);
  const clients: ChatClient[] = [];
  const { factory, sockets } = fakeSocketFactory();
  const redirect = vi.fn();
  const deps: SessionDeps = {
    platform,
    loadCrypto: vi.fn(async () => ({ loaded: true })),
    openStore: vi.fn(async (id: string) => {
      existing.add(id);
      if (!stores.has(id)) stores.set(id, new MemoryKv());
      return stores.get(id)!;
    }),
    storeExists: async (id) => existing.has(id),
    destroyStore: vi.fn(async (id: string) => void stores.delete(id)),
    createClient: ({ me, store, pickleKey }) => {
      const client = new ChatClient(
        { api, store, pickleKey, deviceName: "d", device: "desktop", options: { uploadSpool: null as never, socketUrl: "http://x", socketToken: () => "t" }, createSocket: factory },
        me,
      );
      for (const feature of options.features ?? []) client.use(feature);
      clients.push(client);
      return client;
    },
    redirect,
    cache: { read: () => cached, write: (me) => void (cached = me), clear: () => void (cached = null) },
  };
  const session = new Session(deps);
  return { session, deps, calls, platform, clients, sockets, stores, redirect, nativeSignIn, cache: () => cached };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const until = (check: () => boolean) => vi.waitFor(() => expect(check()).toBe(true));

describe("session start-up", () => {
  test("with a cached user the client starts before /api/me answers; a failed revalidation changes nothing", async () => {
    const me = later<Response>();
    const t = setUp({ cached: ANA, routes: { "GET /api/me": () => me.promise } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "ready");
    expect(t.clients).toHaveLength(1);
    me.resolve(json(502, {}));
    await settle();
    expect(t.session.getSnapshot()).toMatchObject({ status: "ready", me: ANA });
    expect(t.clients[0]!.isStopped).toBe(false);
  });

  test("with a cached user whose session was revoked, the client starts, then the revalidation signs out", async () => {
    const me = later<Response>();
    const t = setUp({ cached: ANA, routes: { "GET /api/me": () => me.promise } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "ready");
    me.resolve(json(401, { detail: "Sign in again." }));
    await until(() => t.session.getSnapshot().status === "signed-out");
    expect(t.clients[0]!.isStopped).toBe(true);
    expect(t.cache()).toBeNull();
  });

  test("a fresher record of the same user replaces the cached one", async () => {
    const t = setUp({ cached: ANA, routes: { "GET /api/me": () => ({ ...ANA, display_name: "Ana B" }) } });
    t.session.mount();
    await until(() => t.session.getSnapshot().me?.display_name === "Ana B" && t.session.getSnapshot().status === "ready");
    expect(t.cache()?.display_name).toBe("Ana B");
    expect(t.clients[0]!.me.display_name).toBe("Ana B");
  });

  test("a revalidation that names another user restarts the client for that user", async () => {
    const t = setUp({ cached: ANA, routes: { "GET /api/me": () => BO } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "ready" && t.session.getSnapshot().me?.id === "bo");
    expect(t.clients.map((c) => [c.me.id, c.isStopped])).toEqual([
      ["ana", true],
      ["bo", false],
    ]);
    expect(t.cache()?.id).toBe("bo");
  });

  test.each([
    ["401", () => json(401, {}), "signed-out", null],
    ["a server error", () => json(500, { detail: "The service is down for a moment." }), "error", "Tovel could not reach the server. Check your connection and try again."],
    ["no answer", () => Promise.reject(new TypeError("offline")), "error", "Tovel could not reach the server. Check your connection and try again."],
  ])("without a cache, /api/me answering %s", async (_, answer, status, error) => {
    const t = setUp({ routes: { "GET /api/me": answer as Route } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === status);
    expect(t.session.getSnapshot().error).toBe(error);
    expect(t.clients).toHaveLength(0);
  });

  test("retry after an error starts again", async () => {
    let fail = true;
    const t = setUp({ routes: { "GET /api/me": () => (fail ? json(503, {}) : ANA) } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "error");
    fail = false;
    t.session.retry();
    expect(t.session.getSnapshot().status).toBe("loading");
    await until(() => t.session.getSnapshot().status === "ready");
  });

  test("a new device sets firstRun while it starts; the client's failure with 401 signs out", async () => {
    let firstRunSeen = false;
    const t = setUp({
      routes: { "GET /api/me": () => ANA },
      features: [
        {
          name: "keys",
          start: async () => {
            throw new ApiError(401, "Sign in again.");
          },
        },
      ],
    });
    t.session.subscribe(() => (firstRunSeen ||= t.session.getSnapshot().firstRun));
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "signed-out");
    expect(firstRunSeen).toBe(true);
    expect(t.clients[0]!.isStopped).toBe(true);
  });

  test("a user whose merged account has a local database opens that database", async () => {
    const t = setUp({ existing: ["old-id"], routes: { "GET /api/me": () => ({ id: "ana", merged_ids: ["old-id"] }) } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "ready");
    expect(t.deps.openStore).toHaveBeenCalledWith("old-id");
    expect(t.deps.openStore).not.toHaveBeenCalledWith("ana");
  });

  test("a merged account opens its older store with that store's own key, kept in the secret store", async () => {
    const t = setUp({ kind: "desktop", existing: ["old-id"], routes: { "GET /api/me": () => ({ id: "ana", merged_ids: ["old-id"] }) } });
    const secrets = t.platform.secrets!;
    await secrets.set("pickle-key:old-id", btoa(String.fromCharCode(...new Uint8Array(32).fill(7))));
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "ready");
    // The store and the encryption engine share the owner's key; no key is made for "ana".
    expect(await t.clients[0]!.deps.pickleKey()).toEqual(new Uint8Array(32).fill(7));
    expect(secrets.data.has("pickle-key:ana")).toBe(false);
  });

  test("a damaged storage key fails the start with its own sentence and is left as it was", async () => {
    const t = setUp({ kind: "desktop", routes: { "GET /api/me": () => ANA } });
    await t.platform.secrets!.set("pickle-key:ana", "c2hvcnQ=");
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "error");
    expect(t.session.getSnapshot().error).toBe(DAMAGED_KEY);
    expect(t.platform.secrets!.data.get("pickle-key:ana")).toBe("c2hvcnQ=");
    expect(t.clients).toHaveLength(0);
  });

  test("a start overtaken by another stops its own client", async () => {
    const gate = later<void>();
    let first = true;
    const t = setUp({
      routes: { "GET /api/me": () => ANA },
      features: [
        {
          name: "slow",
          start: async () => {
            if (first) {
              first = false;
              await gate.promise;
            }
          },
        },
      ],
    });
    t.session.mount();
    await until(() => t.clients.length === 1);
    t.session.signedIn(BO);
    await until(() => t.session.getSnapshot().status === "ready");
    gate.resolve();
    await settle();
    expect(t.session.getSnapshot().me?.id).toBe("bo");
    expect(t.clients.map((c) => [c.me.id, c.isStopped])).toEqual([
      ["ana", true],
      ["bo", false],
    ]);
  });

  test("a native sign-in that completes moves the session to the user", async () => {
    const t = setUp({ routes: { "GET /api/me": () => json(401, {}) } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "signed-out");
    t.nativeSignIn(ANA);
    await until(() => t.session.getSnapshot().status === "ready");
    expect(t.platform.attach).toHaveBeenCalledTimes(1);
    expect(t.cache()).toEqual(ANA);
  });

  test("an account merged into another id restarts the session without the cache", async () => {
    let current = ANA;
    const t = setUp({ cached: ANA, routes: { "GET /api/me": () => current } });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "ready");
    current = BO;
    t.sockets[0]!.open();
    t.sockets[0]!.event("account.merged", { user_id: "bo" });
    await until(() => t.session.getSnapshot().status === "ready" && t.session.getSnapshot().me?.id === "bo");
    expect(t.clients[0]!.isStopped).toBe(true);
  });
});

describe("sign-out", () => {
  /** A key backup that answers `keys` and an outbox that answers `unsent`, each as a feature would. */
  function leaving(answers: { keys?: () => Promise<{ safe: boolean; viaSupport: boolean }>; unsent?: () => Promise<boolean> }): Feature[] {
    const out: Feature[] = [];
    if (answers.keys) out.push({ name: "backup", leaving: async () => ({ keys: await answers.keys!() }) });
    if (answers.unsent) out.push({ name: "outbox", leaving: async () => ({ unsent: await answers.unsent!() }) });
    return out;
  }

  async function ready(kind: "desktop" | "web", features: Feature[] = []) {
    const t = setUp({ kind, routes: { "GET /api/me": () => ANA }, features });
    t.session.mount();
    await until(() => t.session.getSnapshot().status === "ready");
    return t;
  }

  test("on the desktop the local data is always kept", async () => {
    const t = await ready("desktop", leaving({ keys: async () => ({ safe: true, viaSupport: false }), unsent: async () => false }));
    const detach = t.platform.attach.mock.results[0]!.value;
    await t.session.signOutSafely();
    expect(t.platform.signOut).toHaveBeenCalledWith("ana", { keep: true, ownerId: "ana" });
    expect(t.deps.destroyStore).not.toHaveBeenCalled();
    expect(t.cache()).toBeNull();
    expect(detach).toHaveBeenCalled();
    expect(t.clients[0]!.isStopped).toBe(true);
    expect(t.redirect).toHaveBeenCalledWith("/sign-in");
  });

  test.each([
    ["keys safe, nothing unsent", { keys: async () => ({ safe: true, viaSupport: false }), unsent: async () => false }, false],
    ["keys safe only through support", { keys: async () => ({ safe: true, viaSupport: true }), unsent: async () => false }, true],
    ["unsent messages", { keys: async () => ({ safe: true, viaSupport: false }), unsent: async () => true }, true],
    ["the outbox cannot tell", { keys: async () => ({ safe: true, viaSupport: false }), unsent: async () => Promise.reject(new Error("x")) }, true],
    ["no key backup in this build", {}, true],
  ])("in the browser with %s, keep is %s", async (_, answers, keep) => {
    const t = await ready("web", leaving(answers as Parameters<typeof leaving>[0]));
    await t.session.signOutSafely();
    expect(t.platform.signOut).toHaveBeenCalledWith("ana", { keep, ownerId: "ana" });
    expect(t.deps.destroyStore).toHaveBeenCalledTimes(keep ? 0 : 1);
  });

  test("a key-safety check that never answers counts as not safe after 12 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    try {
      const t = await ready("web", leaving({ keys: () => new Promise(() => undefined), unsent: async () => false }));
      const done = t.session.signOutSafely();
      await vi.advanceTimersByTimeAsync(12_000);
      await done;
      expect(t.platform.signOut).toHaveBeenCalledWith("ana", { keep: true, ownerId: "ana" });
    } finally {
      vi.useRealTimers();
    }
  });

  test("a failure says so and leaves the session running", async () => {
    const t = await ready("desktop");
    t.platform.signOut.mockRejectedValueOnce(new Error("secret store locked"));
    await expect(t.session.signOut({ keep: true })).rejects.toThrow(SIGN_OUT_FAILED);
    expect(t.session.getSnapshot().status).toBe("ready");
    expect(t.redirect).not.toHaveBeenCalled();
  });
});

describe("sign-in answers", () => {
  const { api } = routedApi({ "GET /api/me": () => ANA });
  const { platform } = fakePlatform(api);
  test.each([
    [{ pin_required: true, pin_token: "p" }, { kind: "pin", pinToken: "p" }],
    [{ mfa_required: true, mfa_token: "m" }, { kind: "mfa", mfaToken: "m" }],
    [{ token: "t", user: BO }, { kind: "signed-in", user: BO }],
    [{ token: "t" }, { kind: "signed-in", user: ANA }],
    [{ token: "t", user: BO, new_account: true }, { kind: "name", user: BO }],
    [{}, { kind: "failed", text: SIGN_IN_DID_NOT_WORK }],
    [undefined, { kind: "failed", text: SIGN_IN_DID_NOT_WORK }],
  ])("%j", async (answer, outcome) => {
    expect(await handleSignInAnswer(answer as never, platform)).toEqual(outcome);
  });

  test("a token is saved before the user is fetched with it", async () => {
    const saved = vi.fn(async () => undefined);
    await handleSignInAnswer({ token: "fresh" }, { ...platform, saveToken: saved } as never);
    expect(saved).toHaveBeenCalledWith("fresh");
  });

  test.each([
    [new ApiError(401, "Nope."), { kind: "failed", text: "The email or password is not right." }],
    [new ApiError(403, "verify_email"), { kind: "verify" }],
    [new ApiError(403, "Your email is not verified.", "verify_email"), { kind: "verify" }],
    [new ApiError(429, "Too many tries."), { kind: "failed", text: "Too many tries." }],
    [new TypeError("offline"), { kind: "failed", text: "Tovel could not reach the server. Check your connection and try again." }],
  ])("email sign-in failure %s", (error, outcome) => {
    expect(emailSignInFailure(error)).toEqual(outcome);
  });
});

describe("phone numbers and codes", () => {
  test.each([
    ["202 555 0143", "US", "+12025550143"],
    [" 0044 20 7946 0958 ", "US", "+442079460958"],
    ["020 7946 0958", "GB", "+442079460958"],
    ["12", "US", null],
    ["phone", "US", null],
    ["", "DE", null],
  ])("%j for %s is %j", (text, country, e164) => {
    expect(parsePhone(text, country as never)?.e164 ?? null).toBe(e164);
  });

  test.each([
    ["en-GB", "GB"],
    ["de", "DE"],
    ["pt-BR", "BR"],
    ["en", "US"],
    [undefined, "US"],
  ])("the default country for %j is %s", (language, country) => {
    expect(defaultCountry(language)).toBe(country);
  });

  test("a resend_after of 45 keeps a new code away for 45 seconds", () => {
    const sent = 1_000_000;
    expect(resendSecondsLeft(sent, 45, sent)).toBe(45);
    expect(resendSecondsLeft(sent, 45, sent + 44_001)).toBe(1);
    expect(resendSecondsLeft(sent, 45, sent + 45_000)).toBe(0);
  });
});
