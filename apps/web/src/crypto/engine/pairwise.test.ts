// Pairwise sessions and to-device messages: sessions opened by claim against the reference
// service, replays, the checks that bind a payload to its sender and recipient, the session cap,
// and the paging and slicing rules with a fake driver.
import { describe, expect, it } from "vitest";
import { Account } from "../module";
import { Requirement, type IncomingPayload } from "./context";
import { CryptoManager } from "./manager";
import { signedKeyText } from "./identity";
import { sendSlices } from "./pairwise";
import { engineDevice, type EngineDevice, RawDevice, serviceForFile } from "./testing/devices";
import { offlineEngine } from "./testing/fakeTransport";
import type { DeviceRecord, MyDeviceAnswer } from "./types";

const file = serviceForFile();

/** Registers a test payload kind on a device and records what arrives. */
function listen(device: EngineDevice, kind = "test_ping", requirement = Requirement.KnownDevice): IncomingPayload[] {
  const got: IncomingPayload[] = [];
  device.manager.handlePayload(kind, requirement, async (incoming) => {
    got.push(incoming);
  });
  return got;
}

const deviceOf = (d: EngineDevice): DeviceRecord => ({
  id: d.manager.deviceId,
  user_id: d.who.userId,
  name: "Test device",
  platform: "desktop",
  curve25519: d.manager.curve25519,
  ed25519: d.manager.ed25519,
  created_at: "",
});

const unclaimed = async (d: EngineDevice) => (await d.who.api.request<MyDeviceAnswer>("GET", "/api/devices/me")).one_time_key_count;

describe("sessions opened by claim", () => {
  it("opens a session with a claimed key, then reuses it in both directions", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const atBob = listen(bob);
    const atAnn = listen(ann);

    expect([...(await ann.manager.olmSend([{ device: deviceOf(bob), body: { type: "test_ping", n: 1 } }]))]).toEqual([bob.manager.deviceId]);
    expect(await unclaimed(bob)).toBe(49);
    await bob.manager.processToDevice();
    expect(atBob.map((p) => p.payload.n)).toEqual([1]);
    expect(atBob[0]).toMatchObject({ senderUser: ann.who.userId, sender: { id: ann.manager.deviceId }, trusted: true });

    // The second message and the answer use the stored sessions: no key is claimed again.
    await ann.manager.olmSend([{ device: deviceOf(bob), body: { type: "test_ping", n: 2 } }]);
    await bob.manager.olmSend([{ device: deviceOf(ann), body: { type: "test_ping", n: 3 } }]);
    await bob.manager.processToDevice();
    await ann.manager.processToDevice();
    expect(atBob.map((p) => p.payload.n)).toEqual([1, 2]);
    expect(atAnn.map((p) => p.payload.n)).toEqual([3]);
    expect(await unclaimed(bob)).toBe(49);
    expect(await unclaimed(ann)).toBe(50);
    expect(await bob.store.get<string[]>("olm:" + ann.manager.curve25519)).toHaveLength(1);
    expect(await ann.store.get<string[]>("olm:" + bob.manager.curve25519)).toHaveLength(1);
    expect(await bob.store.get("to-device-cursor")).toBeGreaterThan(0);
    // What was read is acknowledged, so the service's queue is empty again.
    await expect.poll(async () => (await bob.who.api.request<{ messages: unknown[] }>("GET", "/api/to-device", undefined, { after: 0 })).messages).toEqual([]);
  });

  it("skips a device whose claimed key is signed by another key", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const forger = Account.create();
    forger.generateOneTimeKeys(1);
    const forged = signedKeyText(forger, Object.values(forger.oneTimeKeys())[0]!);
    forger.free();
    const sends: unknown[] = [];
    const sender = new CryptoManager({
      userId: ann.who.userId,
      store: ann.store,
      transport: { ...ann.transport, claimKeys: async () => ({ [bob.manager.deviceId]: { key: forged } }), sendToDevice: async (m) => sends.push(m) },
      pickleKey: async () => ann.pickleKey,
    });
    await sender.start();
    expect((await sender.olmSend([{ device: deviceOf(bob), body: { type: "test_ping" } }])).size).toBe(0);
    expect(sends).toEqual([]);
    expect(await ann.store.get("olm:" + bob.manager.curve25519)).toBeUndefined();
  });
});

