// The messaging engine against the reference service: two and three users with real encryption
// engines, sending through the sealed outbox, receiving by push and sync, relations, receipts,
// late keys, going offline, lost answers and reopening from the sealed cache.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ApiClient } from "../api/client";
import { ApiError } from "../api/errors";
import type { ChatRecord } from "../api/types";
import { initCrypto } from "../crypto/module";
import { engineDevice, stopEngines, type EngineDevice } from "../crypto/engine/testing/devices";
import { TestService, type SignedIn } from "../crypto/engine/testing/service";
import { MemoryKv } from "../store/kv";
import { SealedStore } from "../store/sealed";
import { Messaging } from "./engine";
import type { MessageCrypto, TimelineMessage, WireMessage } from "./types";

let svc: TestService;
beforeAll(async () => {
  await initCrypto();
  svc = await TestService.start();
});
afterAll(() => svc?.stop());
const running: Messaging[] = [];
afterEach(() => {
  for (const m of running.splice(0)) m.stop();
  stopEngines();
});

interface User {
  who: SignedIn;
  device: EngineDevice;
  m: Messaging;
  raw: MemoryKv;
  store: SealedStore;
  net: { offline: boolean; loseAnswers: number; posts: number };
  timers: { fn: () => void; ms: number }[];
}

function client(who: SignedIn, device: EngineDevice, raw: MemoryKv, pickle: Uint8Array, net: User["net"], timers: User["timers"], crypto?: MessageCrypto): { m: Messaging; store: SealedStore } {
  const api = new ApiClient({
    baseUrl: svc.url,
    token: () => who.token,
    doFetch: async (input, init) => {
      if (net.offline) throw new TypeError("fetch failed");
      const isPost = init.method === "POST" && /\/messages$/.test(new URL(input).pathname);
      if (isPost) net.posts++;
      const response = await fetch(input, init);
      if (isPost && net.loseAnswers > 0) {
        net.loseAnswers--;
        throw new TypeError("the answer was lost");
      }
      return response;
    },
  });
  const store = new SealedStore(raw, async () => pickle);
  const m = new Messaging({
    api,
    store,
    me: who.userId,
    crypto: crypto ?? (device.manager as unknown as MessageCrypto),
    setTimer: (fn, ms) => {
      timers.push({ fn, ms });
      return timers.length;
    },
    clearTimer: () => undefined,
  });
  running.push(m);
  return { m, store };
}

/**
 * The device's engine, reading its to-device queue when a key is missing, as the realtime
 * `to_device` notice would have made it do before the message arrived.
 */
function keysOnDemand(device: EngineDevice): MessageCrypto {
  const real = device.manager as unknown as MessageCrypto;
  return {
    encrypt: (chat, content) => real.encrypt(chat, content),
    decrypt: async (record) => {
      const first = await real.decrypt(record);
      if (first.ok || first.reason !== "missing_key") return first;
      await device.manager.processToDevice();
      return real.decrypt(record);
    },
    rotate: (id) => real.rotate!(id),
  };
}

async function user(name: string): Promise<User> {
  const who = await svc.signUp(name);
  const device = await engineDevice(who);
  const raw = new MemoryKv();
  const net = { offline: false, loseAnswers: 0, posts: 0 };
  const timers: User["timers"] = [];
  const { m, store } = client(who, device, raw, device.pickleKey, net, timers, keysOnDemand(device));
  return { who, device, m, raw, store, net, timers };
}

const bodies = (list: readonly TimelineMessage[]) => list.map((x) => (x.content?.type === "text" ? x.content.body : x.problem ?? x.content?.type));
const text = (body: string) => ({ type: "text", body });
const chatOf = (u: User, id: string) => u.m.getSnapshot().chats.get(id) as ChatRecord;

async function directChat(a: User, b: User): Promise<string> {
  const chat = await a.m.createDirect(b.who.userId);
  await a.m.refreshChats();
  await b.m.refreshChats();
  return chat.id;
}

