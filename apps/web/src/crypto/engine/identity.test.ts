// Device identity against the reference service: registration with signed keys, adopting a known
// device, the one-time key top-up, and starting offline with a stored device.
import { describe, expect, it } from "vitest";
import { verifySignature } from "../module";
import { CryptoManager } from "./manager";
import { MemoryStore } from "./store";
import { apiTransport, type CryptoTransport } from "./transport";
import { DeviceNotReachedError, NOT_REACHED_TEXT } from "./identity";
import { engineDevice, randomKey, RawDevice, serviceForFile } from "./testing/devices";
import type { DeviceRecord, MyDeviceAnswer, RegisterDeviceBody } from "./types";

const file = serviceForFile();

const myDevice = (d: { who: { api: { request: <T>(m: string, p: string) => Promise<T> } } }) => d.who.api.request<MyDeviceAnswer>("GET", "/api/devices/me");

describe("registration and key publication", () => {
  it("registers a new device with 50 signed one-time keys and a signed fallback key", async () => {
    const ann = await file.svc.signUp("Ann");
    const sent: RegisterDeviceBody[] = [];
    const transport = apiTransport(ann.api);
    const spy: CryptoTransport = { ...transport, registerDevice: (body) => (sent.push(body), transport.registerDevice(body)) };
    const store = new MemoryStore();
    const manager = new CryptoManager({ userId: ann.userId, store, transport: spy, pickleKey: async () => randomKey() });
    await manager.start("Ann's desktop", "desktop");

    expect(sent).toHaveLength(1);
    const body = sent[0]!;
    expect(Object.keys(body.one_time_keys)).toHaveLength(50);
    for (const text of [...Object.values(body.one_time_keys), body.fallback_key!]) {
      const parsed = JSON.parse(text) as { key: string; signature: string };
      expect(Object.keys(parsed)).toEqual(["key", "signature"]);
      expect(verifySignature(manager.ed25519, parsed.key, parsed.signature)).toBe(true);
    }
    const answer = await ann.api.request<MyDeviceAnswer>("GET", "/api/devices/me");
    expect(answer.device).toMatchObject({ id: manager.deviceId, name: "Ann's desktop", platform: "desktop", curve25519: manager.curve25519 });
    expect(answer.one_time_key_count).toBe(50);
    expect(await store.get("device-id")).toBe(manager.deviceId);
    expect(typeof (await store.get("account"))).toBe("string");
    expect(manager.deviceUnconfirmed).toBe(false);
  });

  it("tops up when claims leave fewer than 25 keys, and not at 25", async () => {
    const ann = await file.svc.signUp("Topup");
    const device = await engineDevice(ann);
    const bob = await file.svc.signUp("Claimer");
    const claim = (n: number) => Promise.all(Array.from({ length: n }, () => bob.api.request("POST", "/api/keys/claim", { device_ids: [device.manager.deviceId] })));

    await claim(25);
    await device.manager.processToDevice();
    await device.manager.topUpKeys();
    expect((await myDevice(device)).one_time_key_count).toBe(25);

    await claim(1);
    await device.manager.processToDevice();
    await device.manager.topUpKeys();
    expect((await myDevice(device)).one_time_key_count).toBe(74);
  });

  it("adopts the service's device when its identity key matches, and registers anew when it does not", async () => {
    const ann = await file.svc.signUp("Adopt");
    const first = await engineDevice(ann);
    const firstId = first.manager.deviceId;

    // The same store started again by a sign-in with no stored device id adopts the device.
    await first.store.delete("device-id");
    const again = new CryptoManager({ userId: ann.userId, store: first.store, transport: first.transport, pickleKey: async () => first.pickleKey });
    await again.start("Test device", "desktop");
    expect(again.deviceId).toBe(firstId);
    expect(again.curve25519).toBe(first.manager.curve25519);

    // The service now knows another identity for this sign-in: the account registers itself again.
    const raw = await RawDevice.register(ann);
    const third = new CryptoManager({ userId: ann.userId, store: first.store, transport: first.transport, pickleKey: async () => first.pickleKey });
    await first.store.delete("device-id");
    await third.start("Test device", "desktop");
    expect(third.deviceId).not.toBe(raw.id);
    expect(third.curve25519).toBe(first.manager.curve25519);
    const listed = await ann.api.request<DeviceRecord[]>("GET", `/api/users/${ann.userId}/devices`);
    expect(listed.map((d) => d.id)).toEqual([third.deviceId]);
  });
});

describe("starting with a stored device", () => {
  it("starts offline, refuses to encrypt until the service answers, then confirms", async () => {
    const ann = await file.svc.signUp("Offline");
    const device = await engineDevice(ann);
    let online = false;
    const calls: string[] = [];
    const flaky: CryptoTransport = {
      ...device.transport,
      myDevice: () => {
        calls.push("myDevice");
        return online ? device.transport.myDevice() : Promise.reject(new TypeError("Failed to fetch"));
      },
    };
    const restarted = new CryptoManager({ userId: ann.userId, store: device.store, transport: flaky, pickleKey: async () => device.pickleKey });
    await restarted.start("Test device", "desktop");
    expect(calls).toEqual([]);
    expect(restarted.deviceUnconfirmed).toBe(true);
    expect(restarted.deviceId).toBe(device.manager.deviceId);

    const refused = await restarted.ready().catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(DeviceNotReachedError);
    expect(refused).toBeInstanceOf(TypeError);
    expect((refused as Error).message).toBe(NOT_REACHED_TEXT);
    const chat = { id: "c1", members: [{ user: { id: ann.userId } }] };
    await expect(restarted.encrypt(chat, { type: "text", body: "hi" })).rejects.toThrow(NOT_REACHED_TEXT);
    expect(await restarted.processToDevice()).toEqual([]);

    online = true;
    const [a, b] = await Promise.all([restarted.confirmDevice(), restarted.confirmDevice()]);
    expect([a, b]).toEqual([true, true]);
    expect(calls.filter((c) => c === "myDevice")).toHaveLength(4);
    expect(restarted.deviceUnconfirmed).toBe(false);
    await expect(restarted.ready()).resolves.toBeUndefined();
  });

  it("raises a refusal of the service instead of treating it as offline", async () => {
    const ann = await file.svc.signUp("Refused");
    const device = await engineDevice(ann);
    const refusing: CryptoTransport = {
      ...device.transport,
      myDevice: () => Promise.reject(Object.assign(new Error("Sign in again."), { status: 401 })),
    };
    const restarted = new CryptoManager({ userId: ann.userId, store: device.store, transport: refusing, pickleKey: async () => device.pickleKey });
    await restarted.start();
    await expect(restarted.confirmDevice()).rejects.toThrow("Sign in again.");
    expect(restarted.deviceUnconfirmed).toBe(true);
  });

  it("keeps an account that no longer opens and starts over as a new device", async () => {
    const ann = await file.svc.signUp("Lostkey");
    const device = await engineDevice(ann);
    const oldPickle = await device.store.get<string>("account");
    const restarted = new CryptoManager({ userId: ann.userId, store: device.store, transport: device.transport, pickleKey: async () => randomKey() });
    await restarted.start();
    expect(restarted.curve25519).not.toBe(device.manager.curve25519);
    expect(restarted.deviceUnconfirmed).toBe(false);
    const kept = await device.store.keys("account-unreadable:");
    expect(kept).toHaveLength(1);
    expect(await device.store.get(kept[0]!)).toBe(oldPickle);
  });
});
