// Engine operations checked against a scripted service: reading a space at once, batches that
// stop at their first failure, deleting several messages, the album preview, and the races of a
// membership change or a key that arrives while a message is on its way.
import { describe, expect, it } from "vitest";
import type { ChatRecord } from "../api/types";
import { json, later, routedApi, type Route } from "../session/testing";
import { MemoryKv } from "../store/kv";
import { albumText, Messaging } from "./engine";
import type { MessageCrypto, WireMessage } from "./types";

/** Envelopes are the content itself, so the scripted service can read what was sent. */
const plainCrypto: MessageCrypto = {
  encrypt: async (_chat, content) => ({ plain: content }),
  decrypt: async (record) => ({ ok: true, content: (record.envelope as { plain: Record<string, unknown> }).plain, unverified: false }),
};

const ME = "me";
const chatRecord = (id: string, extra: Partial<ChatRecord> = {}): ChatRecord => ({
  id,
  kind: "group",
  title: id,
  members: [{ user: { id: ME, display_name: "Me Myself" } }, { user: { id: "ann", display_name: "Ann Lee" } }],
  member_count: 2,
  last_seq: 0,
  ...extra,
});

function engine(routes: Record<string, Route>, clock = { now: 1_000_000 }) {
  const { api, calls } = routedApi(routes);
  let n = 0;
  const m = new Messaging({
    api,
    store: new MemoryKv(),
    me: ME,
    crypto: plainCrypto,
    online: () => true,
    now: () => clock.now,
    setTimer: () => 0,
    clearTimer: () => undefined,
    uuid: () => `c${++n}`,
  });
  return { m, calls };
}

let seq = 0;
const record = (chatId: string, content: Record<string, unknown>, extra: Partial<WireMessage> = {}): WireMessage => ({
  id: `m${++seq}`,
  chat_id: chatId,
  seq,
  sender_id: ME,
  created_at: new Date(seq * 1000).toISOString(),
  kind: "message",
  envelope: { plain: content },
  ...extra,
});

const statuses = (m: Messaging, key: string) => m.list(key).map((x) => [String((x.content as { body?: unknown })?.body), x.status, x.seq > 0]);

describe("marking a space read", () => {
  it("clears exactly the chats the service names, and a refused call changes nothing", async () => {
    let refuse = false;
    const { m, calls } = engine({
      "POST /api/spaces/s%201/read": () => (refuse ? json(403, { detail: "You are not in this space." }) : { chat_ids: ["a", "unknown", 7] }),
    });
    m.showChats([chatRecord("a", { unread: 3, mentioned: true, marked_unread: true, last_seq: 9, read_seq: 2 }), chatRecord("b", { unread: 4, last_seq: 5, read_seq: 1 })]);
    await m.markSpaceRead("s 1");
    expect(calls).toEqual(["POST /api/spaces/s%201/read"]);
    expect(m.getSnapshot().chats.get("a")).toMatchObject({ unread: 0, mentioned: false, marked_unread: false, read_seq: 9 });
    expect(m.getSnapshot().chats.get("b")).toMatchObject({ unread: 4, read_seq: 1 });
    expect(m.getSnapshot().chats.has("unknown")).toBe(false);

    refuse = true;
    m.putChat(chatRecord("a", { unread: 2, last_seq: 11, read_seq: 9 }));
    await expect(m.markSpaceRead("s 1")).rejects.toThrow("You are not in this space.");
    expect(m.getSnapshot().chats.get("a")).toMatchObject({ unread: 2, read_seq: 9 });
  });
});

