// @vitest-environment happy-dom
// The chat details and invite screens against a scripted service: member actions with their
// confirmation and toasts, refusals that leave everything as it was, and joining by a link.
import { act } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { ChatRecord } from "../../api/types";
import { json, routedApi, type Route } from "../../session/testing";
import { MemoryKv } from "../../store/kv";
import { Messaging } from "../engine";
import type { MessageCrypto } from "../types";
import { renderSignedIn, text, until } from "./screenTesting";
import { ChatInfo, disappearChoice } from "./ChatInfo";
import { JoinInvite } from "./JoinInvite";
import { soundPrefs } from "../../app/preferences";


let current: Messaging | null = null;
vi.mock("../feature", () => ({ messagingOf: () => current }));

const crypto: MessageCrypto = { encrypt: async () => ({}), decrypt: async () => ({ ok: false, reason: "missing_key" }) };
const ME = "owner";
const person = (id: string, name: string, role = "member") => ({ user: { id, display_name: name }, role });

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
  current = null;
});

function mount(path: string, chats: ChatRecord[], routes: Record<string, Route>) {
  const { api, calls } = routedApi(routes);
  const messaging = new Messaging({ api, store: new MemoryKv(), me: ME, crypto, setTimer: () => 0, clearTimer: () => undefined });
  messaging.showChats(chats);
  current = messaging;
  const shown = renderSignedIn(api, ME, [
    { path: "chats/:id/info", element: <ChatInfo /> },
    { path: "join/:code", element: <JoinInvite /> },
    { path: "chats/:id", element: <p>the open chat</p> },
    { path: "chats", element: <p>the chat list</p> },
  ], path);
  unmount = shown.unmount;
  return { router: shown.router, calls, messaging };
}

const row = (userId: string) => document.querySelector<HTMLElement>(`li[data-user-id="${userId}"]`);
function button(label: string, within: ParentNode = document): HTMLButtonElement {
  const found = [...within.querySelectorAll("button")].find((b) => b.textContent === label);
  if (!found) throw new Error(`No button ${label} in: ${text()}`);
  return found;
}
const click = (b: HTMLElement) => act(async () => b.click());
const toast = () => document.querySelector('[role="status"]')?.textContent ?? "";

/** A group owned by the user with Bob and Cat, kept by a scripted service. */
function club(role = "owner") {
  const chat: ChatRecord = {
    id: "g",
    kind: "group",
    title: "Club",
    role,
    members: [person(ME, "Olive Owner", role), person("bob", "Bob Brown"), person("cat", "Cat Jones")],
    member_count: 3,
    disappear_after: 3600,
  };
  const refuse = { role: false };
  const routes: Record<string, Route> = {
    "GET /api/chats/g": () => chat,
    "DELETE /api/chats/g/members/cat": () => {
      chat.members = chat.members!.filter((m) => m.user.id !== "cat");
      chat.member_count = chat.members.length;
      return new Response(null, { status: 204 });
    },
    "GET /api/users/search": () => [{ id: "zed", display_name: "Zed Ray" }],
    "POST /api/chats/g/members": () => ({ skipped: ["zed"] }),
  };
  for (const id of ["bob", "cat"]) {
    routes[`PATCH /api/chats/g/members/${id}`] = (body) => {
      if (refuse.role) return json(403, { detail: "Only the group's admins can change roles." });
      chat.members = chat.members!.map((m) => (m.user.id === id ? { ...m, role: (body as { role: string }).role } : m));
      return new Response(null, { status: 204 });
    };
  }
  return { chat, routes, refuse };
}

