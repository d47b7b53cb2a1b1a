// Rules of the engine that need no service: the lock's urgent lane, the device-list cache, trust
// evaluation with its notices, the wanted list and the pace of key requests.
import { beforeAll, describe, expect, it } from "vitest";
import { Account, GroupSession, InboundGroupSession, initCrypto } from "../module";
import { KeyLock, Lane } from "./lock";
import { FRESH_MS, STALE_LIMIT_MS, UserCache } from "./userCache";
import { deviceStatement } from "./trust";
import { offlineEngine } from "./testing/fakeTransport";
import { MemoryStore, type KeyStore } from "./store";
import { MemoryKv } from "../../store/kv";
import { noticesForChat, trustNoticeText } from "./texts";
import type { DeviceRecord, InboundRecord, NotificationKey, TrustNotice, WantedEntry } from "./types";

beforeAll(() => initCrypto());

/**
 * Waits until work started by a timer has finished: the offline engine's driver and store answer
 * at once, so everything it does settles before the next turn of the event loop.
 */
const quiet = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("the lock", () => {
  it("runs one job at a time, urgent jobs before normal ones, and goes on after a failure", async () => {
    const lock = new KeyLock();
    const order: string[] = [];
    let release!: () => void;
    const first = lock.run(() => new Promise<void>((r) => (release = r)).then(() => order.push("first")));
    const jobs = [
      lock.run(async () => order.push("normal 1"), Lane.Normal),
      lock.run(async () => {
        order.push("urgent 1");
        throw new Error("boom");
      }, Lane.Urgent),
      lock.run(async () => order.push("normal 2"), Lane.Normal),
      lock.run(async () => order.push("urgent 2"), Lane.Urgent),
    ];
    expect(lock.waiting).toEqual({ urgent: 2, normal: 2 });
    release();
    await first;
    const settled = await Promise.allSettled(jobs);
    expect(order).toEqual(["first", "urgent 1", "urgent 2", "normal 1", "normal 2"]);
    expect(settled[1]).toMatchObject({ status: "rejected", reason: new Error("boom") });
    expect(lock.held).toBe(false);
  });
});

