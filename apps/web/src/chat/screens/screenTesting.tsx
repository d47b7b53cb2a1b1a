// What the chat screens' tests share: a signed-in session around a memory router, over a fake
// service, and small readers of what the page shows.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider, type RouteObject } from "react-router";
import { expect, vi } from "vitest";
import type { ApiClient } from "../../api/client";
import { SessionContext } from "../../app/context";
import type { Session } from "../../session/session";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// Answers from the fake service arrive outside act(), as they would in a page; React's reminder
// about that is noise here, while any other console error still shows.
const consoleError = console.error.bind(console);
vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => {
  if (typeof args[0] === "string" && args[0].includes("not wrapped in act(")) return;
  consoleError(...args);
});

// The page here lays nothing out: every element is 0 pixels tall. The timeline draws the rows that
// fit its view, so it answers the height of a window's view, and each of its rows is 1 pixel tall:
// they all fit, as in a chat shorter than the view, and each stands at its own place in it.
export const TIMELINE_VIEW = 600;
const boundingBox = HTMLElement.prototype.getBoundingClientRect;
HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
  const box = boundingBox.call(this);
  if (this.dataset.row === undefined) return box;
  return { ...box.toJSON?.(), top: box.top, bottom: box.top + 1, left: box.left, right: box.right, width: box.width, height: 1, x: box.x, y: box.y, toJSON: () => ({}) } as DOMRect;
};
const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight") ?? Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
Object.defineProperty(HTMLElement.prototype, "clientHeight", {
  configurable: true,
  get(this: HTMLElement) {
    return this.classList.contains("timeline") ? TIMELINE_VIEW : ((clientHeight?.get?.call(this) as number | undefined) ?? 0);
  },
});

/**
 * Renders the routes at a path inside a session; `start` runs in the same act, before the first
 * render (a real session mounts there). Unmount when done.
 */
export function renderInSession(session: Session, routes: RouteObject[], path: string, start?: () => void) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  const container = document.createElement("div");
  document.body.append(container);
  const root: Root = createRoot(container);
  act(() => {
    start?.();
    root.render(
      <SessionContext.Provider value={session}>
        <RouterProvider router={router} />
      </SessionContext.Provider>,
    );
  });
  return {
    router,
    unmount() {
      act(() => root.unmount());
      document.body.innerHTML = "";
    },
  };
}

/**
 * Renders the routes at a path for a signed-in user whose client is online, with the given
 * features found by name; unmount when done.
 */
export function renderSignedIn(api: ApiClient, me: string, routes: RouteObject[], path: string, features: Record<string, unknown> = {}) {
  const clientState = { me: { id: me }, connection: "online", typing: new Map(), presence: new Map() };
  const client = { me: { id: me }, api, subscribe: () => () => undefined, getSnapshot: () => clientState, feature: (name: string) => features[name] ?? null };
  const sessionState = { client };
  const session = { subscribe: () => () => undefined, getSnapshot: () => sessionState } as unknown as Session;
  return renderInSession(session, routes, path);
}

export const text = () => document.body.textContent ?? "";
export const until = (check: () => boolean, timeout = 8000) => vi.waitFor(() => expect(check()).toBe(true), { timeout });
