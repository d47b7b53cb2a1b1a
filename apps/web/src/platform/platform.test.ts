import { describe, expect, test, vi } from "vitest";
import { fromBase64 } from "./bytes";
import { desktopAdapter, type PageState } from "./desktop";
import { SIGN_IN_FAILED, makeProofKey } from "./nativeSignIn";
import { BAD_ORIGIN, NativePlatform, SERVER_NOT_ALLOWED, WEB_FIXED_SERVER, WebPlatform, detectSetting } from "./platform";
import { FakeBridge } from "./testing/fakeBridge";
import type { AttachableClient, PrefStore } from "./types";

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0";
const DEFAULT = "https://app.tovel.example";

class MemoryPrefs implements PrefStore {
  readonly data = new Map<string, string>();
  get(name: string) {
    return this.data.get(name) ?? null;
  }
  set(name: string, value: string | null) {
    if (value === null) this.data.delete(name);
    else this.data.set(name, value);
  }
}

/** A host with a working secret store and a fetch that answers from a table. */
function desktop(options: { prefs?: MemoryPrefs; secrets?: Map<string, string>; ua?: string; answer?: (url: string, body: unknown) => unknown } = {}) {
  const secrets = options.secrets ?? new Map<string, string>();
  const prefs = options.prefs ?? new MemoryPrefs();
  const bridge = new FakeBridge()
    .on("secret_get", (inv) => secrets.get(inv.args.key as string) ?? null)
    .on("secret_set", (inv) => void secrets.set(inv.args.key as string, inv.args.value as string))
    .on("secret_delete", (inv) => void secrets.delete(inv.args.key as string))
    .on("connect_sources", () => ["'self'", "https://*.tovel.example", "wss://*.tovel.example", "http://127.0.0.1:*", "ws://127.0.0.1:*", "https://rest-only.example"])
    .on("shell_open", () => null)
    .on("shell_notification_permission", () => "granted")
    .on("set_unread", () => null)
    .on("ring", () => null)
    .on("stop_ring", () => null);
  const adapter = desktopAdapter(bridge, prefs, options.ua ?? LINUX);
  // The API calls of these tests bypass the host fetch: they answer from the table directly.
  adapter.fetch = async (input, init) => {
    const url = String(input);
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    const answer = options.answer?.(url, body);
    if (answer instanceof Response) return answer;
    return new Response(JSON.stringify(answer ?? {}), { status: 200 });
  };
  const reload = vi.fn();
  return { bridge, secrets, prefs, adapter, reload, make: () => NativePlatform.create(adapter, { defaultServerOrigin: DEFAULT, reload }) };
}

describe("setting detection", () => {
  test.each([
    [{ __TOVEL_HOST__: { ipc: "ipc://localhost/" } }, "desktop"],
    [{ __TOVEL_HOST__: { ipc: 5 } }, "web"],
    [{ Capacitor: { isNativePlatform: () => true } }, "mobile"],
    [{ Capacitor: { isNativePlatform: () => false } }, "web"],
    [{}, "web"],
  ])("%j is %s", (scope, kind) => {
    expect(detectSetting(scope)).toBe(kind);
  });
});

