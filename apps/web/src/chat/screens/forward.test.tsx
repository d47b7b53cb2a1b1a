// @vitest-environment happy-dom
// Forwarding and polls from the open chat against a scripted service: the real engine posts each
// forwarded copy and note to the chats picked, and a poll goes out with the options typed.
import { act } from "react";
import { useParams } from "react-router";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { ChatRecord } from "../../api/types";
import { json, routedApi, type Route } from "../../session/testing";
import { MemoryKv } from "../../store/kv";
import { Messaging } from "../engine";
import type { MessageCrypto, WireMessage } from "../types";
import { ChatView } from "./ChatView";
import { renderSignedIn, text, until } from "./screenTesting";

let current: Messaging | null = null;
vi.mock("../feature", () => ({ messagingOf: () => current }));

const ME = "me";
const passThrough: MessageCrypto = {
  encrypt: async (_chat, content) => ({ plain: content }),
  decrypt: async (r) =>
    (r.envelope as { locked?: boolean }).locked ? { ok: false, reason: "missing_key" } : { ok: true, content: (r.envelope as { plain: Record<string, unknown> }).plain, unverified: false },
};
const person = (id: string, name: string) => ({ user: { id, display_name: name }, role: "member", read_seq: 0, delivered_seq: 0 });
const members = [person(ME, "Mia Jones"), person("ann", "Ann Lee")];

const chats: ChatRecord[] = [
  { id: "c1", kind: "group", title: "Team", role: "member", members, member_count: 2 },
  { id: "d", kind: "direct", members, member_count: 2 },
  { id: "quiet", kind: "group", title: "Announcements", role: "member", only_admins_post: true, members, member_count: 2 },
  { id: "ch", kind: "channel", title: "general", space_name: "Acme", role: "member", members, member_count: 2 },
  { id: "bot", kind: "assistant", title: "Assistant", members: [members[0]!], member_count: 1 },
];

/** A service holding the chats above; c1 starts with the given contents, sent by Ann. */
function service(contents: Record<string, unknown>[], refuse: Set<string> = new Set()) {
  const records: WireMessage[] = [];
  const posted: { chat: string; kind: string; content: Record<string, unknown>; forwarded?: unknown }[] = [];
  const add = (chat: string, over: Partial<WireMessage>) => {
    const seq = records.filter((r) => r.chat_id === chat).length + 1;
    const r: WireMessage = { id: `${chat}-${seq}`, chat_id: chat, seq, sender_id: "ann", created_at: new Date(Date.now() - 60000 + seq).toISOString(), kind: "message", thread_root: null, ...over };
    records.push(r);
    return r;
  };
  for (const c of contents) add("c1", { envelope: { plain: c } });
  const routes: Record<string, Route> = { "POST /api/delivered": () => ({}) };
  for (const chat of chats) {
    routes[`GET /api/chats/${chat.id}`] = () => chat;
    routes[`POST /api/chats/${chat.id}/read`] = () => ({});
    routes[`GET /api/chats/${chat.id}/messages`] = () => records.filter((r) => r.chat_id === chat.id);
    routes[`POST /api/chats/${chat.id}/messages`] = (body) => {
      const b = body as { client_id: string; kind: string; envelope: { plain: Record<string, unknown> }; forwarded?: unknown };
      if (refuse.has(chat.id)) return json(403, { detail: "You cannot post here." });
      posted.push({ chat: chat.id, kind: b.kind, content: b.envelope.plain, ...(b.forwarded ? { forwarded: b.forwarded } : {}) });
      return add(chat.id, { client_id: b.client_id, kind: b.kind, sender_id: ME, envelope: b.envelope });
    };
  }
  return { routes, posted };
}

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
  current = null;
});

function Open() {
  const { id } = useParams();
  return <ChatView chatId={id!} />;
}

async function mount(svc: ReturnType<typeof service>) {
  const { api } = routedApi(svc.routes);
  const messaging = new Messaging({ api, store: new MemoryKv(), me: ME, crypto: passThrough, setTimer: () => 0, clearTimer: () => undefined });
  messaging.showChats(chats);
  current = messaging;
  unmount = renderSignedIn(api, ME, [{ path: "chats/:id", element: <Open /> }], "/chats/c1").unmount;
  await until(() => document.querySelectorAll("article.bubble").length > 0);
  return messaging;
}

