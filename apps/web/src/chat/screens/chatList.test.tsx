// @vitest-environment happy-dom
// The chat list screen against a fake service: selecting several chats and deleting them, a
// group's notification choices with undo, swipes, the Archived section's menu and a new group.
import { act } from "react";
import { useParams } from "react-router";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { ChatRecord } from "../../api/types";
import { json, routedApi, type Route } from "../../session/testing";
import { MemoryKv } from "../../store/kv";
import { Messaging } from "../engine";
import type { MessageCrypto } from "../types";
import { renderSignedIn, text, until } from "./screenTesting";
import { ChatList } from "./ChatList";

let current: Messaging | null = null;
vi.mock("../feature", () => ({ messagingOf: () => current }));


const ME = "me";
const person = (id: string, name: string) => ({ user: { id, display_name: name } });
const direct = (id: string, name: string, extra: Partial<ChatRecord> = {}): ChatRecord => ({ id, kind: "direct", title: "", members: [person(ME, "Me"), person("u-" + id, name)], member_count: 2, ...extra });
const group = (id: string, title: string, extra: Partial<ChatRecord> = {}): ChatRecord => ({ id, kind: "group", title, members: [person(ME, "Me")], member_count: 1, ...extra });

function Listed() {
  return <ChatList openId={useParams().id ?? null} />;
}

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
  current?.stop();
  current = null;
});

/** Mounts the list over a fake service that keeps each chat's personal settings and records bodies. */
function mount(path: string, chats: ChatRecord[], routes: Record<string, Route> = {}) {
  const records = new Map(chats.map((c) => [c.id, { ...c }]));
  const bodies: [string, unknown][] = [];
  const table: Record<string, Route> = {};
  for (const c of chats) {
    table[`PATCH /api/chats/${c.id}/me`] = (body) => {
      bodies.push([`PATCH ${c.id}`, body]);
      const next = { ...records.get(c.id)!, ...(body as object) };
      records.set(c.id, next);
      return next;
    };
  }
  Object.assign(table, routes);
  for (const [key, route] of Object.entries(table)) {
    table[key] = (body, url) => {
      if (!key.startsWith("PATCH /api/chats/")) bodies.push([key, body]);
      return route(body, url);
    };
  }
  const { api } = routedApi(table);
  const crypto: MessageCrypto = { encrypt: async () => ({}), decrypt: async () => ({ ok: false, reason: "none" }) };
  const messaging = new Messaging({ api, store: new MemoryKv(), me: ME, crypto });
  messaging.showChats(chats);
  current = messaging;
  const shown = renderSignedIn(api, ME, [{ path: "/chats/:id?", element: <Listed /> }], path);
  unmount = shown.unmount;
  return { messaging, bodies, router: shown.router };
}

const buttons = (scope: ParentNode = document) => [...scope.querySelectorAll("button")];
function button(label: string, scope: ParentNode = document): HTMLButtonElement {
  const found = buttons(scope).find((b) => b.textContent?.trim() === label || b.getAttribute("aria-label") === label);
  if (!found) throw new Error(`No button ${label} in: ${text()}`);
  return found;
}
const click = (el: Element, init: MouseEventInit = {}) => act(() => void el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init })));
const row = (id: string) => document.querySelector(`a[data-chat-id="${id}"]`)!;
const selectedIds = () => [...document.querySelectorAll("li.selected a")].map((a) => a.getAttribute("data-chat-id"));
const bar = () => document.querySelector('[role="toolbar"]');
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("selecting several chats", () => {
  const chats = [direct("ann", "Ann Lee"), direct("bob", "Bob Ray"), group("grp", "Team"), direct("cat", "Cat Poe")];

  test("Ctrl and Shift clicks build a selection; Delete is offered for direct chats only and asks first", async () => {
    const { bodies, router } = mount("/chats", chats, {
      "POST /api/chats/ann/clear": () => ({}),
      "POST /api/chats/bob/clear": () => json(403, { detail: "Nope." }),
    });
    click(row("ann"), { ctrlKey: true });
    expect(router.state.location.pathname).toBe("/chats");
    expect(selectedIds()).toEqual(["ann"]);
    click(row("grp"), { shiftKey: true });
    expect(selectedIds()).toEqual(["ann", "bob", "grp"]);
    expect(bar()!.getAttribute("aria-label")).toBe("3 selected");
    expect(buttons(bar()!).map((b) => b.textContent)).not.toContain("Delete");
    click(row("grp"), { metaKey: true });
    expect(selectedIds()).toEqual(["ann", "bob"]);
    expect(buttons(bar()!).map((b) => b.textContent)).toEqual(["Pin", "Mute", "Archive", "Mark as unread", "Delete", "✕"]);

    click(button("Delete", bar()!));
    const dialog = document.querySelector('[role="alertdialog"]')!;
    expect(dialog.textContent).toContain("Delete 2 chats?");
    expect(dialog.textContent).toContain("They are removed from your list and from all your devices. The other people keep their copies. A new message brings a chat back.");
    expect(bodies).toEqual([]);
    click(button("Delete chats", dialog));
    await until(() => text().includes("Nope. 1 of 2 chats were not changed."));
    expect(bodies).toEqual([
      ["POST /api/chats/ann/clear", { delete: true }],
      ["POST /api/chats/bob/clear", { delete: true }],
    ]);
    // The chat that could not be deleted stays in the list and in the selection.
    expect(row("ann")).toBeNull();
    expect(selectedIds()).toEqual(["bob"]);
    click(button("Delete", bar()!));
    expect(document.querySelector('[role="alertdialog"]')!.textContent).toContain(
      "Delete your chat with Bob Ray?It is removed from your list and from all your devices. Bob Ray keeps their copy. A new message brings the chat back.Cancel" + "Delete chat",
    );
    click(button("Cancel"));
    act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(selectedIds()).toEqual([]);
    expect(bar()).toBeNull();
    // A plain click opens the chat as before.
    click(row("cat"));
    expect(router.state.location.pathname).toBe("/chats/cat");
  });

  test("bulk settings apply to every selected chat and undo puts back each chat's own value", async () => {
    const { bodies, messaging } = mount("/chats", [direct("ann", "Ann Lee", { pinned: true }), direct("bob", "Bob Ray")]);
    click(row("ann"), { ctrlKey: true });
    click(row("bob"), { ctrlKey: true });
    click(button("Pin", bar()!));
    await until(() => text().includes("Pinned to the top."));
    expect(bodies.map(([k, b]) => [k, b]).sort()).toEqual([
      ["PATCH ann", { pinned: true }],
      ["PATCH bob", { pinned: true }],
    ]);
    click(button("Undo"));
    await until(() => messaging.getSnapshot().chats.get("bob")!.pinned === false);
    expect(messaging.getSnapshot().chats.get("ann")!.pinned).toBe(true);
  });
});

