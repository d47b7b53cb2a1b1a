import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeDevice, listen, signIn, signUp, sleep, startTestService, withDevice, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(() => svc.close());

const olm = (deviceId: string, senderKey: string, body = "b2xt") => ({ device_id: deviceId, type: "m.olm", content: { sender_key: senderKey, type: 0, body } });

describe("device registration", () => {
  it("binds a device to the session, counts its keys and lists it for others", async () => {
    const ann = await signUp(svc, "dev");
    expect((await ann.api("GET", "/api/devices/me")).body).toEqual({ device: null, one_time_key_count: 0 });
    const { id, keys } = await withDevice(ann, 5);
    const mine = await ann.api("GET", "/api/devices/me");
    expect(mine.body).toEqual({
      device: { id, user_id: ann.id, name: "Tovel for Windows", platform: "desktop", curve25519: keys.curve25519, ed25519: keys.ed25519, created_at: expect.any(String), last_seen_at: expect.any(String), online: false },
      one_time_key_count: 5,
    });
    const more = await ann.api("POST", "/api/devices/keys", { one_time_keys: keys.oneTimeKeys(50) });
    expect(more.body.one_time_key_count).toBe(55);
    const bob = await signUp(svc, "looker");
    expect((await bob.api("GET", `/api/users/${ann.id}/devices`)).body.map((d: any) => d.id)).toEqual([id]);
    // Another sign-in of the same account has no device of its own yet.
    const again = await signIn(svc, ann.email);
    expect((await again.api("GET", "/api/devices/me")).body.device).toBeNull();
  });

  it.each([
    ["a key signed by another device", (d: FakeDevice) => ({ ...d.registration(3), one_time_keys: { k1: new FakeDevice().signedKey() } })],
    ["a signature over another key", (d: FakeDevice) => ({ ...d.registration(3), one_time_keys: { k1: JSON.stringify({ key: "A".repeat(43), signature: d.sign("B".repeat(43)) }) } })],
    ["a bad fallback key", (d: FakeDevice) => ({ ...d.registration(3), fallback_key: new FakeDevice().signedKey() })],
    ["members in the wrong order", (d: FakeDevice) => { const k = "C".repeat(43); return { ...d.registration(0), one_time_keys: { k1: JSON.stringify({ signature: d.sign(k), key: k }) } }; }],
    ["an identity key that is not 32 bytes", (d: FakeDevice) => ({ ...d.registration(1), ed25519: "%".repeat(43) })],
  ])("refuses %s and stores no device", async (_name, make) => {
    const ann = await signUp(svc, "badkeys");
    const res = await ann.api("POST", "/api/devices", make(new FakeDevice()));
    expect(res.status).toBe(400);
    expect(res.body.detail).toMatch(/\.$/);
    expect((await ann.api("GET", "/api/devices/me")).body.device).toBeNull();
    expect((await ann.api("GET", `/api/users/${ann.id}/devices`)).body).toEqual([]);
  });

  it("takes an upload whole or not at all", async () => {
    const ann = await signUp(svc, "upload");
    const { keys } = await withDevice(ann, 2);
    const batch = { ...keys.oneTimeKeys(3), bad: new FakeDevice().signedKey() };
    expect((await ann.api("POST", "/api/devices/keys", { one_time_keys: batch })).status).toBe(400);
    expect((await ann.api("GET", "/api/devices/me")).body.one_time_key_count).toBe(2);
    const noDevice = await signIn(svc, ann.email);
    expect((await noDevice.api("POST", "/api/devices/keys", { one_time_keys: keys.oneTimeKeys(1) })).status).toBe(403);
  });

  it("replaces the earlier device of a session that registers again", async () => {
    const ann = await signUp(svc, "rereg");
    const first = await withDevice(ann, 3);
    const second = await withDevice(ann, 4);
    const list = (await ann.api("GET", `/api/users/${ann.id}/devices`)).body;
    expect(list.map((d: any) => d.id)).toEqual([second.id]);
    expect((await ann.api("GET", "/api/devices/me")).body.one_time_key_count).toBe(4);
    expect(first.id).not.toBe(second.id);
  });
});