describe("incoming checks", () => {
  it("reads a replayed pre-key message once, even when it was sent to the fallback key", async () => {
    const bobUser = await file.svc.signUp("Bob");
    const bob = await engineDevice(bobUser);
    const got = listen(bob);
    // Every one-time key is claimed, so the next claim hands out the fallback key.
    const other = await file.svc.signUp("Claimer");
    for (let i = 0; i < 50; i++) await other.api.request("POST", "/api/keys/claim", { device_ids: [bob.manager.deviceId] });
    const ann = await RawDevice.register(await file.svc.signUp("Ann"));
    const session = await ann.openSession(deviceOf(bob));
    const content = ann.encrypt(session, { type: "test_ping", n: 1, ...ann.binding(deviceOf(bob)) });
    expect(content.type).toBe(0);
    await ann.post(bob.manager.deviceId, [content]);
    await bob.manager.processToDevice();
    await ann.post(bob.manager.deviceId, [content, content]);
    await bob.manager.processToDevice();

    expect(got).toHaveLength(1);
    expect(bob.manager.droppedMessages.slice(-2)).toEqual(["pre-key message already read", "pre-key message already read"]);
    expect(await bob.store.get<string[]>("olm:" + ann.curve25519)).toHaveLength(1);
  });

  it("drops a replayed normal message", async () => {
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const got = listen(bob);
    const ann = await RawDevice.register(await file.svc.signUp("Ann"));
    const session = await ann.openSession(deviceOf(bob));
    await ann.post(bob.manager.deviceId, [ann.encrypt(session, { type: "test_ping", n: 1, ...ann.binding(deviceOf(bob)) })]);
    await bob.manager.processToDevice();
    // Bob answers, so Ann's session turns to normal messages.
    await bob.manager.olmSend([{ device: { ...deviceOf(bob), id: ann.id, user_id: ann.who.userId, curve25519: ann.curve25519, ed25519: ann.ed25519 }, body: { type: "test_ping" } }]);
    const queued = await ann.who.api.request<{ messages: { content: { type: 0 | 1; body: string } }[] }>("GET", "/api/to-device");
    session.decrypt(queued.messages[0]!.content);
    const normal = ann.encrypt(session, { type: "test_ping", n: 2, ...ann.binding(deviceOf(bob)) });
    expect(normal.type).toBe(1);
    await ann.post(bob.manager.deviceId, [normal, normal]);
    await bob.manager.processToDevice();
    expect(got.map((p) => p.payload.n)).toEqual([1, 2]);
    expect(bob.manager.droppedMessages.at(-1)).toBe("no session");
  });

  it("drops payloads that are not bound to this device and their sender", async () => {
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const got = listen(bob);
    const ann = await RawDevice.register(await file.svc.signUp("Ann"));
    // Carol is a real device Ann might pose as: the inner payload names Carol's user, device and
    // key in full, while the service stamps Ann's device as the sender.
    const carol = await RawDevice.register(await file.svc.signUp("Carol"));
    const session = await ann.openSession(deviceOf(bob));
    const honest = ann.binding(deviceOf(bob));
    const cases: [string, Record<string, unknown>, string][] = [
      ["another recipient device", { recipient_device: "00000000-0000-4000-8000-000000000000" }, "key message does not match its sender"],
      ["another recipient key", { recipient_ed25519: ann.ed25519 }, "key message does not match its sender"],
      ["another sender user", { sender_user: bob.who.userId }, "key message does not match its sender"],
      ["another sender device", { sender_device: bob.manager.deviceId }, "key message does not match its sender"],
      ["another sender key", { sender_ed25519: bob.manager.ed25519 }, "key message does not match its sender"],
      ["another person's device in full", carol.binding(deviceOf(bob)), "key message does not match its sender"],
      ["an unknown kind", { type: "no_such_kind" }, "unknown key message"],
    ];
    await ann.post(
      bob.manager.deviceId,
      cases.map(([, change]) => ann.encrypt(session, { type: "test_ping", ...honest, ...change })),
    );
    await bob.manager.processToDevice();
    expect(got).toEqual([]);
    expect(bob.manager.droppedMessages.slice(-cases.length)).toEqual(cases.map(([, , reason]) => reason));
  });

  it("keeps the newest five sessions of a device", async () => {
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const got = listen(bob);
    const ann = await RawDevice.register(await file.svc.signUp("Ann"));
    const sessions = [];
    for (let i = 0; i < 6; i++) {
      const session = await ann.openSession(deviceOf(bob));
      sessions.push(session);
      await ann.post(bob.manager.deviceId, [ann.encrypt(session, { type: "test_ping", n: i, ...ann.binding(deviceOf(bob)) })]);
      await bob.manager.processToDevice();
    }
    const stored = (await bob.store.get<string[]>("olm:" + ann.curve25519))!;
    expect(stored).toHaveLength(5);
    expect(got.map((p) => p.payload.n)).toEqual([0, 1, 2, 3, 4, 5]);
    // The oldest is gone: its next message finds no session; the others still decrypt.
    await ann.post(bob.manager.deviceId, [
      ann.encrypt(sessions[1]!, { type: "test_ping", n: 11, ...ann.binding(deviceOf(bob)) }),
      ann.encrypt(sessions[5]!, { type: "test_ping", n: 15, ...ann.binding(deviceOf(bob)) }),
    ]);
    await bob.manager.processToDevice();
    expect(got.map((p) => p.payload.n)).toEqual([0, 1, 2, 3, 4, 5, 11, 15]);
  });
});

