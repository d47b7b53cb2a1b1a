// Decryption through the whole encryption engine against raw Megolm decryption of the same
// messages, in the same run. Twenty senders share their group sessions with one receiver through
// the engine's own to-device path (over an in-memory relay: the network is excluded); then the
// receiver decrypts 1,000 queued envelopes. Printed ratio: engine / raw (goal: at most 2).
import { InboundGroupSession, initCrypto } from "../apps/web/src/crypto/module";
import { CryptoManager } from "../apps/web/src/crypto/engine/manager";
import { MemoryStore } from "../apps/web/src/crypto/engine/store";
import { fakeTransport, type FakeTransport } from "../apps/web/src/crypto/engine/testing/fakeTransport";
import type { DeviceRecord, IncomingToDevice, InboundRecord, MessageRecord, RegisterDeviceBody } from "../apps/web/src/crypto/engine/types";

const SENDERS = 20;
const MESSAGES = 1000;
const ROUNDS = 7;
const GOAL = 2;

interface Node {
  userId: string;
  manager: CryptoManager;
  store: MemoryStore;
  transport: FakeTransport;
  pickleKey: Uint8Array;
  device: DeviceRecord;
  unclaimed: string[];
  queue: IncomingToDevice[];
}

/** Devices, key claims and to-device queues held in memory: what the service would relay. */
async function makeNodes(count: number): Promise<Node[]> {
  const nodes: Node[] = [];
  for (let i = 0; i < count; i++) {
    const userId = `user-${i}`;
    const transport = fakeTransport(userId);
    let body: RegisterDeviceBody | null = null;
    const register = transport.registerDevice;
    transport.registerDevice = (b) => ((body = b), register(b));
    const store = new MemoryStore();
    const pickleKey = crypto.getRandomValues(new Uint8Array(32));
    const manager = new CryptoManager({ userId, store, transport, pickleKey: async () => pickleKey, setTimer: () => 0, clearTimer: () => undefined });
    await manager.start(`Device ${i}`, "web");
    const registered = body as RegisterDeviceBody | null;
    nodes.push({ userId, manager, store, transport, pickleKey, device: transport.registered!, unclaimed: Object.values(registered?.one_time_keys ?? {}), queue: [] });
  }
  const byDevice = new Map(nodes.map((n) => [n.device.id, n]));
  for (const node of nodes) {
    node.transport.userDevices = async (user) => nodes.filter((n) => n.userId === user).map((n) => n.device);
    node.transport.claimKeys = async (ids) => Object.fromEntries(ids.flatMap((id) => {
      const key = byDevice.get(id)?.unclaimed.shift();
      return key ? [[id, { key }]] : [];
    }));
    node.transport.sendToDevice = async (messages) => {
      for (const m of messages) byDevice.get(m.device_id)?.queue.push({ sender_user_id: node.userId, sender_device_id: node.device.id, content: m.content });
      return {};
    };
    node.transport.toDevice = async (after) => {
      const page = node.queue.splice(0, 200);
      return { messages: page, next: after + page.length };
    };
  }
  return nodes;
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

async function main(): Promise<void> {
  await initCrypto();
  const nodes = await makeNodes(SENDERS + 1);
  const receiver = nodes[SENDERS]!;
  const senders = nodes.slice(0, SENDERS);
  const chat = { id: "bench-chat", members: nodes.map((n) => ({ user: { id: n.userId } })) };

  // Each sender's first message shares its session with every member; the rest reuse it.
  const records: MessageRecord[] = [];
  for (let i = 0; i < MESSAGES; i++) {
    const sender = senders[i % SENDERS]!;
    const envelope = await sender.manager.encrypt(chat, { type: "text", body: `Message ${i}: ${"lorem ipsum ".repeat(12)}` });
    records.push({ id: `message-${i}`, chat_id: chat.id, sender_id: sender.userId, sender_device_id: sender.device.id, envelope, seq: i + 1 });
  }
  const arrived = await receiver.manager.processToDevice();
  if (arrived.join() !== chat.id) throw new Error(`the receiver did not get the group keys (${arrived.join()})`);

  // The raw side: the same sessions, opened once, decrypting the same ciphertexts.
  const raw = new Map<string, InboundGroupSession>();
  for (const key of await receiver.store.keys(`in:${chat.id}:`)) {
    const record = (await receiver.store.get<InboundRecord>(key))!;
    const session = InboundGroupSession.unpickle(record.pickle, receiver.pickleKey);
    raw.set(session.sessionId(), session);
  }
  if (raw.size !== SENDERS) throw new Error(`expected ${SENDERS} inbound sessions, found ${raw.size}`);

  const engineRound = async () => {
    const t = performance.now();
    const outcomes = await Promise.all(records.map((m) => receiver.manager.decrypt(m)));
    const ms = performance.now() - t;
    const failed = outcomes.filter((o) => !o.ok).length;
    if (failed > 0) throw new Error(`${failed} envelopes did not decrypt`);
    return ms;
  };
  const rawRound = () => {
    const t = performance.now();
    let bytes = 0;
    for (const m of records) bytes += raw.get(m.envelope!.session_id)!.decrypt(m.envelope!.ciphertext).plaintext.length;
    const ms = performance.now() - t;
    if (bytes === 0) throw new Error("raw decryption gave nothing");
    return ms;
  };

  await engineRound();
  rawRound();
  const engine: number[] = [];
  const rawTimes: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    engine.push(await engineRound());
    rawTimes.push(rawRound());
  }
  for (const s of raw.values()) s.free();
  for (const n of nodes) n.manager.stop();

  const e = median(engine);
  const w = median(rawTimes);
  const ratio = e / w;
  console.log(`crypto engine: ${MESSAGES} queued envelopes from ${SENDERS} senders, median of ${ROUNDS} rounds`);
  console.log(`  engine decrypt   ${e.toFixed(1)} ms  (${((e / MESSAGES) * 1000).toFixed(1)} µs per envelope)`);
  console.log(`  raw Megolm       ${w.toFixed(1)} ms  (${((w / MESSAGES) * 1000).toFixed(1)} µs per message)`);
  console.log(`  ratio engine/raw ${ratio.toFixed(2)}  ${ratio <= GOAL ? `meets the goal (≤ ${GOAL})` : `MISSES the goal (≤ ${GOAL})`}`);
}

main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