describe("sending a batch", () => {
  /** A chat whose POSTs answer by the script: "ok", "refuse" or "offline". */
  function batchChat(script: (body: string) => "ok" | "refuse" | "offline", clock = { now: 1_000_000 }) {
    const posted: string[] = [];
    const chat = chatRecord("g");
    const { m } = engine(
      {
        "GET /api/chats/g": () => chat,
        "GET /api/chats/g/messages": () => [],
        "POST /api/chats/g/messages": (body) => {
          const b = body as { client_id: string; envelope: { plain: { body: string } } };
          const text = b.envelope.plain.body;
          const what = script(text);
          if (what === "offline") throw new TypeError("fetch failed");
          if (what === "refuse") return json(400, { detail: "That message was refused." });
          posted.push(text);
          return record("g", b.envelope.plain, { client_id: b.client_id });
        },
      },
      clock,
    );
    m.showChats([chat]);
    return { m, posted };
  }
  const texts = (...bodies: string[]) => bodies.map((body) => ({ type: "text", body }));

  it("sends all in order when nothing fails", async () => {
    const { m, posted } = batchChat(() => "ok");
    await m.openChat("g");
    expect(await m.sendAll("g", texts("one", "two", "three"))).toEqual(["sent", "sent", "sent"]);
    expect(posted).toEqual(["one", "two", "three"]);
    expect(statuses(m, "g")).toEqual([
      ["one", "sent", true],
      ["two", "sent", true],
      ["three", "sent", true],
    ]);
    expect(await m.hasUnsent()).toBe(false);
  });

  it("stops at a refused one: the rest fail, leave the queue, and each can be retried", async () => {
    const { m, posted } = batchChat((body) => (body === "two" ? "refuse" : "ok"));
    await m.openChat("g");
    expect(await m.sendAll("g", texts("one", "two", "three"))).toEqual(["sent", "refused", "refused"]);
    expect(posted).toEqual(["one"]);
    expect(statuses(m, "g")).toEqual([
      ["one", "sent", true],
      ["two", "failed", false],
      ["three", "failed", false],
    ]);
    expect(await m.hasUnsent()).toBe(false);
    await m.retryNow();
    expect(posted).toEqual(["one"]);
    const three = m.list("g").find((x) => x.content?.body === "three")!;
    expect(await m.retry("g", three.clientId!)).toBe("sent");
    expect(posted).toEqual(["one", "three"]);
  });

  it("waits as a whole while offline after one attempt, and goes out in order later", async () => {
    let offline = true;
    let attempts = 0;
    const { m, posted } = batchChat(() => {
      attempts++;
      return offline ? "offline" : "ok";
    });
    await m.openChat("g");
    expect(await m.sendAll("g", texts("one", "two", "three"))).toEqual(["queued", "queued", "queued"]);
    expect(statuses(m, "g").map((s) => s[1])).toEqual(["sending", "sending", "sending"]);
    expect(attempts).toBe(1);
    expect(await m.hasUnsent()).toBe(true);

    offline = false;
    await m.retryNow();
    expect(posted).toEqual(["one", "two", "three"]);
    expect(statuses(m, "g").map((s) => s[1])).toEqual(["sent", "sent", "sent"]);
  });

  it("a member that turns failed while waiting marks the later ones failed, not the earlier sent one", async () => {
    const clock = { now: 1_000_000 };
    let calls = 0;
    const { m } = batchChat(() => {
      calls++;
      if (calls === 1) return "ok";
      // The second waits past its two minutes while the device is online.
      clock.now += 121_000;
      return "offline";
    }, clock);
    await m.openChat("g");
    expect(await m.sendAll("g", texts("one", "two", "three"))).toEqual(["sent", "queued", "queued"]);
    expect(statuses(m, "g")).toEqual([
      ["one", "sent", true],
      ["two", "failed", false],
      ["three", "failed", false],
    ]);
  });
});

describe("deleting several messages", () => {
  it("removes what is gone, keeps what the service refused, re-syncs and reports the refusal", async () => {
    const a = record("d", { type: "text", body: "a" });
    const b = record("d", { type: "text", body: "b" });
    const c = record("d", { type: "text", body: "c" });
    let synced = 0;
    const deleted: string[] = [];
    const { m } = engine({
      "GET /api/chats/d": () => chatRecord("d", { last_seq: c.seq }),
      "GET /api/chats/d/messages": (_b, url) => {
        if (url.searchParams.has("after")) synced++;
        return url.searchParams.has("after") ? [] : [a, b, c];
      },
      [`DELETE /api/chats/d/messages/${a.id}`]: () => {
        deleted.push(a.id);
        return new Response(null, { status: 204 });
      },
      [`DELETE /api/chats/d/messages/${b.id}`]: () => json(404, { detail: "That message is not here." }),
      [`DELETE /api/chats/d/messages/${c.id}`]: () => json(403, { detail: "You can delete only your own messages." }),
    });
    m.showChats([chatRecord("d", { last_seq: c.seq })]);
    await m.openChat("d");
    expect(m.list("d").map((x) => x.id)).toEqual([a.id, b.id, c.id]);
    await expect(m.deleteMessages("d", [c.id, a.id, b.id])).rejects.toThrow("You can delete only your own messages.");
    expect(deleted).toEqual([a.id]);
    expect(m.list("d").map((x) => x.id)).toEqual([c.id]);
    expect(synced).toBe(1);
  });
});