describe("a group's notifications", () => {
  test("offer all messages, mentions only and the mute durations, with undo", async () => {
    const { bodies, messaging } = mount("/chats", [group("grp", "Team"), direct("ann", "Ann Lee")]);
    click(button("Actions for Ann Lee"));
    expect(buttons(document.querySelector('[role="menu"]')!).map((b) => b.textContent)).not.toContain("Notifications");
    expect(text()).toContain("Until I turn it back on");
    // Pressing outside the menu closes it.
    act(() => void document.querySelector(".chat-search")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(document.querySelector('[role="menu"]')).toBeNull();

    click(button("Actions for Team"));
    expect(text()).not.toContain("For 1 hour");
    click(button("Notifications"));
    const sub = document.querySelector('[role="menu"][aria-label="Notifications"]')!;
    expect(buttons(sub).map((b) => b.textContent)).toEqual(["All messages", "Mentions only", "For 1 hour", "For 8 hours", "For 1 week", "Until I turn it back on"]);
    expect(button("All messages").getAttribute("aria-checked")).toBe("true");
    click(button("Mentions only"));
    await until(() => text().includes("You are notified only when someone mentions you."));
    expect(bodies.at(-1)).toEqual(["PATCH grp", { muted_until: null, mentions_only: true }]);
    click(button("Undo"));
    await until(() => bodies.length === 2);
    expect(bodies.at(-1)).toEqual(["PATCH grp", { muted_until: null, mentions_only: false }]);

    click(button("Actions for Team"));
    click(button("Notifications"));
    const before = Date.now();
    click(button("For 8 hours"));
    await until(() => /Muted until (tomorrow at )?\d\d:\d\d\./.test(text()));
    const until8 = Date.parse(String((bodies.at(-1)![1] as { muted_until: string }).muted_until));
    expect(until8 - before).toBeGreaterThanOrEqual(8 * 3600000);
    expect(until8 - before).toBeLessThan(8 * 3600000 + 60000);
    expect(document.querySelector('a[data-chat-id="grp"] [aria-label="Muted"]')).not.toBeNull();
    click(button("Actions for Team"));
    click(button("Notifications"));
    expect(button("All messages").getAttribute("aria-checked")).toBe("false");
    click(button("Until I turn it back on"));
    await until(() => text().includes("Muted until you turn it back on."));
    expect(messaging.getSnapshot().chats.get("grp")!.muted_until).toBe("9999-12-31T23:59:59Z");
  });

  test("a refused change is reported and leaves the old values", async () => {
    const { messaging } = mount("/chats", [group("grp", "Team", { mentions_only: true })], {
      "PATCH /api/chats/grp/me": () => {
        throw new TypeError("Failed to fetch");
      },
    });
    click(button("Actions for Team"));
    click(button("Notifications"));
    expect(button("Mentions only").getAttribute("aria-checked")).toBe("true");
    click(button("All messages"));
    await until(() => text().includes("You are offline. Try again when you are connected."));
    expect(messaging.getSnapshot().chats.get("grp")!.mentions_only).toBe(true);
    expect(text()).not.toContain("Undo");
  });
});

describe("swiping a row", () => {
  const swipe = (id: string, dx: number) => {
    const li = row(id).closest("li")!;
    act(() => {
      li.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, clientX: 100, clientY: 10 }));
      li.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, clientX: 100 + dx, clientY: 12 }));
    });
    expect(li.getAttribute("data-swipe")).toBe(Math.abs(dx) >= 64 ? (dx > 0 ? "pin" : "archive") : "");
    act(() => {
      li.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0, clientX: 100 + dx, clientY: 14 }));
    });
    // An archived row leaves the list at once.
    if (li.isConnected) expect(li.hasAttribute("data-swipe")).toBe(false);
  };
  test("right pins, left archives, and a short move does nothing", async () => {
    const { bodies, router } = mount("/chats", [direct("ann", "Ann Lee")]);
    swipe("ann", 40);
    expect(bodies).toEqual([]);
    swipe("ann", 70);
    await until(() => text().includes("Pinned to the top."));
    // The click that ends the swipe does not open the chat.
    click(row("ann"));
    expect(router.state.location.pathname).toBe("/chats");
    swipe("ann", -70);
    await until(() => text().includes("Archived."));
    expect(bodies).toEqual([
      ["PATCH ann", { pinned: true }],
      ["PATCH ann", { archived: true }],
    ]);
  });
});