describe("two users in a direct chat", () => {
  it("exchange messages both ways, see delivered and read, edit, react and delete", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);

    // The echo shows at once, then the stored record takes its place.
    const sending = ann.m.send(chatId, text("Hello Bob"));
    expect(ann.m.list(chatId).map((x) => [x.seq, x.status])).toEqual([[0, "sending"]]);
    expect(await sending).toBe("sent");
    const [mine] = ann.m.list(chatId);
    expect(mine).toMatchObject({ seq: expect.any(Number), status: "sent", content: { type: "text", body: "Hello Bob" } });
    expect(mine!.seq).toBeGreaterThan(0);

    // Bob's next chat list shows the message; he opens the chat (first page).
    await bob.m.refreshChats();
    expect(bob.m.getSnapshot().previews.get(chatId)).toBe("Hello Bob");
    await bob.m.openChat(chatId);
    expect(bodies(bob.m.list(chatId))).toEqual(["Hello Bob"]);

    // Delivered once Bob's batched acknowledgement went out, read once Bob marks the chat read.
    expect(bob.timers.map((t) => t.ms)).toContain(1500);
    await bob.m.postAcks();
    await ann.m.syncChat(chatId);
    expect(ann.m.list(chatId)[0]!.status).toBe("delivered");
    await bob.m.markRead(chatId);
    await ann.m.syncChat(chatId);
    expect(ann.m.list(chatId)[0]!.status).toBe("read");

    expect(await bob.m.send(chatId, text("Hi Ann"))).toBe("sent");

    // Ann gets Bob's message by push, then the sync behind it.
    const pushed = (await bob.who.api.request<WireMessage[]>("GET", `/api/chats/${chatId}/messages`, undefined, { after: 0 })).at(-1)!;
    await ann.m.receive(pushed);
    await ann.m.receive(pushed);
    expect(bodies(ann.m.list(chatId))).toEqual(["Hello Bob", "Hi Ann"]);


    // Edit by its sender applies; reactions move between keys; delete blanks.
    const annMessage = ann.m.list(chatId)[0]!;
    const bobMessage = ann.m.list(chatId)[1]!;
    await ann.m.edit(chatId, annMessage.id, "Hello Bob!");
    await bob.m.react(chatId, annMessage.id, "👍");
    await bob.m.react(chatId, annMessage.id, "🎉");
    await ann.m.react(chatId, annMessage.id, "🎉");
    await bob.m.deleteMessages(chatId, [bobMessage.id]);
    await bob.m.syncChat(chatId);
    for (const u of [ann, bob]) {
      await u.m.syncChat(chatId);
      const [first, second] = u.m.list(chatId);
      expect(first).toMatchObject({ edited: "Hello Bob!", reactions: { "🎉": [bob.who.userId, ann.who.userId] } });
      expect(second).toMatchObject({ deleted: true, content: null, problem: "deleted" });
      expect(u.m.list(chatId)).toHaveLength(2);
    }
    // The preview follows the last message.
    await ann.m.refreshChats();
    expect(ann.m.getSnapshot().previews.get(chatId)).toBe("Message deleted");
  });

  it("refuses an edit from anyone but the sender, and says so to the one who tried", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    await bob.m.openChat(chatId);
    await ann.m.send(chatId, text("mine"));
    await bob.m.syncChat(chatId);
    await expect(bob.m.edit(chatId, bob.m.list(chatId)[0]!.id, "forged")).rejects.toThrow("That edit did not go through.");
    expect(await bob.m.hasUnsent()).toBe(false);
    await ann.m.syncChat(chatId);
    expect(ann.m.list(chatId)[0]!.edited).toBeNull();
  });

  it("sends once for the same client id", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    const clientId = crypto.randomUUID();
    const answers = await Promise.all([ann.m.send(chatId, text("once"), { clientId }), ann.m.send(chatId, text("once"), { clientId })]);
    expect(answers).toEqual(["sent", "sent"]);
    expect(ann.net.posts).toBe(1);
    expect(await ann.m.send(chatId, text("once"), { clientId })).toBe("sent");
    expect(bodies(ann.m.list(chatId))).toEqual(["once"]);
  });
});

