// A driver with no service behind it, for tests that need none: it registers the device and
// records what would be sent. Tests replace single methods to answer what they need.
import type { EngineHooks } from "../context";
import { CryptoManager } from "../manager";
import { MemoryStore } from "../store";
import type { CryptoTransport } from "../transport";
import type { DeviceRecord, OutgoingToDevice, SigningState } from "../types";

export interface FakeTransport extends CryptoTransport {
  sent: OutgoingToDevice[][];
  /** Cursors acknowledged, in order. */
  acked: number[];
  registered: DeviceRecord | null;
  devices: Map<string, DeviceRecord[]>;
  signingStates: Map<string, SigningState>;
}

export function fakeTransport(userId: string): FakeTransport {
  const t: FakeTransport = {
    sent: [],
    acked: [],
    registered: null,
    devices: new Map(),
    signingStates: new Map(),
    async myDevice() {
      return { device: t.registered, one_time_key_count: t.registered ? 50 : 0 };
    },
    async registerDevice(body) {
      t.registered = {
        id: "device-" + body.curve25519.slice(0, 8),
        user_id: userId,
        name: body.name,
        platform: body.platform,
        curve25519: body.curve25519,
        ed25519: body.ed25519,
        created_at: new Date().toISOString(),
      };
      t.devices.set(userId, [...(t.devices.get(userId) ?? []), t.registered]);
      return t.registered;
    },
    async uploadKeys() {
      return {};
    },
    async userDevices(user) {
      return t.devices.get(user) ?? [];
    },
    async signing(user) {
      return t.signingStates.get(user) ?? { key: null, signatures: {}, pending: [] };
    },
    async removeDevice() {},
    async claimKeys() {
      return {};
    },
    async sendToDevice(messages) {
      t.sent.push(messages);
      return {};
    },
    async toDevice(after) {
      return { messages: [], next: after };
    },
    async ackToDevice(upto) {
      t.acked.push(upto);
      return undefined;
    },
    async user(id) {
      return { id };
    },
    async chat(id) {
      return { id, members: [] };
    },
  };
  return t;
}

/** A started engine over the fake driver, with a clock and timers the test moves by hand. */
export async function offlineEngine(userId = "u1", hooks: EngineHooks = {}) {
  const transport = fakeTransport(userId);
  const store = new MemoryStore();
  const clock = { now: 1_000_000_000_000 };
  const timers: { fn: () => void; ms: number }[] = [];
  const pickleKey = crypto.getRandomValues(new Uint8Array(32));
  const manager = new CryptoManager({
    userId,
    store,
    transport,
    pickleKey: async () => pickleKey,
    now: () => clock.now,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => undefined,
    hooks,
  });
  await manager.start();
  return { transport, store, manager, clock, timers, pickleKey };
}