describe("native platform record", () => {
  test("reads the token from the secret store and sends it; names the device by its system", async () => {
    const host = desktop({ secrets: new Map([["session-token", "tok"]]), answer: () => ({ id: "u1" }) });
    const calls: RequestInit[] = [];
    const original = host.adapter.fetch;
    host.adapter.fetch = (i, init) => (calls.push(init!), original(i, init));
    const platform = await host.make();
    await platform.api.me();
    expect((calls[0]!.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    expect(platform.deviceName).toBe("Tovel for Linux");
    expect(platform.authClient).toBe("native");
    expect(platform.serverOrigin).toBe(DEFAULT);
  });

  test("a failed secret read at start counts as no session", async () => {
    const host = desktop();
    host.bridge.on("secret_get", () => {
      throw new Error("locked");
    });
    const platform = await host.make();
    expect(platform.clientOptions("u").socketToken!()).toBeNull();
  });

  test.each([
    ["http://chat.example.org", DEFAULT],
    ["not a url", DEFAULT],
    ["http://127.0.0.1:8799", "http://127.0.0.1:8799"],
    ["https://eu.tovel.example/", "https://eu.tovel.example"],
  ])("a stored server origin %j means the server %s", async (stored, origin) => {
    const prefs = new MemoryPrefs();
    prefs.set("server-origin", stored);
    expect((await desktop({ prefs }).make()).serverOrigin).toBe(origin);
  });

  test("switching servers validates, checks the policy, forgets the session and reloads at sign-in", async () => {
    const host = desktop({ secrets: new Map([["session-token", "tok"]]) });
    const platform = await host.make();
    await expect(platform.setServerOrigin("http://chat.example.org")).rejects.toThrow(BAD_ORIGIN);
    await expect(platform.setServerOrigin("https://rest-only.example")).rejects.toThrow(SERVER_NOT_ALLOWED);
    expect(host.secrets.get("session-token")).toBe("tok");
    expect(host.reload).not.toHaveBeenCalled();

    await platform.setServerOrigin("  https://eu.tovel.example/path ");
    expect(host.prefs.get("server-origin")).toBe("https://eu.tovel.example");
    expect(host.secrets.has("session-token")).toBe(false);
    expect(platform.clientOptions("u").socketToken!()).toBeNull();
    expect(host.reload).toHaveBeenCalledWith("/sign-in");

    await platform.setServerOrigin(null);
    expect(host.prefs.get("server-origin")).toBeNull();
    await platform.setServerOrigin(DEFAULT);
    expect(host.prefs.get("server-origin")).toBeNull();
  });

  test("the browser record keeps the server it was loaded from", async () => {
    await expect(new WebPlatform("x").setServerOrigin()).rejects.toThrow(WEB_FIXED_SERVER);
  });

  test("sign-out forgets the token; only when not keeping does it remove the storage keys", async () => {
    const secrets = new Map([["session-token", "t"], ["pickle-key:u", "k1"], ["pickle-key:owner", "k2"]]);
    const host = desktop({ secrets, answer: () => new Response("oops", { status: 500 }) });
    const platform = await host.make();
    expect(await platform.signOut("u", { keep: true, ownerId: "owner" })).toBe("/sign-in");
    expect([...secrets.keys()].sort()).toEqual(["pickle-key:owner", "pickle-key:u"]);
    await platform.signOut("u", { keep: false, ownerId: "owner" });
    expect(secrets.size).toBe(0);
  });
});

describe("identity-provider sign-in", () => {
  async function started(answer: (url: string, body: unknown) => unknown) {
    const host = desktop({ answer });
    const platform = await host.make();
    const onSignedIn = vi.fn();
    platform.onSignedIn(onSignedIn);
    return { host, platform, onSignedIn };
  }

  test("the proof key's challenge is the unpadded URL-safe SHA-256 of the verifier", async () => {
    const { verifier, challenge } = await makeProofKey();
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{64}$/);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
    expect(challenge).toBe(Buffer.from(digest).toString("base64url"));
  });

  test("start, callback with the stored state, exchange with the verifier, token saved, listeners told", async () => {
    const seen: { url: string; body: unknown }[] = [];
    const { host, platform, onSignedIn } = await started((url, body) => {
      seen.push({ url, body });
      if (url.includes("/auth/start")) return { url: "https://idp.example/authorize?x=1", state: "st-1" };
      if (url.endsWith("/auth/native/exchange")) return { token: "new-token", user: { id: "u1" } };
      return {};
    });
    const pending = platform.signInWith("google");
    await vi.waitFor(() => expect(host.bridge.named("shell_open")).toHaveLength(1));
    const start = new URL(seen[0]!.url);
    expect(Object.fromEntries(start.searchParams)).toMatchObject({ client: "native", format: "json", idp: "google", code_challenge_method: "S256" });
    expect(host.prefs.get("pending-sign-in")).toBe("st-1");
    const verifier = host.secrets.get("pending-sign-in-verifier")!;
    expect(host.bridge.named("shell_open")[0]!.args).toEqual({ url: "https://idp.example/authorize?x=1" });

    expect(await platform.handleAuthCallback("tovel://auth/callback?code=c&state=stale")).toBe(true);
    expect(seen.some((s) => s.url.endsWith("/auth/native/exchange"))).toBe(false);

    expect(await platform.handleAuthCallback("tovel://auth/callback/?code=c1&state=st-1")).toBe(true);
    await expect(pending).resolves.toEqual({ id: "u1" });
    expect(seen.find((s) => s.url.endsWith("/auth/native/exchange"))!.body).toEqual({ code: "c1", state: "st-1", code_verifier: verifier });
    expect(host.secrets.get("session-token")).toBe("new-token");
    expect(host.secrets.has("pending-sign-in-verifier")).toBe(false);
    expect(host.prefs.get("pending-sign-in")).toBeNull();
    expect(onSignedIn).toHaveBeenCalledWith({ id: "u1" });
    // Used once: the same link again does nothing.
    await platform.handleAuthCallback("tovel://auth/callback/?code=c1&state=st-1");
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(await platform.handleAuthCallback("tovel://chat/1234567")).toBe(false);
  });

  test("a callback with an error fails the waiting sign-in with the sign-in text", async () => {
    const { platform, host: h } = await started((url) => (url.includes("/auth/start") ? { url: "https://idp.example/", state: "s" } : {}));
    const opened = () => h.bridge.named("shell_open").length;
    const pending = platform.signInWith("apple");
    await vi.waitFor(() => expect(opened()).toBe(1));
    await platform.handleAuthCallback("tovel:auth/callback?error=access_denied&state=s");
    await expect(pending).rejects.toMatchObject({ status: 400, detail: SIGN_IN_FAILED });
  });

  test("a callback that arrives after a restart still signs in", async () => {
    const prefs = new MemoryPrefs();
    prefs.set("pending-sign-in", "st-9");
    const secrets = new Map([["pending-sign-in-verifier", "v".repeat(64)]]);
    const host = desktop({ prefs, secrets, answer: (url) => (url.endsWith("/auth/native/exchange") ? { token: "t9", user: { id: "u9" } } : {}) });
    const platform = await host.make();
    const onSignedIn = vi.fn();
    platform.onSignedIn(onSignedIn);
    await platform.handleAuthCallback("tovel://auth/callback?code=abc&state=st-9");
    expect(onSignedIn).toHaveBeenCalledWith({ id: "u9" });
    expect(secrets.get("session-token")).toBe("t9");
  });
});

describe("desktop adapter", () => {
  function page(hidden: boolean): PageState {
    return { hidden: () => hidden, focused: () => !hidden };
  }

  function client(): AttachableClient & { set(n: number): void; incoming(t: string, silent?: boolean): void; ring(r: { title: string; body: string } | null): void } {
    let count = 0;
    const listeners = new Set<() => void>();
    const incoming = new Set<(n: { title: string; body: string; silent?: boolean }) => void>();
    const rings = new Set<(r: { title: string; body: string } | null) => void>();
    return {
      subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
      unreadTotal: () => count,
      onIncoming: (l) => (incoming.add(l), () => incoming.delete(l)),
      onRing: (l) => (rings.add(l), () => rings.delete(l)),
      set(n) {
        count = n;
        listeners.forEach((l) => l());
      },
      incoming(t, silent) {
        incoming.forEach((l) => l({ title: t, body: "b", ...(silent ? { silent } : {}) }));
      },
      ring(r) {
        rings.forEach((l) => l(r));
      },
    };
  }

  test("the badge is sent only when the total changes; detaching stops it and any ring", async () => {
    const bridge = new FakeBridge().on("set_unread", () => null).on("shell_notification_permission", () => "granted").on("ring", () => null).on("stop_ring", () => null);
    const adapter = desktopAdapter(bridge, new MemoryPrefs(), LINUX, page(true));
    const c = client();
    const detach = adapter.attach!(c);
    c.set(0);
    c.set(3);
    c.set(3);
    c.set(1);
    expect(bridge.named("set_unread").map((x) => x.args.count)).toEqual([0, 3, 1]);
    c.ring({ title: "Ana", body: "Incoming call" });
    detach();
    c.set(5);
    expect(bridge.named("set_unread")).toHaveLength(3);
    expect(bridge.named("ring")).toHaveLength(1);
    expect(bridge.named("stop_ring")).toHaveLength(1);
  });

  test("incoming messages notify only while the window is away, asking permission once", async () => {
    const bridge = new FakeBridge().on("set_unread", () => null).on("shell_notification_permission", () => "granted").on("shell_notify", () => null);
    const c = client();
    desktopAdapter(bridge, new MemoryPrefs(), LINUX, page(true)).attach!(c);
    c.incoming("one");
    c.incoming("two", true);
    // The host posts them (a silent one without the system's sound); the page's own Notification
    // API is never granted inside the host.
    await vi.waitFor(() => expect(bridge.named("shell_notify").map((x) => x.args)).toEqual([{ title: "one", body: "b" }, { title: "two", body: "b", silent: true }]));
    // Once at attachment for the flag, once for the first notice; never per notice.
    expect(bridge.named("shell_notification_permission")).toHaveLength(2);

    const c2 = client();
    desktopAdapter(bridge, new MemoryPrefs(), LINUX, page(false)).attach!(c2);
    c2.incoming("three");
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.named("shell_notify")).toHaveLength(2);
  });

  test("sharing uses the system sheet only where the user agent names macOS or Windows", async () => {
    const nav = { clipboard: { writeText: vi.fn(async () => undefined) } };
    vi.stubGlobal("navigator", nav);
    try {
      const bridge = new FakeBridge().on("share", () => false);
      expect(await desktopAdapter(bridge, new MemoryPrefs(), WINDOWS).share!("hello", "https://x.example", { title: "T" })).toBe("cancelled");
      expect(bridge.named("share")[0]!.args).toEqual({ text: "hello", url: "https://x.example", title: "T", anchor: null });
      const linux = new FakeBridge().on("share", () => true);
      expect(await desktopAdapter(linux, new MemoryPrefs(), LINUX).share!("hello", "https://x.example")).toBe("copied");
      expect(linux.named("share")).toHaveLength(0);
      expect(nav.clipboard.writeText).toHaveBeenCalledWith("hello https://x.example");
      // A sheet that fails to open falls back too; a link already in the text is not repeated.
      const broken = new FakeBridge();
      expect(await desktopAdapter(broken, new MemoryPrefs(), WINDOWS).share!("see https://x.example", "https://x.example")).toBe("copied");
      expect(nav.clipboard.writeText).toHaveBeenLastCalledWith("see https://x.example");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("theme changes go to the window, the system choice as no fixed theme", () => {
    const bridge = new FakeBridge().on("shell_set_theme", () => null).on("shell_set_background", () => null);
    const adapter = desktopAdapter(bridge, new MemoryPrefs(), LINUX);
    adapter.applyTheme!("dark", "system", "#121419");
    adapter.applyTheme!("light", "light", "#F8F7F3");
    expect(bridge.named("shell_set_theme").map((c) => c.args)).toEqual([{ theme: null }, { theme: "light" }]);
    expect(bridge.named("shell_set_background").map((c) => c.args)).toEqual([{ color: "#121419" }, { color: "#F8F7F3" }]);
  });

  test("deep links: launch URLs and each URL of a new-URL event", async () => {
    const bridge = new FakeBridge().on("shell_deep_link_current", () => ["tovel:chat/1234567", 5]);
    const adapter = desktopAdapter(bridge, new MemoryPrefs(), LINUX);
    expect(await adapter.launchUrls()).toEqual(["tovel:chat/1234567"]);
    const got: string[] = [];
    adapter.onDeepLink((u) => got.push(u));
    bridge.fire("deep-link://new-url", ["tovel:a", "tovel:b"]);
    bridge.fire("deep-link://new-url", "not a list");
    expect(got).toEqual(["tovel:a", "tovel:b"]);
    expect(await desktopAdapter(new FakeBridge(), new MemoryPrefs(), LINUX).launchUrls()).toEqual([]);
  });
});