describe("the outbox", () => {
  it("keeps three messages written offline and sends each once, in order, when back online", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    ann.net.offline = true;
    for (const body of ["one", "two", "three"]) expect(await ann.m.send(chatId, text(body))).toBe("queued");
    expect(ann.m.list(chatId).map((x) => x.status)).toEqual(["sending", "sending", "sending"]);
    // The retry schedule doubles from one second.
    expect(ann.timers.filter((t) => t.ms !== 30000).map((t) => t.ms)).toEqual([1000]);
    await ann.m.flushOutbox();
    await ann.m.flushOutbox();
    expect(ann.timers.filter((t) => t.ms !== 30000).map((t) => t.ms)).toEqual([1000]);
    ann.timers.find((t) => t.ms === 1000)!.fn();
    await new Promise((r) => setTimeout(r, 50));
    expect(ann.timers.filter((t) => t.ms !== 30000).map((t) => t.ms)).toEqual([1000, 2000]);

    // The outbox is sealed at rest.
    expect(JSON.stringify([...ann.raw.data.values()])).not.toContain("three");

    ann.net.offline = false;
    await ann.m.retryNow();
    expect(bodies(ann.m.list(chatId))).toEqual(["one", "two", "three"]);
    expect(await ann.m.hasUnsent()).toBe(false);
    await bob.m.openChat(chatId);
    expect(bodies(bob.m.list(chatId))).toEqual(["one", "two", "three"]);
  });

  it("does not double a message whose answer was lost, and the synced record replaces the echo", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    ann.net.loseAnswers = 1;
    expect(await ann.m.send(chatId, text("stored but unanswered"))).toBe("queued");
    await ann.m.syncChat(chatId);
    expect(ann.m.list(chatId).map((x) => x.seq > 0)).toEqual([true]);
    await ann.m.retryNow();
    expect(ann.net.posts).toBe(2);
    expect(bodies(ann.m.list(chatId))).toEqual(["stored but unanswered"]);
    await bob.m.openChat(chatId);
    expect(bodies(bob.m.list(chatId))).toEqual(["stored but unanswered"]);
  });

  it("survives a restart of the client: the echo is rebuilt and the message goes out once", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    ann.net.offline = true;
    await ann.m.send(chatId, text("after restart"));
    ann.m.stop();
    ann.net.offline = false;
    const again = client(ann.who, ann.device, ann.raw, ann.device.pickleKey, ann.net, ann.timers);
    await again.m.refreshChats();
    await again.m.openChat(chatId);
    expect(again.m.list(chatId).map((x) => x.status)).toEqual(["sending"]);
    await again.m.flushOutbox();
    expect(bodies(again.m.list(chatId))).toEqual(["after restart"]);
    expect(again.m.list(chatId)[0]!.seq).toBeGreaterThan(0);
  });
});

describe("a group of three", () => {
  it("lets a member added later read only from their joining on", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const cat = await user("Cat");
    const group = await ann.m.createGroup("Trio", [bob.who.userId]);
    await ann.m.openChat(group.id);
    await ann.m.send(group.id, text("before Cat"));
    expect(await ann.m.addMembers(group.id, [cat.who.userId])).toBeNull();
    await ann.m.refreshChats();
    await ann.m.send(group.id, text("welcome Cat"));
    await cat.m.refreshChats();
    await cat.m.openChat(group.id);
    const seen = bodies(cat.m.list(group.id).filter((x) => x.kind === "message"));
    expect(seen).toEqual(["welcome Cat"]);
    await bob.m.refreshChats();
    await bob.m.openChat(group.id);
    expect(bodies(bob.m.list(group.id).filter((x) => x.kind === "message"))).toEqual(["before Cat", "welcome Cat"]);
    expect(bob.m.list(group.id).filter((x) => x.kind === "system").length).toBeGreaterThan(0);
  });
});

describe("running a group", () => {
  it("changes roles, shares and revokes an invite link, and changes settings only as an admin", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const cat = await user("Cat");
    const dan = await user("Dan");
    const group = await ann.m.createGroup("Club", [bob.who.userId, cat.who.userId]);
    const roleOf = (u: User, id: string) => chatOf(u, group.id).members?.find((x) => x.user.id === id)?.role;

    await ann.m.setRole(group.id, bob.who.userId, "admin");
    expect(roleOf(ann, bob.who.userId)).toBe("admin");
    await bob.m.refreshChats();
    await expect(bob.m.setRole(group.id, ann.who.userId, "member")).rejects.toThrow("The owner's role cannot be changed.");
    expect(roleOf(bob, ann.who.userId)).toBe("owner");
    await expect(cat.m.setRole(group.id, bob.who.userId, "member")).rejects.toThrow("Only the group's admins can change roles.");

    const code = await ann.m.createInvite(group.id);
    expect(chatOf(ann, group.id).invite_code).toBe(code);
    expect(await dan.m.invitePreview(code)).toMatchObject({ chat_id: group.id, title: "Club", member_count: 3, member: false });
    const joined = await dan.m.joinInvite(code);
    expect(joined.id).toBe(group.id);
    expect(dan.m.getSnapshot().chatOrder).toContain(group.id);
    // The unsealed cached list never holds the code that lets anyone join.
    await ann.m.refreshChats();
    expect(chatOf(ann, group.id).invite_code).toBe(code);
    expect(JSON.stringify(await ann.raw.get("chat-list"))).not.toContain(code);
    await ann.m.revokeInvite(group.id);
    expect(chatOf(ann, group.id).invite_code).toBeUndefined();
    await expect(cat.m.invitePreview(code)).rejects.toThrow("This invite link has expired or does not exist.");
    await expect(cat.m.joinInvite("../chats")).rejects.toThrow("This invite link has expired or does not exist.");

    await ann.m.updateGroup(group.id, { title: "Book club", about: "Fridays", disappear_after: 604800, only_admins_post: true, ...({ pinned: true } as object) });
    expect(chatOf(ann, group.id)).toMatchObject({ title: "Book club", about: "Fridays", disappear_after: 604800, only_admins_post: true, pinned: false });
    await cat.m.refreshChats();
    await expect(cat.m.updateGroup(group.id, { title: "Mine now" })).rejects.toThrow("Only the group's admins can change its settings.");
    expect(chatOf(cat, group.id).title).toBe("Book club");
  });
});