describe("paging and slicing", () => {
  const junk = (n: number) => Array.from({ length: n }, () => ({ sender_user_id: "nobody", sender_device_id: "none", content: { sender_key: "x", type: 1, body: "AAAA" } }));

  it.each([
    ["a short page", [5], 1],
    ["a full page, then a short one", [200, 0], 2],
    ["full pages without end", Array(30).fill(200), 20],
  ])("reads %s and acknowledges the cursor", async (_name, pages: number[], calls: number) => {
    const { transport, store, manager } = await offlineEngine();
    const asked: number[] = [];
    transport.toDevice = async (after) => {
      asked.push(after);
      const size = pages[asked.length - 1] ?? 0;
      return { messages: junk(size), next: after + size };
    };
    await manager.processToDevice();
    await Promise.resolve();
    expect(asked).toHaveLength(calls);
    const read = pages.slice(0, calls).reduce((a, b) => a + b, 0);
    expect(await store.get("to-device-cursor")).toBe(read);
    // Reading changes nothing on the service; the cursor is acknowledged once, by its own call.
    expect(transport.acked).toEqual(read > 0 ? [read] : []);
    if (read > 0) expect(manager.droppedMessages.at(-1)).toBe("unknown sender device");
  });

  it("keeps each call within the service's size limit", () => {
    const message = (kb: number) => ({ device_id: "d", type: "m.olm" as const, content: { sender_key: "k", type: 1, body: "x".repeat(kb * 1024) } });
    expect(sendSlices(Array.from({ length: 300 }, () => message(30))).map((s) => s.length)).toEqual([135, 135, 30]);
    expect(sendSlices([message(5000)]).map((s) => s.length)).toEqual([1]);
    expect(sendSlices([])).toEqual([]);
  });

  it("sends to 2500 devices in slices of 1000", async () => {
    const { transport, manager } = await offlineEngine();
    const peers = Array.from({ length: 2500 }, (_, i) => {
      const account = Account.create();
      account.generateOneTimeKeys(1);
      const keys = account.identityKeys();
      const claim = signedKeyText(account, Object.values(account.oneTimeKeys())[0]!);
      account.free();
      const device: DeviceRecord = { id: `peer-${i}`, user_id: "u2", name: "", platform: "web", curve25519: keys.curve25519, ed25519: keys.ed25519, created_at: "" };
      return { device, claim };
    });
    const claims: number[] = [];
    transport.claimKeys = async (ids) => (claims.push(ids.length), Object.fromEntries(ids.map((id) => [id, { key: peers[Number(id.slice(5))]!.claim }])));
    const reached = await manager.olmSend(peers.map(({ device }) => ({ device, body: { type: "test_ping" } })));
    expect(reached.size).toBe(2500);
    expect(transport.sent.map((s) => s.length)).toEqual([1000, 1000, 500]);
    expect(claims).toEqual([1000, 1000, 500]);
  }, 60_000);
});