describe("album preview", () => {
  it.each([
    [3, ["photo", "photo"], "3 photos and videos"],
    [3, ["photo", "photo", "photo"], "3 photos"],
    [2, ["video", "video"], "2 videos"],
    [3, ["photo", "video", "video"], "1 photo and 2 videos"],
    [4, ["photo", "video", "photo", "photo"], "3 photos and a video"],
  ])("an album of %i with %j reads %j", (count, kinds, expected) => {
    expect(albumText(count, kinds)).toBe(expected);
  });

  it("gathers the loaded members of the album from the same sender, one per index", async () => {
    const media = (kind: string, index: number, id = "al") => ({ type: "media", kind, media: { mime: kind === "photo" ? "image/jpeg" : "video/mp4" }, caption: "beach", album: { id, index, count: 3 } });
    const first = record("p", media("photo", 0));
    const again = record("p", media("photo", 0));
    const foreign = record("p", media("video", 1), { sender_id: "ann" });
    const other = record("p", media("video", 1, "other"));
    const last = record("p", media("video", 2));
    const list = [first, again, foreign, other];
    const chat = chatRecord("p", { last_seq: last.seq, last_message: last });
    const { m } = engine({ "GET /api/chats/p": () => chat, "GET /api/chats/p/messages": (_b, url) => list.filter((r) => r.seq > Number(url.searchParams.get("after") ?? 0)) });
    m.showChats([chat]);
    await m.openChat("p");
    // Index 1 is known only from another sender and another album: two of three kinds are known.
    await m.updatePreview(chat);
    expect(m.getSnapshot().previews.get("p")).toBe("3 photos and videos");
    expect(m.getSnapshot().lastLines.get("p")).toEqual({ seq: last.seq, type: "media" });

    const second = record("p", media("photo", 1));
    list.push(second);
    await m.syncChat("p");
    await m.updatePreview(chat);
    expect(m.getSnapshot().previews.get("p")).toBe("2 photos and a video");

    // A photo without an album keeps its caption.
    const single = record("p", { type: "media", kind: "photo", media: { mime: "image/png" }, caption: "sunset" });
    await m.updatePreview({ ...chat, last_message: single });
    expect(m.getSnapshot().previews.get("p")).toBe("sunset");
  });
});

describe("adding members", () => {
  it("names the skipped people by the users the caller found, since they are not members", async () => {
    const chat = chatRecord("g");
    const { m } = engine({ "POST /api/chats/g/members": () => ({ skipped: ["zed", "kim"] }), "GET /api/chats/g": () => chat });
    m.showChats([chat]);
    expect(await m.addMembers("g", ["zed", "kim"], [{ id: "zed", display_name: "Zed Ray" }])).toBe(
      "Zed, Someone could not be added because of their privacy settings. Send them an invite link instead.",
    );
  });
});

describe("a membership change seen before the chat's record", () => {
  // The line that someone was added can arrive before the refreshed record; a message sent in that
  // moment must still be encrypted for the new member.
  it("makes the next send fetch the members first, and waits when they cannot be fetched", async () => {
    const three = chatRecord("g", {
      last_seq: 4,
      member_count: 3,
      members: [...chatRecord("g").members!, { user: { id: "bo", display_name: "Bo" } }],
    });
    let reachable = false;
    const sentTo: string[][] = [];
    const { api, calls } = routedApi({
      "GET /api/chats/g": () => (reachable ? three : json(503, { detail: "Busy." })),
      "POST /api/chats/g/messages": (body) => record("g", { type: "text", body: "hi" }, { client_id: (body as { client_id: string }).client_id }),
    });
    let n = 0;
    const m = new Messaging({
      api,
      store: new MemoryKv(),
      me: ME,
      crypto: { ...plainCrypto, encrypt: async (chat, content) => (sentTo.push((chat.members ?? []).map((x) => x.user.id)), { plain: content }) },
      online: () => true,
      now: () => 1_000_000,
      setTimer: () => 0,
      clearTimer: () => undefined,
      uuid: () => `c${++n}`,
    });
    m.showChats([chatRecord("g", { last_seq: 3 })]);
    const line = { id: "s4", chat_id: "g", seq: 4, sender_id: ME, created_at: new Date(4000).toISOString(), kind: "system", system: { event: "member_added", actor: ME, target: "bo" } };
    await m.ingest("g", [line as WireMessage]);

    expect(await m.send("g", { type: "text", body: "hi" })).toBe("queued");
    expect(sentTo).toEqual([]);
    expect(calls).not.toContain("POST /api/chats/g/messages");

    reachable = true;
    await m.flushOutbox();
    expect(sentTo).toEqual([["me", "ann", "bo"]]);
    expect(calls.filter((c) => c.startsWith("POST"))).toEqual(["POST /api/chats/g/messages"]);
  });
});

