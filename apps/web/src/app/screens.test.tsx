// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, describe, expect, test, vi } from "vitest";
import { ApiError } from "../api/errors";
import type { Me } from "../api/types";
import { SIGN_IN_FAILED } from "../platform/nativeSignIn";
import { Session } from "../session/session";
import { fakePlatform, json, routedApi, type Route } from "../session/testing";
import { MemoryKv } from "../store/kv";
import { SessionContext } from "./context";
import { routes } from "./routes";
import { ChatClient } from "../session/chatClient";
import { fakeSocketFactory } from "../realtime/testing";
import type { ChatRecord } from "../api/types";
import { SpacesFeature } from "../spaces/feature";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Answers from the fake service arrive outside act(), as they would in a page; React's reminder
// about that is noise here, while any other console error still shows.
const consoleError = console.error.bind(console);
vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => {
  if (typeof args[0] === "string" && args[0].includes("not wrapped in act(")) return;
  consoleError(...args);
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function mount(path: string, api: Record<string, Route>, options: { signedIn?: Me; platform?: (p: ReturnType<typeof fakePlatform>["platform"]) => void; extend?: (client: ChatClient) => void } = {}) {
  const { api: client, calls } = routedApi({ "GET /api/features": () => ({ phone: true }), "GET /api/chats": () => [], ...api });
  const { platform } = fakePlatform(client);
  options.platform?.(platform);
  const { factory } = fakeSocketFactory();
  const session = new Session({
    platform,
    loadCrypto: async () => null,
    openStore: async () => new MemoryKv(),
    storeExists: async () => false,
    destroyStore: async () => undefined,
    createClient: ({ me, store, pickleKey }) => {
      const made = new ChatClient({ api: client, store, pickleKey, deviceName: "d", device: "desktop", options: { uploadSpool: null as never, socketUrl: "http://x" }, createSocket: factory }, me);
      options.extend?.(made);
      return made;
    },
    redirect: vi.fn(),
    cache: { read: () => options.signedIn ?? null, write: () => undefined, clear: () => undefined },
  });
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => {
    session.mount();
    root!.render(
      <SessionContext.Provider value={session}>
        <RouterProvider router={router} />
      </SessionContext.Provider>,
    );
  });
  return { session, router, calls, platform };
}

const text = () => document.body.textContent ?? "";
const until = (check: () => boolean) => vi.waitFor(() => expect(check()).toBe(true), { timeout: 8000 });

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function button(label: string): HTMLButtonElement {
  const found = [...document.querySelectorAll("button")].find((b) => b.textContent === label);
  if (!found) throw new Error(`No button ${label} in: ${text()}`);
  return found;
}

describe("guards", () => {
  test("a signed-out visitor of a signed-in page goes to sign-in with the page as return_to", async () => {
    const { router } = mount("/contacts?x=1", { "GET /api/me": () => json(401, {}) });
    await until(() => router.state.location.pathname === "/sign-in");
    expect(router.state.location.search).toBe("?return_to=%2Fcontacts%3Fx%3D1");
    await until(() => text().includes("Sign in to Tovel"));
  });

  test("a signed-in user on a sign-in page is sent on to return_to, or to the chats for a foreign one", async () => {
    const me = { id: "u1", display_name: "Ula" };
    const first = mount("/sign-in?return_to=%2Fyou", { "GET /api/me": () => me }, { signedIn: me });
    await until(() => first.router.state.location.pathname === "/you");
    act(() => root?.unmount());
    const second = mount("/sign-in?return_to=%2F%2Fevil.example", { "GET /api/me": () => me }, { signedIn: me });
    await until(() => second.router.state.location.pathname === "/chats");
  });

  test.each(["/", "/index.html"])("the start page %s leads to the chats, and so to sign-in when signed out", async (start) => {
    const { router } = mount(start, { "GET /api/me": () => json(401, {}) });
    await until(() => router.state.location.pathname === "/sign-in");
    expect(router.state.location.search).toBe("?return_to=%2Fchats");
  });

  test("an unknown address says so and offers the way that fits the session", async () => {
    mount("/nowhere", { "GET /api/me": () => json(401, {}) });
    await until(() => text().includes("There is no page at this address in Tovel."));
    await until(() => text().includes("Go to sign in"));
  });
});

describe("the navigation rail", () => {
  // Three rail links lead to the chat list; only the one for the list being shown is current.
  test.each([
    ["/chats", "Chats"],
    ["/chats/c1", "Chats"],
    ["/chats?filter=archived", "Archived chats"],
    ["/chats?filter=favourites", "Starred messages"],
  ])("at %s only %s is current", async (path, current) => {
    const me = { id: "u1", display_name: "Ula" };
    mount(path, { "GET /api/me": () => me, "GET /api/chats/c1": () => ({ id: "c1", kind: "direct", members: [] }) }, { signedIn: me });
    await until(() => document.querySelector('nav.rail a[aria-current="page"]') !== null);
    const marked = [...document.querySelectorAll('nav.rail a[aria-current="page"]')].map((a) => a.textContent?.trim().replace(/\s*\d+$/, ""));
    expect(marked).toEqual([current]);
  });
});