describe("the device-list cache", () => {
  function cache() {
    const clock = { now: 0 };
    const loads: { user: string; resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
    const c = new UserCache<string>(
      (user) => new Promise<string>((resolve, reject) => loads.push({ user, resolve, reject })),
      () => clock.now,
    );
    return { c, clock, loads };
  }

  it("shares one load between concurrent readers of an uncached user", async () => {
    const { c, loads } = cache();
    const a = c.get("u");
    const b = c.get("u");
    expect(loads).toHaveLength(1);
    loads[0]!.resolve("v1");
    expect(await Promise.all([a, b])).toEqual(["v1", "v1"]);
  });

  it("answers fresh entries at once, stale ones at once while reloading, and old ones after loading", async () => {
    const { c, clock, loads } = cache();
    const p = c.get("u");
    loads[0]!.resolve("v1");
    await p;
    clock.now = FRESH_MS - 1;
    expect(await c.get("u")).toBe("v1");
    expect(loads).toHaveLength(1);

    clock.now = FRESH_MS + 1;
    expect(await c.get("u")).toBe("v1");
    expect(await c.get("u")).toBe("v1");
    expect(loads).toHaveLength(2);
    loads[1]!.resolve("v2");
    await Promise.resolve();
    expect(await c.get("u")).toBe("v2");

    clock.now += STALE_LIMIT_MS + 1;
    const waiting = c.get("u");
    expect(loads).toHaveLength(3);
    loads[2]!.resolve("v3");
    expect(await waiting).toBe("v3");
  });

  it("keeps the entry when a load fails, and lets only the latest load replace it", async () => {
    const { c, clock, loads } = cache();
    const p = c.get("u");
    loads[0]!.resolve("v1");
    await p;
    clock.now = STALE_LIMIT_MS + 1;
    const failing = c.get("u");
    loads[1]!.reject(new Error("offline"));
    await expect(failing).rejects.toThrow("offline");
    expect(c.peek("u")).toBe("v1");

    const older = c.get("u", true);
    const newer = c.get("u", true);
    loads[3]!.resolve("newer");
    await newer;
    loads[2]!.resolve("older");
    await older;
    expect(c.peek("u")).toBe("newer");
  });

  it("reloads in the background after revalidation, and forgets on request", async () => {
    const { c, loads } = cache();
    const p = c.get("u");
    loads[0]!.resolve("v1");
    await p;
    c.revalidate();
    expect(await c.get("u")).toBe("v1");
    expect(loads).toHaveLength(2);
    c.forget("u");
    expect(c.peek("u")).toBeUndefined();
  });
});

describe("trust", () => {
  const device = (id: string, user = "bob"): DeviceRecord => ({
    id,
    user_id: user,
    name: `Device ${id}`,
    platform: "web",
    curve25519: "C".repeat(42) + id.slice(-1),
    ed25519: "E".repeat(42) + id.slice(-1),
    created_at: "2026-01-01T00:00:00Z",
  });

  async function setting() {
    const notices: TrustNotice[] = [];
    const changes: TrustNotice[][] = [];
    const ownKeyChanges: string[] = [];
    const engine = await offlineEngine("ann", {
      onTrustNotice: (n) => notices.push(n),
      onTrustNoticesChanged: (list) => changes.push(list),
      ownSigningKeyChanged: async (key) => void ownKeyChanges.push(key),
    });
    return { ...engine, notices, changes, ownKeyChanges };
  }

  function signingKey() {
    const account = Account.create();
    return { account, key: account.identityKeys().ed25519, sign: (d: DeviceRecord) => account.sign(deviceStatement(d)) };
  }

  it("trusts every device of a user who never had a signing key, and only signed ones of a user who has", async () => {
    const { manager, transport } = await setting();
    const [d1, d2, d3] = [device("d1"), device("d2"), device("d3")];
    transport.devices.set("bob", [d1, d2, d3]);
    expect(await manager.trustOf("bob")).toEqual({ key: null, trusted: { d1: true, d2: true, d3: true } });

    const ssk = signingKey();
    transport.signingStates.set("bob", { key: ssk.key, signatures: { d1: ssk.sign(d1), d2: ssk.sign(d3) }, pending: [] });
    expect(await manager.trustOf("bob", true)).toEqual({ key: ssk.key, trusted: { d1: true, d2: false, d3: false } });
  });

  it("trusts nothing once a pinned signing key is gone, with one notice", async () => {
    const { manager, transport, notices } = await setting();
    transport.devices.set("bob", [device("d1")]);
    const ssk = signingKey();
    transport.signingStates.set("bob", { key: ssk.key, signatures: { d1: ssk.sign(device("d1")) }, pending: [] });
    expect((await manager.trustOf("bob")).trusted).toEqual({ d1: true });
    transport.signingStates.set("bob", { key: null, signatures: {}, pending: [] });
    expect(await manager.trustOf("bob", true)).toEqual({ key: null, trusted: { d1: false } });
    await manager.trustOf("bob", true);
    expect(notices.map((n) => n.id)).toEqual(["key_changed:bob:removed"]);
  });

  it("raises one notice per new signing key, clears the verified mark and tells about an own key change", async () => {
    const { manager, transport, store, notices, ownKeyChanges } = await setting();
    transport.devices.set("bob", [device("d1")]);
    const first = signingKey();
    const second = signingKey();
    transport.signingStates.set("bob", { key: first.key, signatures: {}, pending: [] });
    await manager.trustOf("bob");
    expect(notices).toEqual([]);
    await store.set("verified:bob", first.key);
    transport.signingStates.set("bob", { key: second.key, signatures: {}, pending: [] });
    await manager.trustOf("bob", true);
    await manager.trustOf("bob", true);
    expect(notices.map((n) => n.id)).toEqual([`key_changed:bob:${second.key}`]);
    expect(await store.get("verified:bob")).toBeUndefined();
    expect(trustNoticeText(notices[0]!, "Bob")).toBe(
      "Bob's safety number changed. This happens when they start over on a new device. Compare safety numbers to be sure it is them.",
    );
    expect(ownKeyChanges).toEqual([]);

    transport.signingStates.set("ann", { key: first.key, signatures: {}, pending: [] });
    await manager.trustOf("ann");
    transport.signingStates.set("ann", { key: second.key, signatures: {}, pending: [] });
    await manager.trustOf("ann", true);
    expect(ownKeyChanges).toEqual([second.key]);
  });

  it("settles unapproved-device notices when the device is approved or gone, and never raises a dismissed one again", async () => {
    const { manager, transport, notices, changes } = await setting();
    const [d1, d2, d3] = [device("d1"), device("d2"), device("d3")];
    const ssk = signingKey();
    transport.devices.set("bob", [d1, d2, d3]);
    transport.signingStates.set("bob", { key: ssk.key, signatures: { d1: ssk.sign(d1) }, pending: [] });
    const chat = { id: "c1", members: [{ user: { id: "ann" } }, { user: { id: "bob" } }] };
    await manager.prepare(chat);
    expect(notices.map((n) => n.id)).toEqual(["unapproved_device:bob:d2", "unapproved_device:bob:d3"]);
    expect(trustNoticeText(notices[0]!, "")).toBe("Someone has a device they have not approved (Device d2). Your messages are not sent to it.");
    expect(noticesForChat(await manager.trustNotices(), ["ann", "bob"], "ann")).toHaveLength(2);

    await manager.dismissTrustNotice("unapproved_device:bob:d3");
    transport.devices.set("bob", [d1, d2]);
    transport.signingStates.set("bob", { key: ssk.key, signatures: { d1: ssk.sign(d1), d2: ssk.sign(d2) }, pending: [] });
    await manager.recheckTrustNotices("bob");
    expect(await manager.trustNotices()).toEqual([]);
    expect(changes.at(-1)).toEqual([]);

    transport.devices.set("bob", [d1, d2, d3]);
    manager.forgetDevices("bob");
    await manager.rotate("c1");
    await manager.prepare(chat);
    expect(notices).toHaveLength(2);
  });
});

describe("wanted keys and requests", () => {
  const message = (i: number) => ({
    id: `m${i}`,
    chat_id: "c1",
    sender_id: "bob",
    sender_device_id: "bob-device",
    envelope: { alg: "m.megolm.v1.aes-sha2", session_id: `session-${i}`, sender_key: "K".repeat(43), device_id: "bob-device", ciphertext: "AwgA" },
  });

  it("keeps at most 500 wanted sessions, once each, without resetting when they were asked", async () => {
    const { manager, store, timers } = await offlineEngine("ann");
    for (let i = 0; i < 501; i++) expect(await manager.decrypt(message(i))).toEqual({ ok: false, reason: "missing_key" });
    const stored = (await store.get<WantedEntry[]>("wanted"))!;
    expect(stored).toHaveLength(500);
    expect(stored[0]!.session_id).toBe("session-1");
    expect(timers.every((t) => t.ms === 500)).toBe(true);

    expect(await manager.requestKeys()).toBe(200);
    const asked = (await store.get<WantedEntry[]>("wanted"))!.find((e) => e.session_id === "session-1")!.asked;
    expect(asked).toBeGreaterThan(0);
    await manager.decrypt(message(1));
    await manager.decrypt(message(1));
    await manager.requestKeys({ force: true });
    const after = (await store.get<WantedEntry[]>("wanted"))!;
    expect(after).toHaveLength(500);
    expect(after.filter((e) => e.session_id === "session-1")).toHaveLength(1);
  });

  it("makes one request pass per five seconds and schedules the next for when they are over", async () => {
    const { manager, clock, timers, store } = await offlineEngine("ann");
    const askedTimes = async () => (await store.get<WantedEntry[]>("wanted"))!.map((e) => e.asked);
    for (let i = 0; i < 3; i++) await manager.decrypt(message(i));
    // The wait scheduled one pass half a second on.
    expect(timers.map((t) => t.ms)).toEqual([500]);
    timers[0]!.fn();
    await quiet();
    expect(await askedTimes()).toEqual([clock.now, clock.now, clock.now]);

    clock.now += 2000;
    expect(await manager.requestKeys({ force: true })).toBe(0);
    expect(timers.map((t) => t.ms)).toEqual([500, 3000]);
    // The scheduled pass keeps the force of the call it stands for: everything is asked again.
    clock.now += 3000;
    timers[1]!.fn();
    await quiet();
    expect(await askedTimes()).toEqual([clock.now, clock.now, clock.now]);
    // Without force, nothing asked less than ten minutes ago is asked again.
    clock.now += 5000;
    expect(await manager.requestKeys()).toBe(0);
    clock.now += 10 * 60 * 1000;
    expect(await manager.requestKeys()).toBe(3);
  });

  it("sends each target device its requests, at most 100 to a message", async () => {
    const { manager, transport } = await offlineEngine("ann");
    const own = Account.create();
    const keys = own.identityKeys();
    own.generateOneTimeKeys(1);
    const claim = JSON.stringify({ key: Object.values(own.oneTimeKeys())[0], signature: own.sign(Object.values(own.oneTimeKeys())[0]!) });
    const ownDevice: DeviceRecord = { id: "ann-2", user_id: "ann", name: "", platform: "web", curve25519: keys.curve25519, ed25519: keys.ed25519, created_at: "" };
    transport.devices.set("ann", [...(transport.devices.get("ann") ?? []), ownDevice]);
    transport.claimKeys = async () => ({ "ann-2": { key: claim } });
    for (let i = 0; i < 150; i++) await manager.decrypt(message(i));
    expect(await manager.requestKeys()).toBe(150);
    expect(transport.sent).toHaveLength(1);
    const sent = transport.sent[0]!;
    expect(sent.map((m) => m.device_id)).toEqual(["ann-2", "ann-2"]);
    // The payloads are sealed for the device; opening them shows the split.
    const opened: number[] = [];
    const inbound = own.createInboundSession(manager.curve25519, sent[0]!.content.body);
    opened.push((JSON.parse(inbound.plaintext) as { requests: unknown[] }).requests.length);
    opened.push((JSON.parse(inbound.session.decrypt({ type: 0, body: sent[1]!.content.body })) as { requests: unknown[] }).requests.length);
    expect(opened).toEqual([100, 50]);
    inbound.session.free();
    own.free();
  });
});

describe("the store interface", () => {
  it("is the one the web client's stores offer", async () => {
    const stores: KeyStore[] = [new MemoryStore(), new MemoryKv()];
    for (const s of stores) {
      await s.set("in:c:s", { a: 1 });
      await s.set("in:d:s", { a: 2 });
      await s.set("out:c", { a: 3 });
      expect(await s.keys("in:")).toEqual(["in:c:s", "in:d:s"]);
    }
  });
});

describe("group sessions held elsewhere", () => {
  /** A record as a store keeps it: the session from its key, sealed under `pickleKey`. */
  function record(sessionKey: string, pickleKey: Uint8Array, senderKey = "S".repeat(43)): InboundRecord {
    const inbound = InboundGroupSession.new(sessionKey);
    const pickle = inbound.pickle(pickleKey);
    inbound.free();
    return { pickle, at: 1, senderKey, senderUserId: "old", senderDeviceId: "old-device" };
  }

  const firstIndex = (r: InboundRecord, key: Uint8Array) => {
    const s = InboundGroupSession.unpickle(r.pickle, key);
    const i = s.firstKnownIndex();
    s.free();
    return i;
  };

  it("imports an older store's sessions once, keeping local copies that reach as far or further back", async () => {
    const { manager, store, pickleKey } = await offlineEngine("ann");
    const oldKey = crypto.getRandomValues(new Uint8Array(32));
    const old = new MemoryStore();
    const [a, b, c] = [GroupSession.create(), GroupSession.create(), GroupSession.create()];
    const bAt1 = (b.encrypt("x"), b.sessionKey());
    b.encrypt("y");
    b.encrypt("z");
    await old.set(`in:chat-a:${a.sessionId()}`, { ...record(a.sessionKey(), oldKey), unverified: true });
    await old.set(`in:chat-b:${b.sessionId()}`, record(b.sessionKey(), oldKey));
    await old.set(`in:chat-c:${c.sessionId()}`, record(c.sessionKey(), oldKey));
    await old.set("in:chat-d:broken", { ...record(a.sessionKey(), oldKey), pickle: "not a pickle" });
    // This device holds b from index 1 (further back than the old copy's 3), and c from another
    // sending device.
    await store.set(`in:chat-b:${b.sessionId()}`, record(bAt1, pickleKey));
    await store.set(`in:chat-c:${c.sessionId()}`, record(c.sessionKey(), pickleKey, "T".repeat(43)));

    let after = 0;
    expect(await manager.importSessionsFrom(old, oldKey, "old", async () => void after++)).toEqual(["chat-a"]);
    expect(after).toBe(1);
    expect(await store.get<InboundRecord>(`in:chat-a:${a.sessionId()}`)).toMatchObject({ senderUserId: "old", forwarded: true, unverified: true });
    expect(firstIndex((await store.get<InboundRecord>(`in:chat-b:${b.sessionId()}`))!, pickleKey)).toBe(1);
    expect((await store.get<InboundRecord>(`in:chat-c:${c.sessionId()}`))!.senderKey).toBe("T".repeat(43));
    expect(await manager.importSessionsFrom(old, oldKey, "old")).toEqual([]);
    expect(typeof (await store.get("imported:old"))).toBe("number");
    for (const g of [a, b, c]) g.free();
  });

  it("hands out notification keys as sessions arrive and on request", async () => {
    const seen: NotificationKey[] = [];
    const { manager } = await offlineEngine("ann", { onNotificationKey: (k) => seen.push(k) });
    const chat = { id: "c1", members: [{ user: { id: "ann" } }] };
    const envelope = await manager.encrypt(chat, { type: "text", body: "note to self" });
    expect(seen).toEqual([expect.objectContaining({ chat_id: "c1", session_id: envelope.session_id, sender_user_id: "ann", sender_key: manager.curve25519 })]);
    const listed = await manager.notificationKeys();
    expect(listed).toEqual(seen);
    const copy = InboundGroupSession.import(listed[0]!.key);
    expect(copy.decrypt(envelope.ciphertext).plaintext).toBe(JSON.stringify({ chat_id: "c1", content: { type: "text", body: "note to self" } }));
    copy.free();
  });
});