describe("chat details of a group", () => {
  test("the owner makes and unmakes an admin, and removes a member only after confirming", async () => {
    const { chat, routes } = club();
    const { calls } = mount("/chats/g/info", [chat], routes);
    await until(() => text().includes("Bob Brown"));
    expect(text()).toContain("Bob, Cat, you");
    expect(row(ME)!.querySelectorAll("button")).toHaveLength(0);

    await click(button("Make admin", row("bob")!));
    await until(() => toast().startsWith("Bob is an admin."));
    expect(row("bob")!.textContent).toContain("Admin");

    await click(button("Remove as admin", row("bob")!));
    await until(() => toast().startsWith("Bob is no longer an admin."));
    expect(row("bob")!.textContent).not.toContain("Admin");

    await click(button("Remove", row("cat")!));
    const dialog = () => document.querySelector('[role="dialog"]');
    expect(dialog()!.textContent).toContain("Remove Cat Jones?");
    expect(dialog()!.textContent).toContain("They leave the group and stop getting its messages. An admin can add them back.");
    await click(button("Cancel", dialog()!));
    expect(calls).not.toContain("DELETE /api/chats/g/members/cat");
    expect(row("cat")).not.toBeNull();

    await click(button("Remove", row("cat")!));
    await click(button("Remove", dialog()!));
    await until(() => toast().startsWith("Cat was removed."));
    expect(row("cat")).toBeNull();
    expect(calls.filter((c) => c === "DELETE /api/chats/g/members/cat")).toHaveLength(1);
  });

  test("an admin acts on members but leaves other admins to the owner", async () => {
    const { chat, routes } = club("admin");
    chat.members = chat.members!.map((m) => (m.user.id === "bob" ? { ...m, role: "admin" } : m));
    mount("/chats/g/info", [chat], routes);
    await until(() => !!row("bob"));
    expect(row("bob")!.querySelectorAll("button")).toHaveLength(0);
    expect([...row("cat")!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Make admin", "Remove"]);
  });

  test("a refused role change shows the service's sentence and changes nothing", async () => {
    const { chat, routes, refuse } = club();
    refuse.role = true;
    mount("/chats/g/info", [chat], routes);
    await until(() => !!row("bob"));
    await click(button("Make admin", row("bob")!));
    await until(() => toast().startsWith("Only the group's admins can change roles."));
    expect(row("bob")!.textContent).not.toContain("Admin");
    expect(button("Make admin", row("bob")!).disabled).toBe(false);
  });

  test("adding someone who cannot be added names them and suggests a link", async () => {
    const { chat, routes } = club();
    mount("/chats/g/info", [chat], routes);
    await until(() => !!document.querySelector('input[aria-label="Email address to add"]'));
    const input = document.querySelector<HTMLInputElement>('input[aria-label="Email address to add"]')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "zed@example.org");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(button("Add"));
    await until(() => toast().startsWith("Zed could not be added because of their privacy settings. Send them an invite link instead."));
  });

  test("a plain member sees no member actions and cannot change disappearing messages", async () => {
    const { chat, routes } = club("member");
    mount("/chats/g/info", [chat], routes);
    await until(() => !!row("bob"));
    expect(row("bob")!.querySelectorAll("button")).toHaveLength(0);
    expect(text()).toContain("Only admins can change this");
    const radios = [...document.querySelectorAll<HTMLInputElement>('input[name="disappear"]')];
    expect(radios.every((r) => r.disabled)).toBe(true);
    // A stored hour shows as the nearest choice above it.
    expect(radios.find((r) => r.checked)!.parentElement!.textContent).toBe("24 hours");
    expect(text()).not.toContain("Create invite link");
  });
});

test.each([
  [0, 0],
  [undefined, 0],
  [60, 86400],
  [86400, 86400],
  [86401, 604800],
  [604800, 604800],
  [1e9, 7776000],
])("a stored period of %s seconds shows as the %s choice", (stored, choice) => {
  expect(disappearChoice(stored)).toBe(choice);
});

/** An audio output that records how long each buffer it is asked to play is, in samples. */
function fakeAudio(): number[] {
  const played: number[] = [];
  class FakeContext {
    destination = {};
    resume = async () => undefined;
    suspend = async () => undefined;
    close = async () => undefined;
    createBuffer = (_channels: number, length: number) => ({ length, copyToChannel: () => undefined });
    createBufferSource = () => {
      const source = { buffer: null as { length: number } | null, loop: false, onended: null, connect: () => undefined, start: () => played.push(source.buffer!.length) };
      return source;
    };
  }
  vi.stubGlobal("AudioContext", FakeContext);
  return played;
}

describe("a chat's own tones", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    soundPrefs.messageTone.set("tovel");
  });

  test("choosing a tone for the chat keeps it with the service and plays it once; Default follows Settings", async () => {
    const played = fakeAudio();
    soundPrefs.messageTone.set("knock");
    const { chat, routes } = club();
    const patches: unknown[] = [];
    routes["PATCH /api/chats/g/me"] = (body) => {
      patches.push(body);
      Object.assign(chat, body);
      return chat;
    };
    mount("/chats/g/info", [chat], routes);
    await until(() => !!document.querySelector('section[aria-label="Sounds"] select'));
    const [tone, ring] = [...document.querySelectorAll<HTMLSelectElement>('section[aria-label="Sounds"] select')];
    expect(tone!.options[0]!.textContent).toBe("Default (Knock)");
    expect(ring!.options[0]!.textContent).toBe("Default (Tovel)");
    const choose = (select: HTMLSelectElement, value: string) =>
      act(async () => {
        select.value = value;
        select.dispatchEvent(new Event("change", { bubbles: true }));
      });
    await choose(tone!, "glass");
    await until(() => patches.length === 1);
    await choose(tone!, "");
    await until(() => patches.length === 2);
    await choose(ring!, "trill");
    await until(() => patches.length === 3);
    expect(patches).toEqual([{ message_tone: "glass" }, { message_tone: null }, { ringtone: "trill" }]);
    // Glass (0.9 s), then the Knock of Settings (0.4 s), then the Trill ringtone (3 s), at 24 kHz.
    expect(played).toEqual([21_600, 9_600, 72_000]);
    expect(tone!.value).toBe("");
    expect(ring!.value).toBe("trill");
  });
});