describe("proof of holding a device's keys", () => {
  it("refuses another account's identity keys, replayed signed keys, and a registration with nothing signed", async () => {
    const ann = await signUp(svc, "victim");
    const device = new FakeDevice();
    const registration = device.registration(2);
    const annDevice = (await ann.api("POST", "/api/devices", registration)).body.id;
    const mallory = await signUp(svc, "copycat");
    // Claims hand out the victim's signed keys: both one-time keys, then the fallback key.
    const claimed = [];
    for (let i = 0; i < 3; i++) claimed.push((await mallory.api("POST", "/api/keys/claim", { device_ids: [annDevice] })).body[annDevice].key);
    const copies: [string, Record<string, unknown>][] = [
      ["the victim's keys with its claimed signed keys", { ...registration, one_time_keys: { a: claimed[0], b: claimed[1] }, fallback_key: claimed[2] }],
      ["the victim's keys with nothing signed", { ...registration, one_time_keys: {}, fallback_key: null }],
      ["the victim's Curve25519 key beside an own Ed25519 key", { ...new FakeDevice().registration(2), curve25519: device.curve25519 }],
    ];
    for (const [name, body] of copies) {
      const res = await mallory.api("POST", "/api/devices", body);
      expect([name, res.status]).toEqual([name, 400]);
    }
    // Even once the victim's device is gone, its keys stay the victim's.
    expect((await ann.api("DELETE", `/api/devices/${annDevice}`)).status).toBe(204);
    expect((await mallory.api("POST", "/api/devices", copies[0][1])).status).toBe(400);
    expect((await mallory.api("GET", `/api/users/${mallory.id}/devices`)).body).toEqual([]);

    // The same installation signing in again registers its identity anew, with fresh keys.
    const again = await signIn(svc, ann.email);
    expect((await again.api("POST", "/api/devices", device.registration(2))).status).toBe(201);
    // A device of one's own still needs to sign something.
    const bare = await signUp(svc, "bare");
    const nothing = await bare.api("POST", "/api/devices", new FakeDevice().registration(0, false));
    expect([nothing.status, nothing.body.error]).toEqual([400, "no_signed_key"]);
  });
});

describe("key claims", () => {
  it("hands out each one-time key once, then the fallback key, and nothing for unknown devices", async () => {
    const ann = await signUp(svc, "claimed");
    const bob = await signUp(svc, "claimer");
    const device = new FakeDevice();
    const registration = device.registration(2);
    const res = await ann.api("POST", "/api/devices", registration);
    const id = res.body.id;
    const unknown = "00000000-0000-4000-8000-000000000000";
    const claims = await Promise.all([1, 2, 3].map(() => bob.api("POST", "/api/keys/claim", { device_ids: [id, unknown] })));
    const got = claims.map((c) => c.body[id].key);
    const published = Object.values(registration.one_time_keys);
    expect(got.filter((k) => published.includes(k)).sort()).toEqual([...published].sort());
    expect(got.filter((k) => k === registration.fallback_key)).toHaveLength(1);
    for (const c of claims) expect(Object.keys(c.body)).toEqual([id]);
    expect((await ann.api("GET", "/api/devices/me")).body.one_time_key_count).toBe(0);
    expect((await bob.api("POST", "/api/keys/claim", { device_ids: [id] })).body[id].key).toBe(registration.fallback_key);
  });
});

describe("claim rate", () => {
  it("hands one account at most fifty of a device's one-time keys an hour, then the fallback key", async () => {
    const ann = await signUp(svc, "stocked");
    const device = new FakeDevice();
    const registration = device.registration(60);
    const id = (await ann.api("POST", "/api/devices", registration)).body.id;
    const drainer = await signUp(svc, "drainer");
    const got: string[] = [];
    for (let i = 0; i < 55; i++) got.push((await drainer.api("POST", "/api/keys/claim", { device_ids: [id] })).body[id].key);
    expect(new Set(got.slice(0, 50)).size).toBe(50);
    expect(got.slice(50)).toEqual(Array(5).fill(registration.fallback_key));
    expect((await ann.api("GET", "/api/devices/me")).body.one_time_key_count).toBe(10);
    // Someone else still gets a one-time key.
    const friend = await signUp(svc, "friend");
    expect(Object.values(registration.one_time_keys)).toContain((await friend.api("POST", "/api/keys/claim", { device_ids: [id] })).body[id].key);
  });
});

