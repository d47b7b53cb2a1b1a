// The open chat's test fixture: a signed-in session over a fake service holding one group chat,
// with the real engine, session and routes and encryption as a pass-through, and readers of what
// the timeline shows.
import { act } from "react";
import { vi } from "vitest";
import { routes } from "../../app/routes";
import { fakeSocketFactory } from "../../realtime/testing";
import { ChatClient } from "../../session/chatClient";
import { Session } from "../../session/session";
import { fakePlatform, json, routedApi, type Route } from "../../session/testing";
import { MemoryKv } from "../../store/kv";
import type { MessageCrypto, WireMessage } from "../types";
import { MessagingFeature } from "../feature";
import { renderInSession, text } from "./screenTesting";
import { createPeopleFeature } from "../../people/feature";
import { LaterFeature } from "../../later/feature";

export const ME = { id: "me", display_name: "Mia Jones" };
const people = [ME, { id: "ann", display_name: "Ann Lee" }, { id: "bob", display_name: "Bob Stone" }];
const passThrough: MessageCrypto = {
  encrypt: async (_chat, content) => ({ plain: content }),
  decrypt: async (r) => ({ ok: true, content: (r.envelope as { plain: Record<string, unknown> }).plain, unverified: false }),
};

/** A chat on a fake service: messages numbered 1..count ("msg N", sent by Ann on odd and by me on even numbers). */
export function service(count: number, extra: Record<string, Route> = {}) {
  const records: WireMessage[] = [];
  const at = (seq: number) => new Date(Date.now() - (1000 - seq) * 60000).toISOString();
  const add = (r: Partial<WireMessage> & { body?: string }) => {
    const seq = records.length + 1;
    const { body, ...rest } = r;
    const record: WireMessage = { id: "m" + seq, chat_id: "c1", seq, sender_id: seq % 2 ? "ann" : "me", created_at: at(seq), kind: "message", envelope: { plain: { type: "text", body: body ?? `msg ${seq}` } }, thread_root: null, ...rest };
    records.push(record);
    return record;
  };
  for (let i = 0; i < count; i++) add({});
  /** Fields laid over the chat record the service answers. */
  const chatExtra: Record<string, unknown> = {};
  const chat = () => ({ id: "c1", kind: "group", title: "Team", role: "member", members: people.map((user) => ({ user, role: "member", read_seq: 0, delivered_seq: 0 })), member_count: 3, last_seq: records.length, ...chatExtra });
  const deleted: string[] = [];
  const hidden: string[][] = [];
  const posted: Record<string, unknown>[] = [];
  const table: Record<string, Route> = {
    "GET /api/me": () => ME,
    "GET /api/features": () => ({}),
    "GET /api/chats": () => [chat()],
    "GET /api/chats/c1": () => chat(),
    "POST /api/chats/c1/read": () => ({}),
    "POST /api/chats/c1/delivered": () => ({}),
    "POST /api/delivered": () => ({}),
    "GET /api/chats/c1/messages": (_, url) => {
      const q = (k: string) => url.searchParams.get(k);
      const thread = q("thread");
      let list = records.filter((r) => (r.thread_root ?? null) === thread);
      if (q("after") !== null) list = list.filter((r) => r.seq > Number(q("after"))).slice(0, Number(q("limit") ?? 50));
      else {
        if (q("before") !== null) list = list.filter((r) => r.seq < Number(q("before")));
        list = list.slice(-Number(q("limit") ?? 50));
      }
      return list;
    },
    "POST /api/chats/c1/messages": (body) => {
      const b = body as { client_id: string; kind: string; envelope: unknown; thread_root?: string; relates_to?: string };
      posted.push(body as Record<string, unknown>);
      return add({ client_id: b.client_id, kind: b.kind, relates_to: b.relates_to ?? null, sender_id: "me", envelope: b.envelope as Record<string, unknown>, thread_root: b.thread_root ?? null });
    },
    "POST /api/chats/c1/messages/hide": (body) => {
      hidden.push((body as { message_ids: string[] }).message_ids);
      return {};
    },
    ...extra,
  };
  const resolve = (key: string): Route | undefined => {
    if (table[key]) return table[key];
    const del = /^DELETE \/api\/chats\/c1\/messages\/(m\d+)$/.exec(key);
    if (del) {
      return () => {
        deleted.push(del[1]!);
        const r = records.find((x) => x.id === del[1]);
        if (r) Object.assign(r, { deleted: true, envelope: null });
        return {};
      };
    }
    const ctx = /^GET \/api\/chats\/c1\/messages\/(m\d+)\/context$/.exec(key);
    if (ctx) {
      return () => {
        const target = records.find((r) => r.id === ctx[1]);
        if (!target) return json(404, { detail: "Not found." });
        const list = records.filter((r) => (r.thread_root ?? null) === (target.thread_root ?? null));
        const i = list.indexOf(target);
        const page = list.slice(Math.max(0, i - 5), i + 6);
        return { messages: page, has_before: list[0] !== page[0], has_after: list[list.length - 1] !== page[page.length - 1], thread_root: target.thread_root ?? null };
      };
    }
    return undefined;
  };
  return { records, add, chat, chatExtra, deleted, hidden, posted, routes: new Proxy(table, { get: (_, key: string) => resolve(key) }) };
}

