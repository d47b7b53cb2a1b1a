// Messaging end to end against the reference service on loopback, with real encryption engines:
//  1. catch-up of 1,000 queued messages in one chat (to-device keys, fetch, decrypt, validate,
//     store sealed, and the visible page's timeline model), against fetching the same pages raw;
//  2. send latency from `send` to the stored record in the list, p50 and p99 over 200 messages,
//     against posting an already encrypted envelope;
//  3. a chat list of 2,000 chats opening from the cache to its first rows, against parsing the
//     same list from JSON.
// Goals: catch-up under 2 s, send p99 under 150 ms, chat list under 300 ms.
import { ApiClient } from "../apps/web/src/api/client";
import type { ChatRecord } from "../apps/web/src/api/types";
import { initCrypto } from "../apps/web/src/crypto/module";
import { engineDevice, stopEngines } from "../apps/web/src/crypto/engine/testing/devices";
import { TestService, type SignedIn } from "../apps/web/src/crypto/engine/testing/service";
import { MemoryKv } from "../apps/web/src/store/kv";
import { SealedStore } from "../apps/web/src/store/sealed";
import { Messaging } from "../apps/web/src/chat/engine";
import { listRows } from "../apps/web/src/chat/screens/list";
import { timelineItems } from "../apps/web/src/chat/screens/timeline";
import type { MessageCrypto, WireMessage } from "../apps/web/src/chat/types";

const QUEUED = 1000;
const SENDS = 200;
const CHATS = 2000;

const ms = (t: number) => `${t.toFixed(1)} ms`;
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))]!;

async function client(svc: TestService, who: SignedIn) {
  const device = await engineDevice(who, "Bench");
  const api = new ApiClient({ baseUrl: svc.url, token: () => who.token });
  const store = new SealedStore(new MemoryKv(), async () => device.pickleKey);
  const m = new Messaging({ api, store, me: who.userId, crypto: device.manager as unknown as MessageCrypto, setTimer: () => 0, clearTimer: () => undefined });
  return { device, api, m };
}

async function main() {
  await initCrypto();
  const svc = await TestService.start();
  try {
    const ann = await client(svc, await svc.signUp("Ann"));
    const bobWho = await svc.signUp("Bob");
    const bob = await client(svc, bobWho);
    const chat = await ann.m.createDirect(bobWho.userId);
    await ann.m.refreshChats();
    await bob.m.refreshChats();
    await bob.m.openChat(chat.id);

    // 1. Catch-up.
    const full = ann.m.getSnapshot().chats.get(chat.id)! as ChatRecord & { members: { user: { id: string } }[] };
    for (let i = 0; i < QUEUED; i++) {
      const envelope = await ann.device.manager.encrypt(full, { type: "text", body: `queued message ${i} with a little text in it` });
      await ann.api.request("POST", `/api/chats/${chat.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope });
    }
    let t0 = performance.now();
    let fetched = 0;
    for (let after = 0; ; ) {
      const page = await bob.api.request<WireMessage[]>("GET", `/api/chats/${chat.id}/messages`, undefined, { after, limit: 200 });
      fetched += page.length;
      if (page.length < 200) break;
      after = page.at(-1)!.seq;
    }
    const rawFetch = performance.now() - t0;
    t0 = performance.now();
    await bob.device.manager.processToDevice();
    await bob.m.syncChat(chat.id);
    const list = bob.m.list(chat.id);
    timelineItems(list.slice(-50));
    const catchUp = performance.now() - t0;
    const shown = list.filter((x) => x.content).length;
    console.log(`catch-up of ${QUEUED} messages: ${ms(catchUp)} (${shown} decrypted; fetching the same ${fetched} records raw: ${ms(rawFetch)}, ratio ${(catchUp / rawFetch).toFixed(2)}); goal under 2000 ms: ${catchUp < 2000 ? "met" : "missed"}`);

    // 2. Send latency.
    await ann.m.openChat(chat.id);
    const lat: number[] = [];
    for (let i = 0; i < SENDS; i++) {
      const t = performance.now();
      const answer = await ann.m.send(chat.id, { type: "text", body: `latency ${i}` });
      lat.push(performance.now() - t);
      if (answer !== "sent") throw new Error(`send answered ${answer}`);
    }
    const raw: number[] = [];
    for (let i = 0; i < SENDS; i++) {
      const envelope = await ann.device.manager.encrypt(full, { type: "text", body: `raw ${i}` });
      const t = performance.now();
      await ann.api.request("POST", `/api/chats/${chat.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope });
      raw.push(performance.now() - t);
    }
    console.log(
      `send to stored record over ${SENDS}: p50 ${ms(pct(lat, 50))}, p99 ${ms(pct(lat, 99))} (a bare post: p50 ${ms(pct(raw, 50))}, p99 ${ms(pct(raw, 99))}; p50 ratio ${(pct(lat, 50) / pct(raw, 50)).toFixed(2)}); goal p99 under 150 ms: ${pct(lat, 99) < 150 ? "met" : "missed"}`,
    );

    // 3. Chat list from the cache.
    const kv = new MemoryKv();
    const me = "me";
    const chats: ChatRecord[] = Array.from({ length: CHATS }, (_, i) => ({
      id: `chat-${i}`,
      kind: i % 5 === 0 ? "group" : "direct",
      title: `Chat ${i}`,
      members: [{ user: { id: me, display_name: "Me" } }, { user: { id: `u${i}`, display_name: `Person ${i}` } }],
      member_count: 2,
      last_seq: 10,
      last_message_at: new Date(Date.now() - i * 60000).toISOString(),
      last_message: { id: `m${i}`, chat_id: `chat-${i}`, seq: 10, sender_id: `u${i}`, kind: "message", created_at: new Date().toISOString() },
      unread: i % 3,
    }));
    await kv.set("chat-list", chats);
    const cacheStore = new SealedStore(kv, async () => new Uint8Array(32));
    await cacheStore.set("previews", Object.fromEntries(chats.map((c) => [c.id, `last words in ${c.id}`])));
    const json = JSON.stringify(chats);
    t0 = performance.now();
    JSON.parse(json);
    const parse = performance.now() - t0;
    t0 = performance.now();
    const cached = new Messaging({ api: bob.api, store: cacheStore, me, crypto: bob.device.manager as unknown as MessageCrypto });
    await cached.loadCached();
    const rows = listRows(cached.getSnapshot(), me, "all", "").rows;
    const listTime = performance.now() - t0;
    console.log(`chat list of ${CHATS} from the cache to ${rows.length} rows: ${ms(listTime)} (parsing the list as JSON: ${ms(parse)}); goal under 300 ms: ${listTime < 300 ? "met" : "missed"}`);
    for (const m of [ann.m, bob.m, cached]) m.stop();
  } finally {
    stopEngines();
    await svc.stop();
  }
}

await main();
