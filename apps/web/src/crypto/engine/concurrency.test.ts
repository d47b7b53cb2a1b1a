// The engine against the reference service while the service is slow: a decryption never waits
// behind key work that is waiting on the network, and the key work stays correct when sends
// overlap or fail (one claim and one key message per device, nothing recorded as shared that was
// not sent, no claimed one-time key wasted).
import { describe, expect, it } from "vitest";
import { apiTransport, type CryptoTransport } from "./transport";
import { engineDevice, groupChat, postMessage, sendContent, serviceForFile, type EngineDevice, type TestChat } from "./testing/devices";
import type { Envelope, MessageRecord } from "./types";

const file = serviceForFile();

type CallName = keyof CryptoTransport;

/** A driver over the service whose chosen calls wait until released, or fail once; it counts calls. */
function gate(inner: CryptoTransport) {
  const held = new Set<CallName>();
  const waiting: (() => void)[] = [];
  const failing = new Map<CallName, Error>();
  const counts = new Map<CallName, number>();
  const transport = { ...inner };
  for (const name of Object.keys(inner) as CallName[]) {
    const call = inner[name] as (...args: unknown[]) => Promise<unknown>;
    (transport as Record<CallName, unknown>)[name] = async (...args: unknown[]) => {
      counts.set(name, (counts.get(name) ?? 0) + 1);
      if (held.has(name)) await new Promise<void>((resolve) => waiting.push(resolve));
      const error = failing.get(name);
      if (error) {
        failing.delete(name);
        throw error;
      }
      return call(...args);
    };
  }
  return {
    transport,
    hold: (name: CallName) => held.add(name),
    failOnce: (name: CallName, error: Error) => failing.set(name, error),
    /** Resolves once a held call is waiting. */
    async pending(): Promise<void> {
      while (waiting.length === 0) await new Promise((resolve) => setTimeout(resolve, 5));
    },
    release(): void {
      held.clear();
      for (const resume of waiting.splice(0)) resume();
    },
    calls: (name: CallName) => counts.get(name) ?? 0,
  };
}

interface Setting {
  ann: EngineDevice;
  bob: EngineDevice;
  carl: EngineDevice;
  chat: TestChat;
  fromBob: MessageRecord;
  driver: ReturnType<typeof gate>;
}

/**
 * Bob's group with Ann and Carl. Ann's device speaks through the gate and already holds Bob's key;
 * it has a session with Bob's device but none with Carl's, so sharing her key needs a claim.
 */
async function setting(): Promise<Setting> {
  const annUser = await file.svc.signUp("Ann");
  const driver = gate(apiTransport(annUser.api));
  const ann = await engineDevice(annUser, "Ann", { transport: driver.transport });
  const bob = await engineDevice(await file.svc.signUp("Bob"));
  const carl = await engineDevice(await file.svc.signUp("Carl"));
  const chat = await groupChat(bob.who, [ann.who, carl.who]);
  const fromBob = await sendContent(bob, chat, { type: "text", body: "hello from Bob" });
  expect(await ann.manager.processToDevice()).toEqual([chat.id]);
  return { ann, bob, carl, chat, fromBob, driver };
}

const text = (body: string) => ({ type: "text", body });

// Three devices on the reference service take a few seconds to set up on a busy machine.
const slow = { timeout: 30_000 };

/** Posts Ann's envelope and checks that each of the others reads it. */
async function readByOthers(s: Setting, envelope: Envelope, body: string): Promise<void> {
  const record = (await postMessage(s.ann.who, s.chat.id, envelope)) as unknown as MessageRecord;
  for (const reader of [s.bob, s.carl]) {
    await reader.manager.processToDevice();
    expect(await reader.manager.decrypt(record)).toEqual({ ok: true, content: text(body), unverified: false });
  }
}

describe("decryption while key work waits on the service", slow, () => {
  const cases: [string, CallName, (s: Setting) => Promise<unknown>, ((s: Setting, result: unknown) => Promise<void>)?][] = [
    [
      "claims a one-time key to share a chat's key",
      "claimKeys",
      (s) => s.ann.manager.encrypt(s.chat, text("to everyone")),
      (s, envelope) => readByOthers(s, envelope as Envelope, "to everyone"),
    ],
    [
      "sends a chat's key",
      "sendToDevice",
      (s) => s.ann.manager.encrypt(s.chat, text("to everyone")),
      (s, envelope) => readByOthers(s, envelope as Envelope, "to everyone"),
    ],
    ["reads the to-device queue", "toDevice", (s) => s.ann.manager.processToDevice()],
    [
      "asks the sender for a missing key",
      "sendToDevice",
      async (s) => {
        const unknown = { ...s.fromBob, id: "unknown", envelope: { ...s.fromBob.envelope!, session_id: "C".repeat(43) } };
        expect(await s.ann.manager.decrypt(unknown)).toEqual({ ok: false, reason: "missing_key" });
        return s.ann.manager.requestKeys({ force: true });
      },
      async (_s, asked) => expect(asked).toBe(1),
    ],
    [
      "looks up whom another message's sender was merged into",
      "user",
      (s) => s.ann.manager.decrypt({ ...s.fromBob, id: "other", sender_id: s.carl.who.userId }),
      async (_s, outcome) => expect(outcome).toEqual({ ok: false, reason: "invalid" }),
    ],
  ];

  it.each(cases)("goes on while the engine %s", async (_name, call, start, after) => {
    const s = await setting();
    s.driver.hold(call);
    const background = start(s);
    await s.driver.pending();
    expect(await s.ann.manager.decrypt(s.fromBob)).toEqual({ ok: true, content: text("hello from Bob"), unverified: false });
    s.driver.release();
    const result = await background;
    await after?.(s, result);
  });
});

describe("sending while the service is slow or failing", slow, () => {
  it("shares a chat's key once when two messages go out together", async () => {
    const s = await setting();
    const sendsBefore = s.driver.calls("sendToDevice");
    s.driver.hold("claimKeys");
    const first = s.ann.manager.encrypt(s.chat, text("one"));
    const second = s.ann.manager.encrypt(s.chat, text("two"));
    await s.driver.pending();
    s.driver.release();
    const [a, b] = await Promise.all([first, second]);
    // One claim for Carl's device and one send of the key to Bob's and Carl's devices.
    expect(s.driver.calls("claimKeys")).toBe(1);
    expect(s.driver.calls("sendToDevice") - sendsBefore).toBe(1);
    await readByOthers(s, a, "one");
    await readByOthers(s, b, "two");
    expect(s.carl.manager.droppedMessages).toEqual([]);
  });

  it("records a key share only once it was sent, and keeps the claimed session for the retry", async () => {
    const s = await setting();
    s.driver.failOnce("sendToDevice", new TypeError("Failed to fetch"));
    await expect(s.ann.manager.encrypt(s.chat, text("not sent"))).rejects.toThrow("Failed to fetch");
    // The retry shares the key again with both devices, over the session the first claim opened.
    const envelope = await s.ann.manager.encrypt(s.chat, text("sent"));
    expect(s.driver.calls("claimKeys")).toBe(1);
    await readByOthers(s, envelope, "sent");
  });
});
