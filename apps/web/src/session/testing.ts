// Test doubles for the session: an API client answering from a route table, and a platform that
// records what the session asks of it.
import { vi } from "vitest";
import { ApiClient } from "../api/client";
import type { Me } from "../api/types";
import type { AttachableClient, Platform, SignOutOptions } from "../platform/types";

export type Route = (body: unknown, url: URL) => unknown | Promise<unknown>;

export const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

/** An API client whose answers come from `routes`, keyed "METHOD /path". */
export function routedApi(routes: Record<string, Route>) {
  const calls: string[] = [];
  const api = new ApiClient({
    baseUrl: "http://127.0.0.1:1",
    token: () => "t",
    doFetch: async (input, init) => {
      const url = new URL(input);
      const key = `${init.method} ${url.pathname}`;
      calls.push(key);
      const route = routes[key];
      if (!route) return json(404, { detail: "Not here." });
      const answer = await route(init.body ? JSON.parse(String(init.body)) : undefined, url);
      return answer instanceof Response ? answer : json(200, answer ?? {});
    },
  });
  return { api, calls };
}

/** A deferred answer for a route, for tests that control when the service answers. */
export function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

export function fakePlatform(api: ApiClient, kind: "desktop" | "web" = "desktop") {
  const signedIn = new Set<(me: Me) => void>();
  const platform = {
    kind,
    native: kind === "desktop",
    device: kind === "desktop" ? "desktop" : "web",
    authClient: kind === "desktop" ? "native" : "web",
    api,
    deviceName: "Tovel for Linux",
    serverOrigin: "http://127.0.0.1:1",
    defaultServerOrigin: "http://127.0.0.1:1",
    setServerOrigin: vi.fn(),
    clientOptions: () => ({
      uploadSpool: { put: vi.fn(), open: vi.fn(), delete: vi.fn(), ids: vi.fn() },
    }),
    saveToken: vi.fn(async () => undefined),
    openExternal: vi.fn(),
    share: vi.fn(),
    hasShareSheet: false,
    onSignedIn: (l: (me: Me) => void) => (signedIn.add(l), () => signedIn.delete(l)),
    // A desktop keeps pickle keys in its secret store; a browser tab in the user's database.
    secrets: kind === "desktop" ? memorySecrets() : null,
    signOut: vi.fn(async (_: string, __: SignOutOptions) => "/sign-in"),
    attach: vi.fn((_: AttachableClient) => vi.fn()),
    handleAuthCallback: vi.fn(async () => false),
    onDeepLink: () => () => undefined,
    launchUrls: async () => [],
    navigate: () => null,
  };
  return { platform: platform as unknown as Platform & typeof platform, nativeSignIn: (me: Me) => signedIn.forEach((l) => l(me)) };
}

/** A secret store in memory, as the desktop's credential store would answer. */
export function memorySecrets(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: vi.fn(async (name: string) => data.get(name) ?? null),
    set: vi.fn(async (name: string, value: string) => void data.set(name, value)),
  };
}