describe("chat details of a direct chat", () => {
  test("deleting asks first, with the other person's name, then leaves for the list", async () => {
    const chat: ChatRecord = { id: "d", kind: "direct", title: "", role: "member", members: [person(ME, "Olive Owner"), person("ann", "ann lee")], member_count: 2 };
    const { router, calls } = mount("/chats/d/info", [chat], {
      "GET /api/chats/d": () => chat,
      "POST /api/chats/d/clear": (body) => ((body as { delete: boolean }).delete ? { ...chat, cleared_seq: 0 } : json(500, { detail: "The service could not clear this chat." })),
    });
    await until(() => text().includes("Delete chat"));
    expect(text()).not.toContain("Leave group");

    await click(button("Clear messages"));
    await click(button("Clear messages", document.querySelector('[role="dialog"]')!));
    await until(() => toast().startsWith("The service could not clear this chat."));

    await click(button("Delete chat"));
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Delete your chat with ann lee?");
    expect(dialog.textContent).toContain("It is removed from your list and from all your devices. Ann lee keeps their copy. A new message brings the chat back.");
    await click(button("Delete chat", dialog));
    await until(() => router.state.location.pathname === "/chats");
    expect(calls).toContain("POST /api/chats/d/clear");
    expect(current!.getSnapshot().chats.has("d")).toBe(false);
  });
});

describe("joining by an invite link", () => {
  test("shows the group, joins, and opens it; a dead link says so", async () => {
    const joined: ChatRecord = { id: "g", kind: "group", title: "Club", role: "member", members: [person(ME, "Olive Owner")], member_count: 4 };
    const { router } = mount("/join/abc_1", [], {
      "GET /api/invites/abc_1": () => ({ chat_id: "g", kind: "group", title: "Club", about: "Fridays", member_count: 3, member: false }),
      "POST /api/invites/abc_1/join": () => joined,
      "GET /api/chats/g": () => joined,
    });
    await until(() => text().includes("Club"));
    expect(text()).toContain("3 members");
    expect(text()).toContain("Fridays");
    await click(button("Join group"));
    await until(() => router.state.location.pathname === "/chats/g");
    expect(current!.getSnapshot().chats.has("g")).toBe(true);

    unmount?.();
    mount("/join/gone", [], { "GET /api/invites/gone": () => json(404, { detail: "This invite link has expired or does not exist." }) });
    await until(() => text().includes("This invite link has expired or does not exist."));
    expect(text()).not.toContain("Join group");
  });
});