let unmount: (() => void) | null = null;
/** Unmounts what `mount` rendered; call after each test. */
export function cleanUp() {
  unmount?.();
  unmount = null;
}

export function mount(path: string, svc: ReturnType<typeof service>, with_: { people?: boolean; later?: boolean } = {}) {
  const { api, calls } = routedApi(svc.routes);
  const { platform } = fakePlatform(api);
  const { factory, sockets } = fakeSocketFactory();
  const session = new Session({
    platform,
    loadCrypto: async () => null,
    openStore: async () => new MemoryKv(),
    storeExists: async () => false,
    destroyStore: async () => undefined,
    createClient: ({ me, store, pickleKey }) => {
      const client = new ChatClient({ api, store, pickleKey, deviceName: "d", device: "desktop", options: { uploadSpool: null as never, socketUrl: "http://x" }, createSocket: factory }, me);
      const messaging = new MessagingFeature(client, { messageCrypto: passThrough, onKeysArrived: () => () => undefined });
      client.use(messaging);
      if (with_.later) client.use(new LaterFeature(client, { messaging: messaging.messaging, crypto: passThrough, notifications: null }));
      return with_.people ? client.use(createPeopleFeature(client)) : client;
    },
    redirect: vi.fn(),
    cache: { read: () => ME, write: () => undefined, clear: () => undefined },
  });
  const shown = renderInSession(session, routes, path, () => session.mount());
  unmount = shown.unmount;
  return { router: shown.router, calls, sockets };
}

export const bubble = (body: string, scope: ParentNode = document) => [...scope.querySelectorAll<HTMLElement>("article.bubble")].find((a) => a.querySelector(".body")?.textContent === body);
export const bodies = (scope: ParentNode = document) => [...scope.querySelectorAll("article.bubble .body")].map((b) => b.textContent);
export function button(label: string, scope: ParentNode = document): HTMLButtonElement {
  const found = [...scope.querySelectorAll("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label);
  if (!found) throw new Error(`No button ${label} in: ${(scope as HTMLElement).textContent ?? text()}`);
  return found;
}
export const click = (el: HTMLElement, init: MouseEventInit = {}) => act(() => void el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init })));
/** Types into the rich composer: the editor reads the changed text from the page, as it does from a keyboard. */
export async function type(editor: HTMLElement, value: string) {
  await act(async () => {
    (editor.querySelector("p") ?? editor).textContent = value;
    await new Promise((r) => setTimeout(r, 0));
  });
}