describe("a key that arrives while a message is being decrypted", () => {
  it("gets the message tried again once it is stored", async () => {
    let keyKnown = false;
    const decrypting = later<void>();
    const started = later<void>();
    const { api } = routedApi({});
    const m = new Messaging({
      api,
      store: new MemoryKv(),
      me: ME,
      crypto: {
        ...plainCrypto,
        decrypt: async (r) => {
          const known = keyKnown;
          if (!known) {
            started.resolve();
            await decrypting.promise;
          }
          return known ? plainCrypto.decrypt(r) : { ok: false, reason: "missing_key" };
        },
      },
      online: () => true,
      now: () => 1_000_000,
      setTimer: () => 0,
      clearTimer: () => undefined,
    });
    m.showChats([chatRecord("k", { last_seq: 0 })]);
    const msg = record("k", { type: "text", body: "late key" }, { sender_id: "ann" });
    const ingesting = m.ingest("k", [msg]);
    await started.promise;
    // The key lands and its retry runs before the entry it should have found is stored.
    keyKnown = true;
    await m.retryUndecrypted("k");
    decrypting.resolve();
    await ingesting;
    await new Promise((r) => setTimeout(r, 0));
    expect(m.list("k").map((x) => [x.problem ?? null, (x.content as { body?: string } | null)?.body])).toEqual([[null, "late key"]]);
  });
});

describe("sending when the chat's members cannot be checked", () => {
  // A partial member list (a large group lists only some members) must never be used to encrypt,
  // and a chat this device has not loaded is not gone just because the network failed.
  it.each([
    ["a partial member list that cannot be refreshed", [chatRecord("g", { member_count: 3 })]],
    ["a chat not in memory while the network is down", []],
  ])("keeps the message queued with %s, and sends it once the members are known", async (_, known) => {
    let reachable = false;
    const full = chatRecord("g", { member_count: 3, members: [...chatRecord("g").members!, { user: { id: "bo", display_name: "Bo" } }] });
    const sentTo: string[][] = [];
    const { api } = routedApi({
      "GET /api/chats/g": () => (reachable ? full : Promise.reject(new TypeError("fetch failed"))),
      "POST /api/chats/g/messages": (body) => record("g", { type: "text", body: "hi" }, { client_id: (body as { client_id: string }).client_id }),
    });
    const m = new Messaging({
      api,
      store: new MemoryKv(),
      me: ME,
      crypto: { ...plainCrypto, encrypt: async (chat, content) => (sentTo.push((chat.members ?? []).map((x) => x.user.id)), { plain: content }) },
      setTimer: () => 0,
      clearTimer: () => undefined,
    });
    m.showChats(known);
    expect(await m.send("g", { type: "text", body: "hi" })).toBe("queued");
    expect(sentTo).toEqual([]);
    expect(await m.hasUnsent()).toBe(true);
    expect(m.list("g").map((x) => x.status)).toEqual(["sending"]);

    reachable = true;
    await m.retryNow();
    expect(sentTo).toEqual([["me", "ann", "bo"]]);
    expect(await m.hasUnsent()).toBe(false);
  });

  it("drops the message only when the service says the chat is gone", async () => {
    const { m } = engine({ "GET /api/chats/g": () => json(404, { detail: "Not here." }) });
    expect(await m.send("g", { type: "text", body: "hi" })).toBe("refused");
    expect(await m.hasUnsent()).toBe(false);
    expect(m.list("g").map((x) => x.status)).toEqual(["failed"]);
  });
});

describe("reactions and edits the service refuses", () => {
  it.each([
    ["a reaction", (m: Messaging) => m.react("g", "m1", "👍"), "That reaction did not go through. Try again."],
    ["an edit", (m: Messaging) => m.edit("g", "m1", "new words"), "That edit did not go through."],
  ])("%s raises its sentence, leaves the queue and shows no failed entry", async (_, act, sentence) => {
    const { m } = engine({ "POST /api/chats/g/messages": () => json(403, { detail: "You cannot do that here." }) });
    m.showChats([chatRecord("g")]);
    await expect(act(m)).rejects.toThrow(sentence);
    expect(await m.hasUnsent()).toBe(false);
    expect(m.list("g")).toEqual([]);
  });

  it("a reaction that waits for the network is not an error", async () => {
    const { m } = engine({ "POST /api/chats/g/messages": () => Promise.reject(new TypeError("fetch failed")) });
    m.showChats([chatRecord("g")]);
    await expect(m.react("g", "m1", "👍")).resolves.toBeUndefined();
    expect(await m.hasUnsent()).toBe(true);
  });
});