function button(label: string, within: ParentNode = document): HTMLButtonElement {
  const found = [...within.querySelectorAll("button")].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`No button ${label} in: ${text()}`);
  return found;
}
const click = (b: HTMLElement) => act(async () => b.click());
/** Opens the composer's menu of extra actions and picks one. */
async function fromMenu(label: string): Promise<void> {
  await click(document.querySelector<HTMLElement>('button[aria-label="Attach"]')!);
  await click(button(label, document.querySelector('[role="menu"]')!));
}
const bubble = (id: string) => document.querySelector<HTMLElement>(`article.bubble[data-id="${id}"]`)!;
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const toast = () => document.querySelector('[role="status"]')?.textContent ?? "";
const alertText = () => document.querySelector('[role="alert"]')?.textContent ?? "";
/** Types into a field the way React hears it. */
function type(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const field = <T extends HTMLElement>(label: string) => dialog()!.querySelector<T>(`[aria-label="${label}"]`)!;
const targetBox = (title: string) => [...dialog()!.querySelectorAll("label")].find((l) => l.querySelector(".title")?.textContent === title)?.querySelector("input");
const targetTitles = () => [...dialog()!.querySelectorAll(".forward-targets .title")].map((t) => t.textContent);

describe("forwarding from the open chat", () => {
  test("one message to two chats with a note: each gets the copy, then the trimmed note", async () => {
    const svc = service([{ type: "text", body: "Lunch at noon" }]);
    await mount(svc);
    await click(button("Forward", bubble("c1-1")));
    // Only chats the user may post in, in list order, without the assistant; the channel shows its space.
    expect(targetTitles()).toEqual(["Team", "Ann Lee", "#general"]);
    expect(dialog()!.textContent).toContain("Channel in Acme");
    type(field<HTMLInputElement>("Search chats"), "acme");
    expect(targetTitles()).toEqual(["#general"]);
    await click(targetBox("#general")!);
    type(field<HTMLInputElement>("Search chats"), "");
    await click(targetBox("Ann Lee")!);
    type(field<HTMLTextAreaElement>("Note"), "  see you there  ");
    await click(button("Forward to 2 chats"));
    await until(() => toast().includes("Forwarded to 2 chats."));
    expect(dialog()).toBeNull();
    // List order decides the order of targets, whatever order they were ticked in.
    expect(svc.posted).toEqual([
      { chat: "d", kind: "message", content: { type: "text", body: "Lunch at noon", forwarded: true } },
      { chat: "d", kind: "message", content: { type: "text", body: "see you there" } },
      { chat: "ch", kind: "message", content: { type: "text", body: "Lunch at noon", forwarded: true } },
      { chat: "ch", kind: "message", content: { type: "text", body: "see you there" } },
    ]);
  });

  test("a selection goes in timeline order with the note only after the last; one target says Forwarded.", async () => {
    const svc = service([
      { type: "text", body: "first" },
      { type: "location", lat: 1.5, lng: 2.5, title: "Cafe" },
    ]);
    await mount(svc);
    // Picked newest first: the order sent is still the timeline's.
    await click(button("Select", bubble("c1-2")));
    await act(async () => bubble("c1-1").click());
    await click(button("Forward", document.querySelector('[aria-label="Selected messages"]')!));
    expect(dialog()!.getAttribute("aria-label")).toBe("Forward 2 messages");
    await click(targetBox("Team")!);
    type(field<HTMLTextAreaElement>("Note"), "for you");
    await click(button("Forward", dialog()!));
    await until(() => toast().includes("Forwarded."));
    expect(svc.posted.filter((p) => p.chat === "c1").map((p) => p.content)).toEqual([
      { type: "text", body: "first", forwarded: true },
      { type: "location", lat: 1.5, lng: 2.5, title: "Cafe" },
      { type: "text", body: "for you" },
    ]);
    // The forwarded text says so; a location has no forwarded mark in its content, and the note is the user's own.
    await until(() => !!bubble("c1-5"));
    expect(["c1-3", "c1-4", "c1-5"].map((id) => bubble(id).querySelector(".forwarded")?.textContent ?? null)).toEqual(["Forwarded", null, null]);
  });

  test("a failure part way says where it stopped, and trying again only goes to the chats not served", async () => {
    const svc = service([{ type: "text", body: "Lunch at noon" }]);
    const messaging = await mount(svc);
    const real = messaging.forward.bind(messaging);
    let failOnce = true;
    vi.spyOn(messaging, "forward").mockImplementation(async (m, targets, note) => {
      if (targets[0] === "ch" && failOnce) {
        failOnce = false;
        throw new Error("That message could not be saved on this device.");
      }
      return real(m, targets, note);
    });
    await click(button("Forward", bubble("c1-1")));
    await click(targetBox("Ann Lee")!);
    await click(targetBox("#general")!);
    await click(button("Forward to 2 chats"));
    await until(() => alertText() === "Sent to 1 of 2 chats. That message could not be saved on this device.");
    expect(targetBox("Ann Lee")!.checked).toBe(false);
    expect(targetBox("#general")!.checked).toBe(true);
    await click(button("Forward", dialog()!));
    await until(() => toast().includes("Forwarded."));
    expect(svc.posted.map((p) => p.chat)).toEqual(["d", "ch"]);
  });

  test("a poll cannot be forwarded, alone or in a selection; nothing is sent", async () => {
    const svc = service([
      { type: "text", body: "hi" },
      { type: "poll", question: "Lunch?", options: ["Pizza", "Soup"] },
    ]);
    await mount(svc);
    await click(button("Forward", bubble("c1-2")));
    expect(dialog()).toBeNull();
    expect(alertText()).toBe("This message cannot be forwarded.");
    await click(button("Select", bubble("c1-1")));
    await act(async () => bubble("c1-2").click());
    await click(button("Forward", document.querySelector('[aria-label="Selected messages"]')!));
    expect(dialog()).toBeNull();
    expect(alertText()).toBe("This message cannot be forwarded.");
    // The selection is kept, so the user can drop the poll and try again.
    expect(document.querySelector('[aria-label="Selected messages"]')).not.toBeNull();
    expect(svc.posted).toEqual([]);
  });

  test("a deleted or unreadable message offers no Forward", async () => {
    const svc = service([{ type: "text", body: "hi" }]);
    const messaging = await mount(svc);
    const at = new Date().toISOString();
    await act(() =>
      messaging.ingest("c1", [
        { id: "gone", chat_id: "c1", seq: 2, sender_id: "ann", created_at: at, kind: "message", deleted: true },
        { id: "locked", chat_id: "c1", seq: 3, sender_id: "ann", created_at: at, kind: "message", envelope: { locked: true } },
      ]),
    );
    await until(() => !!bubble("locked"));
    for (const id of ["gone", "locked"]) expect([...bubble(id).querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Forward");
    expect([...bubble("c1-1").querySelectorAll("button")].map((b) => b.textContent)).toContain("Forward");
  });
});

describe("a poll from the composer", () => {
  test("sends the trimmed question and the options left after dropping blanks", async () => {
    const svc = service([{ type: "text", body: "hi" }]);
    await mount(svc);
    await fromMenu("Poll");
    type(field<HTMLInputElement>("Question"), "  Where shall we eat?  ");
    type(field<HTMLInputElement>("Option 1"), "  Pizza ");
    await click(button("Send poll"));
    // Only one option so far: the form says so and keeps what was typed.
    expect(alertText()).toBe("Give at least two options.");
    expect(svc.posted).toEqual([]);
    await click(button("Add an option"));
    type(field<HTMLInputElement>("Option 3"), "Soup");
    await click(dialog()!.querySelector<HTMLInputElement>('input[type="checkbox"]')!);
    await click(button("Send poll"));
    await until(() => svc.posted.length === 1);
    expect(svc.posted[0]).toEqual({ chat: "c1", kind: "message", content: { type: "poll", question: "Where shall we eat?", options: ["Pizza", "Soup"], multiple: true } });
    await until(() => dialog() === null);
    await until(() => text().includes("Where shall we eat?"));
  });

  test("a refused poll says so and stays in the timeline as not sent", async () => {
    const svc = service([{ type: "text", body: "hi" }], new Set(["c1"]));
    await mount(svc);
    await fromMenu("Poll");
    type(field<HTMLInputElement>("Question"), "Tea?");
    type(field<HTMLInputElement>("Option 1"), "Yes");
    type(field<HTMLInputElement>("Option 2"), "No");
    await click(button("Send poll"));
    await until(() => alertText() === "That poll could not be sent.");
    expect(dialog()).toBeNull();
    expect(document.querySelector('article.bubble[data-status="failed"]')?.textContent).toContain("Tea?");
  });
});