describe("to-device messages", () => {
  async function pair(): Promise<[TestUser, { id: string; keys: FakeDevice }, TestUser, { id: string; keys: FakeDevice }]> {
    const ann = await signUp(svc, "sender");
    const bob = await signUp(svc, "receiver");
    return [ann, await withDevice(ann), bob, await withDevice(bob)];
  }

  it("queues for exactly the named device, stamps the sender and signals only that device", async () => {
    const [ann, annDev, bob, bobDev] = await pair();
    const bobOther = await signIn(svc, bob.email);
    await withDevice(bobOther);
    const target = await listen(svc.url, { token: bob.token });
    const sibling = await listen(svc.url, { token: bobOther.token });
    const sender = await listen(svc.url, { token: ann.token });
    const sent = await ann.api("POST", "/api/to-device", { messages: [olm(bobDev.id, annDev.keys.curve25519)] });
    expect(sent.status).toBe(200);
    await target.next("to_device");
    const page = await bob.api("GET", "/api/to-device?after=0");
    expect(page.body.messages).toEqual([{ sender_user_id: ann.id, sender_device_id: annDev.id, content: { sender_key: annDev.keys.curve25519, type: 0, body: "b2xt" } }]);
    expect(typeof page.body.next).toBe("number");
    expect((await bobOther.api("GET", "/api/to-device?after=0")).body.messages).toEqual([]);
    await sleep(100);
    expect(sibling.named("to_device")).toEqual([]);
    expect(sender.named("to_device")).toEqual([]);
    for (const l of [target, sibling, sender]) l.close();
  });

  it("refuses a sender key that is not the sending device's and sends nothing", async () => {
    const [ann, , bob, bobDev] = await pair();
    const res = await ann.api("POST", "/api/to-device", { messages: [olm(bobDev.id, new FakeDevice().curve25519)] });
    expect(res.status).toBe(400);
    expect((await bob.api("GET", "/api/to-device?after=0")).body.messages).toEqual([]);
  });

  it("pages by 200, changes nothing on reading and drops what an acknowledgement names", async () => {
    const [ann, annDev, bob, bobDev] = await pair();
    const batch = Array.from({ length: 450 }, (_, i) => olm(bobDev.id, annDev.keys.curve25519, `m${i}`));
    expect((await ann.api("POST", "/api/to-device", { messages: batch })).body).toEqual({ sent: 450, unknown_devices: [] });
    const seen: string[] = [];
    let cursor = 0;
    const sizes: number[] = [];
    for (;;) {
      const page = await bob.api("GET", `/api/to-device?after=${cursor}`);
      sizes.push(page.body.messages.length);
      seen.push(...page.body.messages.map((m: any) => m.content.body));
      cursor = page.body.next;
      if (page.body.messages.length < 200) break;
    }
    expect(sizes).toEqual([200, 200, 50]);
    expect(seen).toEqual(batch.map((m) => m.content.body));
    // A client that crashed before storing its cursor asks again and gets what was not acknowledged.
    const repeat = await bob.api("GET", `/api/to-device?after=${cursor - 10}`);
    expect(repeat.body.messages).toHaveLength(10);
    // Reading is no acknowledgement: a GET can be started by any page the user opens.
    expect((await bob.api("GET", `/api/to-device?after=${cursor}`)).body).toEqual({ messages: [], next: cursor });
    expect((await bob.api("GET", "/api/to-device?after=0")).body.messages[0].content.body).toBe("m0");
    expect((await bob.api("POST", "/api/to-device/ack", { upto: cursor - 10 })).status).toBe(204);
    expect((await bob.api("GET", "/api/to-device?after=0")).body.messages.map((m: any) => m.content.body)).toEqual(batch.slice(440).map((m) => m.content.body));
    await bob.api("POST", "/api/to-device/ack", { upto: cursor });
    expect((await bob.api("GET", "/api/to-device?after=0")).body.messages).toEqual([]);
  });

  it("keeps at most a thousand of one sender's messages in a device's queue until it reads", async () => {
    const [ann, annDev, bob, bobDev] = await pair();
    const flood = (n: number, tag: string) => Array.from({ length: n }, (_, i) => olm(bobDev.id, annDev.keys.curve25519, `${tag}${i}`));
    expect((await ann.api("POST", "/api/to-device", { messages: flood(1000, "a") })).body).toEqual({ sent: 1000, unknown_devices: [] });
    const more = await ann.api("POST", "/api/to-device", { messages: flood(50, "b") });
    expect(more.body).toEqual({ sent: 0, unknown_devices: [], full_devices: [bobDev.id] });
    // Other senders are not held up by one sender's share.
    const cat = await signUp(svc, "other");
    const catDev = await withDevice(cat);
    expect((await cat.api("POST", "/api/to-device", { messages: [olm(bobDev.id, catDev.keys.curve25519)] })).body.sent).toBe(1);
    // Once Bob reads and acknowledges, Ann may send again.
    let cursor = 0;
    for (let page = 0; page < 6; page++) cursor = (await bob.api("GET", `/api/to-device?after=${cursor}`)).body.next;
    await bob.api("POST", "/api/to-device/ack", { upto: cursor });
    expect((await ann.api("POST", "/api/to-device", { messages: flood(1, "c") })).body.sent).toBe(1);
  });

  it("drops messages for devices that no longer exist and names them", async () => {
    const [ann, annDev, , bobDev] = await pair();
    const gone = "00000000-0000-4000-8000-00000000dead";
    const res = await ann.api("POST", "/api/to-device", { messages: [olm(gone, annDev.keys.curve25519), olm(bobDev.id, annDev.keys.curve25519)] });
    expect(res.body).toEqual({ sent: 1, unknown_devices: [gone] });
  });
});

