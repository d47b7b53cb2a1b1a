// Messaging end to end against the reference service on loopback, with real encryption engines:
//  1. catch-up of 1,000 queued messages in one chat (to-device keys, fetch, decrypt, validate,
//     store sealed, and the visible page's timeline model), against fetching the same pages raw
//     plus decrypting the same envelopes raw with Megolm;
//  2. send latency from `send` to the stored record in the list, p50 and p99 over 200 messages,
//     against posting an already encrypted envelope;
//  3. a chat list of 2,000 chats opening from the cache to its first rows, against parsing the
//     same list from JSON.
// Goals: catch-up at most 1.3 x (raw fetch + raw decryption), send p99 at most 2 x a bare post's
// p99, chat list under 300 ms.
import { ApiClient } from "../apps/web/src/api/client";
import type { ChatRecord } from "../apps/web/src/api/types";
import { InboundGroupSession, initCrypto } from "../apps/web/src/crypto/module";
import type { InboundRecord } from "../apps/web/src/crypto/engine/types";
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
const CATCH_UP_GOAL = 1.3;
const SEND_GOAL = 2;
const CATCH_UP_ROUNDS = 3;

const ms = (t: number) => `${t.toFixed(1)} ms`;
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))]!;

async function client(svc: TestService, who: SignedIn) {
  const device = await engineDevice(who, "Bench");
  const api = new ApiClient({ baseUrl: svc.url, token: () => who.token });
  const store = new SealedStore(new MemoryKv(), async () => device.pickleKey);
  const m = new Messaging({ api, store, me: who.userId, crypto: device.manager as unknown as MessageCrypto, setTimer: () => 0, clearTimer: () => undefined });
  return { device, api, m };
}

const median = (xs: number[]) => pct(xs, 50);

/** Two people with a direct chat, each with a real engine; Bob's list of the chat is open and empty. */
async function pair(svc: TestService, round: number) {
  const ann = await client(svc, await svc.signUp(`Ann${round}`));
  const bobWho = await svc.signUp(`Bob${round}`);
  const bob = await client(svc, bobWho);
  const chat = await ann.m.createDirect(bobWho.userId);
  await ann.m.refreshChats();
  await bob.m.refreshChats();
  await bob.m.openChat(chat.id);
  const full = ann.m.getSnapshot().chats.get(chat.id)! as ChatRecord & { members: { user: { id: string } }[] };
  return { ann, bob, chat, full };
}

/** One catch-up of QUEUED messages, with the raw fetch and the raw decryption of the same records. */
async function catchUpRound(svc: TestService, round: number) {
  const { ann, bob, chat, full } = await pair(svc, round);
  for (let i = 0; i < QUEUED; i++) {
    const envelope = await ann.device.manager.encrypt(full, { type: "text", body: `queued message ${i} with a little text in it` });
    await ann.api.request("POST", `/api/chats/${chat.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope });
  }
  let t0 = performance.now();
  const fetched: WireMessage[] = [];
  for (let after = 0; ; ) {
    const page = await bob.api.request<WireMessage[]>("GET", `/api/chats/${chat.id}/messages`, undefined, { after, limit: 200 });
    fetched.push(...page);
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
  if (shown !== QUEUED) throw new Error(`the catch-up showed ${shown} of ${QUEUED} messages`);
  // The raw side of decryption: the group session the catch-up received, opened once,
  // decrypting the same ciphertexts (Megolm decryption does not advance the inbound session).
  const sessions = new Map<string, InboundGroupSession>();
  for (const key of await bob.device.store.keys(`in:${chat.id}:`)) {
    const session = InboundGroupSession.unpickle((await bob.device.store.get<InboundRecord>(key))!.pickle, bob.device.pickleKey);
    sessions.set(session.sessionId(), session);
  }
  t0 = performance.now();
  let plaintext = 0;
  for (const r of fetched) {
    const envelope = r.envelope as { session_id: string; ciphertext: string };
    plaintext += sessions.get(envelope.session_id)!.decrypt(envelope.ciphertext).plaintext.length;
  }
  const rawDecrypt = performance.now() - t0;
  for (const session of sessions.values()) session.free();
  if (plaintext === 0 || fetched.length !== QUEUED) throw new Error("the raw fetch or decryption gave nothing");
  for (const m of [ann.m, bob.m]) m.stop();
  return { catchUp, rawFetch, rawDecrypt };
}

async function main() {
  await initCrypto();
  const svc = await TestService.start();
  try {
    // 1. Catch-up, in separate rounds (each with its own people and chat); medians of each figure.
    const rounds = [];
    for (let r = 0; r < CATCH_UP_ROUNDS; r++) rounds.push(await catchUpRound(svc, r));
    const catchUp = median(rounds.map((r) => r.catchUp));
    const rawFetch = median(rounds.map((r) => r.rawFetch));
    const rawDecrypt = median(rounds.map((r) => r.rawDecrypt));
    const catchUpRatio = catchUp / (rawFetch + rawDecrypt);
    console.log(
      `catch-up of ${QUEUED} messages, median of ${CATCH_UP_ROUNDS} rounds: ${ms(catchUp)} (the same records raw: fetch ${ms(rawFetch)} + decryption ${ms(rawDecrypt)}); ` +
        `ratio ${catchUpRatio.toFixed(2)}, goal at most ${CATCH_UP_GOAL}: ${catchUpRatio <= CATCH_UP_GOAL ? "met" : "missed"}`,
    );

    // 2. Send latency: each composer send is followed by a bare post of an envelope encrypted
    // beforehand, so both see the same moments of the machine.
    const { ann, bob, chat, full } = await pair(svc, CATCH_UP_ROUNDS);
    await ann.m.openChat(chat.id);
    const lat: number[] = [];
    const raw: number[] = [];
    for (let i = 0; i < SENDS; i++) {
      let t = performance.now();
      const answer = await ann.m.send(chat.id, { type: "text", body: `latency ${i}` });
      lat.push(performance.now() - t);
      if (answer !== "sent") throw new Error(`send answered ${answer}`);
      const envelope = await ann.device.manager.encrypt(full, { type: "text", body: `raw ${i}` });
      t = performance.now();
      await ann.api.request("POST", `/api/chats/${chat.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope });
      raw.push(performance.now() - t);
    }
    const sendRatio = pct(lat, 99) / pct(raw, 99);
    console.log(
      `send to stored record over ${SENDS}: p50 ${ms(pct(lat, 50))}, p99 ${ms(pct(lat, 99))} (a bare post: p50 ${ms(pct(raw, 50))}, p99 ${ms(pct(raw, 99))}); ` +
        `p99 ratio ${sendRatio.toFixed(2)}, goal at most ${SEND_GOAL}: ${sendRatio <= SEND_GOAL ? "met" : "missed"}`,
    );

    // 3. Chat list from the cache.
    let t0: number;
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