describe("calls screens", () => {
  test.each([
    ["/calls", "Calls"],
    ["/calls/0b7a3c1e-0000-4000-8000-000000000001?media=voice", "Call not found"],
  ])("%s shows %s", async (path, title) => {
    const me = { id: "u1", display_name: "Ula" };
    mount(path, { "GET /api/me": () => me, "GET /api/calls": () => [] }, { signedIn: me });
    await until(() => document.querySelector("main h1")?.textContent === title);
  });
});

describe("phone sign-in screen", () => {
  test("a six-digit code submits once; another six digits submit again", async () => {
    const verified: string[] = [];
    mount("/sign-in", {
      "GET /api/me": () => json(401, {}),
      "POST /auth/phone/start": () => ({ start_token: "st", resend_after: 45 }),
      "POST /auth/phone/verify": (body) => {
        verified.push((body as { code: string }).code);
        return json(400, { detail: "That code is not right." });
      },
    });
    await until(() => !!document.querySelector('input[name="phone"]'));
    type(document.querySelector('input[name="phone"]')!, "202 555 0143");
    await act(async () => button("Continue").click());
    await until(() => text().includes("Enter the code"));
    expect(text()).toContain("+1 202 555 0143");
    expect(button("Send a new code in 45 s").disabled).toBe(true);
    const code = () => document.querySelector<HTMLInputElement>('input[name="code"]')!;
    type(code(), "12a34");
    expect(code().value).toBe("1234");
    type(code(), "1234567");
    await until(() => text().includes("That code is not right."));
    expect(verified).toEqual(["123456"]);
    await until(() => !code().disabled);
    type(code(), "12345");
    type(code(), "123456");
    type(code(), "654321");
    await until(() => verified.length === 2);
    expect(verified).toEqual(["123456", "654321"]);
  });
});

describe("identity-provider sign-in screen", () => {
  test("a callback with an error shows the sign-in text and stays on the sign-in page", async () => {
    const { router } = mount(
      "/sign-in",
      { "GET /api/me": () => json(401, {}) },
      {
        platform: (p) => {
          // What the native sign-in raises for a `tovel:auth/callback?error=…` link.
          (p as { signInWith?: unknown }).signInWith = () => Promise.reject(new ApiError(400, SIGN_IN_FAILED));
        },
      },
    );
    await until(() => text().includes("Continue with Google"));
    await act(async () => button("Continue with Google").click());
    await until(() => text().includes("That sign-in did not work. Try again, or use another way to sign in."));
    expect(router.state.location.pathname).toBe("/sign-in");
  });
});

describe("the spaces rail", () => {
  test("shows counts, keeps the user's order, and Ctrl+digit in the desktop host follows it", async () => {
    const me = { id: "u1", display_name: "Ula" };
    const { router } = mount(
      "/spaces",
      {
        "GET /api/me": () => me,
        "GET /api/spaces": () => [
          { id: "s1", name: "Alpha", role: "member" },
          { id: "s2", name: "Beta", role: "member" },
        ],
      },
      {
        signedIn: me,
        // The spaces feature alone, over a chat list that holds two channels of Beta, one muted.
        extend: (client) => {
          client.chats.put({ id: "c1", kind: "channel", title: "news", space_id: "s2", mentioned: true, unread: 1 } as ChatRecord);
          client.chats.put({ id: "c2", kind: "channel", title: "loud", space_id: "s2", mentioned: true, unread: 1, muted_until: "9999-12-31T23:59:59Z", notify_follows_space: false } as ChatRecord);
          const noop = async () => null;
          client.use(new SpacesFeature(client, { messaging: { refreshChats: async () => undefined, refreshChat: noop, putChat: () => undefined, markSpaceRead: async () => undefined }, crypto: {} }));
        },
      },
    );
    const names = () => [...document.querySelectorAll(".space-rail .space-name")].map((n) => n.textContent);
    await until(() => names().length === 2 && text().includes("1 mention"));
    expect(names()).toEqual(["Alpha", "Beta"]);

    await act(async () => document.querySelector<HTMLButtonElement>('button[aria-label="Move Beta up"]')!.click());
    expect(names()).toEqual(["Beta", "Alpha"]);
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "1", ctrlKey: true })));
    await until(() => router.state.location.pathname === "/spaces/s2");
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "2", ctrlKey: true })));
    await until(() => router.state.location.pathname === "/spaces/s1");
  });
});