describe("reading up to a message short of the newest", () => {
  it("keeps the messages after it unread until the service's count comes back", async () => {
    let serviceUnread = 2;
    const { m, calls } = engine({
      "GET /api/chats/r/messages": () => [1, 2, 3, 4].map((n) => record("r", { type: "text", body: `m${n}` }, { sender_id: "ann", seq: 100 + n, id: `r${n}` })),
      "POST /api/chats/r/read": () => ({}),
      "GET /api/chats/r": () => chatRecord("r", { unread: serviceUnread, read_seq: 102, last_seq: 104, mentioned: true }),
    });
    m.showChats([chatRecord("r", { unread: 4, last_seq: 104, mentioned: true })]);
    await m.openChat("r");
    const counts: number[] = [];
    const stop = m.subscribe(() => counts.push(Number(m.getSnapshot().chats.get("r")?.unread)));
    await m.markRead("r", 102);
    stop();
    expect(counts).not.toContain(0);
    expect(m.getSnapshot().chats.get("r")).toMatchObject({ unread: 2, read_seq: 102, mentioned: true });
    expect(calls).toContain("POST /api/chats/r/read");
    serviceUnread = 0;
    await m.markRead("r");
    expect(m.getSnapshot().chats.get("r")).toMatchObject({ unread: 0, read_seq: 104, mentioned: false });
  });
});

describe("a list kept from an earlier run", () => {
  it("still pages back past what was kept", async () => {
    const all = Array.from({ length: 120 }, (_, i) => record("k2", { type: "text", body: `n${i + 1}` }, { sender_id: "ann", seq: i + 1, id: `k2-${i + 1}` }));
    const routes: Record<string, Route> = {
      "GET /api/chats/k2": () => chatRecord("k2", { last_seq: 120 }),
      "GET /api/chats/k2/messages": (_, url) => {
        const q = (k: string) => url.searchParams.get(k);
        if (q("after") !== null) return all.filter((r) => r.seq > Number(q("after")));
        const before = q("before") === null ? Infinity : Number(q("before"));
        return all.filter((r) => r.seq < before).slice(-Number(q("limit")));
      },
    };
    const store = new MemoryKv();
    const first = new Messaging({ api: routedApi(routes).api, store, me: ME, crypto: plainCrypto, setTimer: () => 0, clearTimer: () => undefined });
    first.showChats([chatRecord("k2", { last_seq: 120 })]);
    await first.openChat("k2");
    first.stop();
    const again = new Messaging({ api: routedApi(routes).api, store, me: ME, crypto: plainCrypto, setTimer: () => 0, clearTimer: () => undefined });
    again.showChats([chatRecord("k2", { last_seq: 120 })]);
    await again.openChat("k2");
    expect(again.getSnapshot().hasOlder.get("k2")).toBe(true);
    await again.loadOlder("k2");
    expect(again.list("k2")[0]!.seq).toBe(21);
  });
});

describe("the preview a notice may carry", () => {
  it("is the newest message's own, never an earlier one kept while the newest waits for its key", async () => {
    const locked: MessageCrypto = {
      ...plainCrypto,
      decrypt: async (r) => ((r.envelope as { locked?: boolean }).locked ? { ok: false, reason: "missing_key" } : plainCrypto.decrypt(r)),
    };
    const m = new Messaging({ api: routedApi({}).api, store: new MemoryKv(), me: ME, crypto: locked, setTimer: () => 0, clearTimer: () => undefined });
    const first = record("p", { type: "text", body: "see you at noon" }, { sender_id: "ann" });
    m.showChats([chatRecord("p", { last_message: first, last_seq: first.seq })]);
    await m.updatePreview(m.getSnapshot().chats.get("p")!);
    expect(m.previewOfLast("p")).toBe("see you at noon");
    const waiting = { ...record("p", {}, { sender_id: "ann" }), envelope: { locked: true } };
    m.putChat(chatRecord("p", { last_message: waiting, last_seq: waiting.seq }));
    await m.updatePreview(m.getSnapshot().chats.get("p")!);
    expect(m.getSnapshot().previews.get("p")).toBe("see you at noon");
    expect(m.previewOfLast("p")).toBeUndefined();
  });
});