describe("receiving", () => {
  it("retries messages whose key arrived late", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    await ann.m.send(chatId, text("late key"));
    let keyArrived = false;
    const real = keysOnDemand(bob.device);
    const lateCrypto: MessageCrypto = { ...real, encrypt: (c, x) => real.encrypt(c, x), decrypt: async (r) => (keyArrived ? real.decrypt(r) : { ok: false, reason: "missing_key" }) };
    const late = client(bob.who, bob.device, new MemoryKv(), bob.device.pickleKey, bob.net, bob.timers, lateCrypto);
    await late.m.refreshChats();
    await late.m.openChat(chatId);
    expect(late.m.list(chatId)[0]!.problem).toBe("missing_key");
    keyArrived = true;
    await late.m.retryUndecrypted(chatId);
    expect(bodies(late.m.list(chatId))).toEqual(["late key"]);
  });

  it("shows history from the sealed cache at once on reopening, then syncs", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    for (const b of ["a", "b"]) await ann.m.send(chatId, text(b));
    await bob.m.openChat(chatId);
    await ann.m.send(chatId, text("c"));
    bob.m.stop();
    const reopened = client(bob.who, bob.device, bob.raw, bob.device.pickleKey, bob.net, bob.timers);
    await reopened.m.loadCached();
    expect(reopened.m.getSnapshot().chatOrder).toEqual([chatId]);
    bob.net.offline = true;
    await reopened.m.openChat(chatId).catch(() => undefined);
    expect(bodies(reopened.m.list(chatId))).toEqual(["a", "b"]);
    expect(reopened.m.getSnapshot().errors.has(chatId)).toBe(true);
    bob.net.offline = false;
    await reopened.m.syncChat(chatId);
    expect(bodies(reopened.m.list(chatId))).toEqual(["a", "b", "c"]);
    expect(JSON.stringify([...bob.raw.data.values()])).not.toContain('"body"');
    expect((await reopened.m.search("B")).map((x) => x.content?.body)).toEqual(["b"]);
  });

  it("counts a pushed message for an unloaded chat once, however often it is pushed", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    await ann.m.send(chatId, text("ping"));
    const record = ann.m.list(chatId)[0]!;
    const wire = (await ann.who.api.request<WireMessage[]>("GET", `/api/chats/${chatId}/messages`))[0]!;
    expect(wire.id).toBe(record.id);
    // Bob's list is not loaded; his record still says nothing arrived.
    const stale = chatOf(bob, chatId);
    bob.m.putChat({ ...stale, last_seq: 0, unread: 0, last_message: null });
    const before = bob.net.posts;
    const bobOffline = bob.net;
    bobOffline.offline = true; // the follow-up sync fails quietly, so the local count is what shows
    await bob.m.receive(wire);
    await bob.m.receive(wire);
    expect(chatOf(bob, chatId).unread).toBe(1);
    expect(bob.m.getSnapshot().previews.get(chatId)).toBe("ping");
    expect(bob.net.posts).toBe(before);
  });
});