describe("the Archived section", () => {
  test("marks everything read and toggles keeping chats archived", async () => {
    let keep = false;
    const { bodies, messaging } = mount("/chats?filter=archived", [direct("old", "Old Friend", { archived: true, unread: 3, last_seq: 9 })], {
      "GET /api/me/chat-settings": () => ({ keep_archived: keep }),
      "PATCH /api/me/chat-settings": (body) => ({ keep_archived: (keep = (body as { keep_archived: boolean }).keep_archived) }),
      "POST /api/archive/read": () => ({ chat_ids: ["old"] }),
    });
    click(button("Archived options"));
    const toggle = () => document.querySelector('[role="menuitemcheckbox"]')!;
    await until(() => !toggle().hasAttribute("disabled"));
    expect(toggle().textContent).toContain("Keep archived when new messages arrive");
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    click(toggle());
    await until(() => toggle().getAttribute("aria-checked") === "true");
    expect(keep).toBe(true);
    expect(text()).toContain("Archived chats stay archived when new messages arrive.");

    click(button("Mark all as read"));
    await until(() => messaging.getSnapshot().chats.get("old")!.unread === 0);
    expect(document.querySelector('a[data-chat-id="old"] .badge')).toBeNull();
    expect(bodies.map(([k]) => k)).toEqual(["GET /api/me/chat-settings", "PATCH /api/me/chat-settings", "POST /api/archive/read"]);
  });

  test("a setting that cannot be read leaves the toggle off limits and says why", async () => {
    mount("/chats?filter=archived", [direct("old", "Old Friend", { archived: true })], {
      "GET /api/me/chat-settings": () => json(500, { detail: "The service is busy." }),
    });
    click(button("Archived options"));
    await until(() => text().includes("The service is busy."));
    expect(document.querySelector('[role="menuitemcheckbox"]')!.hasAttribute("disabled")).toBe(true);
  });
});

describe("a new group", () => {
  test("takes a name and people by email, names who could not be added, and opens the group", async () => {
    const { bodies, router } = mount("/chats", [], {
      "GET /api/users/search": (_, url) => {
        const q = url.searchParams.get("q");
        if (q === "bob@example.test") return [{ id: "u-bob", display_name: "Bob Ray" }];
        if (q === "cat@example.test") return [{ id: "u-cat", display_name: "Cat Poe" }];
        if (q === "me@example.test") return [{ id: ME, display_name: "Me" }];
        return [];
      },
      "POST /api/chats": (body) => ({ ...group("new", (body as { title: string }).title), members: [person(ME, "Me"), person("u-bob", "Bob Ray")], member_count: 2 }),
    });
    click(button("New group"));
    const form = document.querySelector('form[aria-label="New group"]')!;
    const email = form.querySelector<HTMLInputElement>('input[type="email"]')!;
    click(button("Create group", form));
    expect(text()).toContain("Give the group a name.");
    type(form.querySelector<HTMLInputElement>('input[aria-label="Group name"]')!, "  Trio ");
    type(email, "nobody@example.test");
    click(button("Add", form));
    await until(() => text().includes("Tovel found nobody with that email address."));
    type(email, "me@example.test");
    click(button("Add", form));
    await until(() => text().includes("You are in the group already, as the one who starts it."));
    type(email, "bob@example.test");
    click(button("Add", form));
    await until(() => text().includes("Remove Bob Ray") || !!document.querySelector('[aria-label="Remove Bob Ray"]'));
    // An address typed but not added is added on creating.
    type(email, "cat@example.test");
    click(button("Create group", form));
    await until(() => router.state.location.pathname === "/chats/new");
    expect(bodies.find(([k]) => k === "POST /api/chats")![1]).toEqual({ kind: "group", title: "Trio", member_ids: ["u-bob", "u-cat"] });
    expect(text()).toContain("Cat could not be added because of their privacy settings. Send them an invite link instead.");
  });
});