describe("signing keys", () => {
  it("lets the first key win, refuses a stale replacement and keeps signatures of own devices only", async () => {
    const ann = await signUp(svc, "signer");
    const first = await withDevice(ann);
    const second = await signIn(svc, ann.email);
    const secondDev = await withDevice(second);
    expect((await ann.api("GET", `/api/users/${ann.id}/signing`)).body).toEqual({ key: null, signatures: {}, pending: [] });
    const ssk = new FakeDevice();
    const sig = ssk.sign("statement");
    const put = await ann.api("PUT", "/api/devices/signing-key", { key: ssk.ed25519, replaces: null, signatures: { [first.id]: sig } });
    expect(put.body).toEqual({ key: ssk.ed25519, signatures: { [first.id]: sig }, pending: [] });
    const race = await second.api("PUT", "/api/devices/signing-key", { key: new FakeDevice().ed25519, replaces: null, signatures: {} });
    expect(race.status).toBe(409);

    const watcher = await listen(svc.url, { token: ann.token });
    const approved = await ann.api("POST", `/api/devices/${secondDev.id}/signature`, { signature: sig });
    expect(approved.body.signatures).toEqual({ [first.id]: sig, [secondDev.id]: sig });
    expect(await watcher.next("devices.changed")).toEqual({ user_id: ann.id });
    watcher.close();

    const mallory = await signUp(svc, "mallory");
    await withDevice(mallory);
    expect((await mallory.api("POST", `/api/devices/${first.id}/signature`, { signature: sig })).status).toBe(404);
    const foreign = await mallory.api("PUT", "/api/devices/signing-key", { key: ssk.ed25519, replaces: null, signatures: { [first.id]: sig } });
    expect(foreign.status).toBe(400);
  });

  it("removes an own device, signs it out and tells the people who share a chat", async () => {
    const ann = await signUp(svc, "remover");
    await withDevice(ann);
    const other = await signIn(svc, ann.email);
    const otherDev = await withDevice(other);
    const bob = await signUp(svc, "peer");
    await ann.api("POST", "/api/chats", { kind: "direct", user_id: bob.id });
    const peer = await listen(svc.url, { token: bob.token });
    expect((await bob.api("DELETE", `/api/devices/${otherDev.id}`)).status).toBe(404);
    expect((await ann.api("DELETE", `/api/devices/${otherDev.id}`)).status).toBe(204);
    expect(await peer.next("devices.changed")).toEqual({ user_id: ann.id });
    expect((await other.api("GET", "/api/me")).status).toBe(401);
    expect((await bob.api("GET", `/api/users/${ann.id}/devices`)).body.map((d: any) => d.id)).not.toContain(otherDev.id);
    peer.close();
  });
});