describe("permanent and passing failures", () => {
  it.each([
    [403, "failed", false],
    [429, "sending", true],
    [500, "sending", true],
    [408, "sending", true],
  ])("a %i answer leaves the echo %s (kept in the outbox: %s)", async (status, echo, kept) => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await ann.m.openChat(chatId);
    const failing: MessageCrypto = {
      encrypt: async () => {
        throw new ApiError(status, "No.");
      },
      decrypt: async () => ({ ok: false, reason: "missing_key" }),
    };
    const { m } = client(ann.who, ann.device, ann.raw, ann.device.pickleKey, ann.net, ann.timers, failing);
    await m.refreshChats();
    await m.openChat(chatId);
    const answer = await m.send(chatId, text("x"));
    expect(answer).toBe(kept ? "queued" : "refused");
    expect(m.list(chatId).map((x) => x.status)).toEqual([echo]);
    expect(await m.hasUnsent()).toBe(kept);
  });

  it("rejects the queue of a chat that is gone, and a stuck chat does not hold up another", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const cat = await user("Cat");
    const withBob = await directChat(ann, bob);
    const withCat = await directChat(ann, cat);
    await ann.m.openChat(withBob);
    await ann.m.openChat(withCat);
    ann.net.offline = true;
    await ann.m.send(withBob, text("first"));
    await ann.m.send(withBob, text("second"));
    await ann.m.send(withCat, text("other chat"));
    ann.net.offline = false;
    // Bob's chat is removed for Ann on the service: its messages fail for good.
    await ann.who.api.request("POST", `/api/chats/${withBob}/clear`, { delete: true });
    await ann.m.clearChat(withBob, true).catch(() => undefined);
    await ann.m.retryNow();
    expect(bodies(ann.m.list(withCat))).toEqual(["other chat"]);
    expect(await ann.m.hasUnsent()).toBe(false);
  });
});

describe("chat state", () => {
  it("orders pinned first, then newest, keeping ties stable; restores a failed setting", async () => {
    const ann = await user("Ann");
    const m = ann.m;
    const chat = (id: string, at: string, extra: Partial<ChatRecord> = {}): ChatRecord => ({ id, kind: "group", title: id, members: [], last_message_at: at, ...extra });
    m.showChats([chat("a", "2026-01-02"), chat("b", "2026-01-01"), chat("c", "2026-01-01")]);
    m.putChat(chat("c", "2026-01-01", { pinned: true }));
    expect(m.getSnapshot().chatOrder).toEqual(["c", "a", "b"]);
    m.putChat(chat("b", "2026-01-01", { title: "renamed" }));
    expect(m.getSnapshot().chatOrder).toEqual(["c", "a", "b"]);
    await expect(m.setChatSettings("a", { archived: true, starred: true })).rejects.toBeInstanceOf(ApiError);
    expect(m.getSnapshot().chats.get("a")).toMatchObject({ archived: undefined, starred: undefined });
  });

  it("marks read only when there is something new, and a 404 removes the chat everywhere", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const chatId = await directChat(ann, bob);
    await bob.m.markRead(chatId);
    expect(bob.net.posts).toBe(0);
    await ann.who.api.request("POST", `/api/chats/${chatId}/clear`, { delete: true });
    expect(ann.m.getSnapshot().chatOrder).toContain(chatId);
    expect(await ann.m.refreshChat(chatId)).toBeNull();
    expect(ann.m.getSnapshot().chatOrder).not.toContain(chatId);
    expect(ann.m.getSnapshot().chats.has(chatId)).toBe(false);
  });
});

describe("forwarding and the context page", () => {
  it("forwards the edited text with a note, opens a message's context, and names what is not available", async () => {
    const ann = await user("Ann");
    const bob = await user("Bob");
    const cat = await user("Cat");
    const withBob = await directChat(ann, bob);
    const withCat = await directChat(ann, cat);
    await ann.m.openChat(withBob);
    await ann.m.openChat(withCat);
    await ann.m.send(withBob, text("original"));
    const source = ann.m.list(withBob)[0]!;
    await ann.m.edit(withBob, source.id, "corrected");
    await ann.m.syncChat(withBob);
    await ann.m.forward(ann.m.list(withBob)[0]!, [withCat], "  see this  ");
    expect(bodies(ann.m.list(withCat))).toEqual(["corrected", "see this"]);
    expect(ann.m.list(withCat)[0]!.content).toMatchObject({ forwarded: true });
    await expect(ann.m.forward({ ...source, deleted: true, content: null }, [withCat])).rejects.toThrow("This message cannot be forwarded.");

    const page = await ann.m.messagePage(withBob, source.id);
    expect(page.messages.map((x) => x.id)).toContain(source.id);
    await expect(cat.m.messagePage(withBob, source.id)).rejects.toThrow("This message is not available to you. It may have been deleted, or you are not in this chat.");
  });
});
