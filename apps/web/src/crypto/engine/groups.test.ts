// Group sessions against the reference service: who receives a chat's key and from which index,
// late keys through requests and forwarding, the rules for answering requests and accepting
// forwarded keys, and history for a new own device.
import { describe, expect, it } from "vitest";
import { GroupSession, InboundGroupSession } from "../module";
import { approveDevices, engineDevice, type EngineDevice, fullChat, groupChat, RawDevice, sendContent, serviceForFile, type TestChat } from "./testing/devices";
import type { SignedIn } from "./testing/service";
import { WaitingMessages } from "./retry";
import type { DeviceRecord, InboundRecord, MessageRecord, TrustNotice } from "./types";

const file = serviceForFile();

type Chat = TestChat;

/** Encrypts a text for the chat, posts it and answers the stored message record. */
const send = (from: EngineDevice, chat: Chat, body: string) => sendContent(from, chat, { type: "text", body });

async function bodyAt(device: EngineDevice, message: MessageRecord): Promise<string> {
  const outcome = await device.manager.decrypt(message);
  return outcome.ok ? String(outcome.content.body) : outcome.reason;
}

const record = (d: EngineDevice, message: MessageRecord) => d.store.get<InboundRecord>(`in:${message.chat_id}:${message.envelope!.session_id}`);

function firstIndex(r: InboundRecord, d: EngineDevice): number {
  const s = InboundGroupSession.unpickle(r.pickle, d.pickleKey);
  try {
    return s.firstKnownIndex();
  } finally {
    s.free();
  }
}

async function devicesOf(who: SignedIn): Promise<DeviceRecord[]> {
  return who.api.request("GET", `/api/users/${who.userId}/devices`);
}

describe("sharing a chat's key", () => {
  it("reaches every trusted device of every member and no untrusted one", async () => {
    const notices: TrustNotice[] = [];
    const ann = await engineDevice(await file.svc.signUp("Ann"), "Ann", { hooks: { onTrustNotice: (n) => notices.push(n) } });
    const bobUser = await file.svc.signUp("Bob");
    const bob1 = await engineDevice(bobUser);
    const bob2 = await engineDevice(await file.svc.signIn(bobUser.email));
    const bob3 = await engineDevice(await file.svc.signIn(bobUser.email), "Bob's old laptop");
    const carl = await engineDevice(await file.svc.signUp("Carl"));
    const signing = await approveDevices(bobUser, (await devicesOf(bobUser)).filter((d) => d.id !== bob3.manager.deviceId));
    const chat = await groupChat(ann.who, [bobUser, carl.who]);

    const first = await send(ann, chat, "one");
    for (const d of [bob1, bob2, bob3, carl]) await d.manager.processToDevice();
    expect(await bodyAt(bob1, first)).toBe("one");
    expect(await bodyAt(bob2, first)).toBe("one");
    expect(await bodyAt(carl, first)).toBe("one");
    expect(await bodyAt(bob3, first)).toBe("missing_key");
    expect(notices).toEqual([
      expect.objectContaining({ kind: "unapproved_device", userId: bobUser.userId, deviceId: bob3.manager.deviceId, deviceName: "Bob's old laptop" }),
    ]);

    // An untrusted device's request for the key is not answered.
    await bob3.manager.requestKeys({ force: true });
    await ann.manager.processToDevice();
    expect(await bob3.manager.processToDevice()).toEqual([]);

    // A second message raises no second notice; once approved, the next message reaches the
    // device from its index on, and the notice is settled.
    await send(ann, chat, "two");
    expect(notices).toHaveLength(1);
    await approveDevices(bobUser, await devicesOf(bobUser), signing);
    ann.manager.forgetDevices(bobUser.userId);
    const third = await send(ann, chat, "three");
    expect(third.envelope!.session_id).toBe(first.envelope!.session_id);
    expect(await bob3.manager.processToDevice()).toEqual([chat.id]);
    expect(await bodyAt(bob3, third)).toBe("three");
    expect(firstIndex((await record(bob3, third))!, bob3)).toBe(2);
    expect(await ann.manager.trustNotices()).toEqual([]);
  });

  it("gives a new member's device the current session from its index on, never below it", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const chat = await groupChat(ann.who, [bob.who]);
    const early = await send(ann, chat, "before Carl");
    await send(ann, chat, "also before Carl");
    // Carl's clock is moved on by hand past the five seconds between request passes.
    let skew = 0;
    const carl = await engineDevice(await file.svc.signUp("Carl"), "Carl", { now: () => Date.now() + skew });
    await ann.who.api.request("POST", `/api/chats/${chat.id}/members`, { user_ids: [carl.who.userId] });
    const withCarl = await fullChat(ann.who, chat.id);
    const late = await send(ann, withCarl, "with Carl");
    expect(late.envelope!.session_id).toBe(early.envelope!.session_id);

    expect(await carl.manager.processToDevice()).toEqual([chat.id]);
    expect(await bodyAt(carl, late)).toBe("with Carl");
    expect(await bodyAt(carl, early)).toBe("missing_key");

    // Carl asks for the session again; Ann answers at the index Carl first received, not below.
    await carl.store.delete(`in:${chat.id}:${late.envelope!.session_id}`);
    await carl.manager.requestKeys({ force: true });
    await ann.manager.processToDevice();
    expect(await carl.manager.processToDevice()).toEqual([chat.id]);
    const forwarded = (await record(carl, late))!;
    expect(forwarded).toMatchObject({ forwarded: true, senderUserId: ann.who.userId, senderDeviceId: ann.manager.deviceId });
    expect(forwarded.unverified).toBeUndefined();
    expect(firstIndex(forwarded, carl)).toBe(2);

    // Once Carl has left, Ann answers nothing at all.
    await carl.who.api.request("DELETE", `/api/chats/${chat.id}/members/${carl.who.userId}`);
    await carl.store.delete(`in:${chat.id}:${late.envelope!.session_id}`);
    skew += 5_000;
    await carl.manager.requestKeys({ force: true });
    await ann.manager.processToDevice();
    expect(await carl.manager.processToDevice()).toEqual([]);
    expect(await record(carl, late)).toBeUndefined();
  });

  it.each([
    ["a new one after 100 messages", async (d: EngineDevice, chatId: string) => d.store.set(`out:${chatId}`, { ...(await d.store.get<object>(`out:${chatId}`))!, count: 100 }), true],
    ["the same one at 99 messages", async (d: EngineDevice, chatId: string) => d.store.set(`out:${chatId}`, { ...(await d.store.get<object>(`out:${chatId}`))!, count: 99 }), false],
    ["a new one after seven days", async (d: EngineDevice, chatId: string) => d.store.set(`out:${chatId}`, { ...(await d.store.get<object>(`out:${chatId}`))!, createdAt: Date.now() - 7 * 86_400_000 - 1000 }), true],
    ["a new one after a rotation", async (d: EngineDevice, chatId: string) => d.manager.rotate(chatId), true],
    ["a new one when made on another device", async (d: EngineDevice, chatId: string) => d.store.set(`out:${chatId}`, { ...(await d.store.get<object>(`out:${chatId}`))!, deviceId: "elsewhere" }), true],
  ])("starts a new session or not: %s", async (_name, change, rotates) => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const chat = await groupChat(ann.who, []);
    const before = await send(ann, chat, "a");
    await change(ann, chat.id);
    const after = await send(ann, chat, "b");
    expect(after.envelope!.session_id !== before.envelope!.session_id).toBe(rotates);
    expect(await bodyAt(ann, before)).toBe("a");
    expect(await bodyAt(ann, after)).toBe("b");
  });

  it("starts a new session when a member left", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const chat = await groupChat(ann.who, [bob.who]);
    const before = await send(ann, chat, "a");
    await ann.who.api.request("DELETE", `/api/chats/${chat.id}/members/${bob.who.userId}`);
    const after = await send(ann, await fullChat(ann.who, chat.id), "b");
    expect(after.envelope!.session_id).not.toBe(before.envelope!.session_id);
    await bob.manager.processToDevice();
    expect(await record(bob, after)).toBeUndefined();
  });

  it.each([
    ["is removed", async (bobUser: SignedIn, _bob1: EngineDevice, bob2: EngineDevice) => {
      await bobUser.api.request("DELETE", `/api/devices/${bob2.manager.deviceId}`);
    }],
    ["loses its owner's trust", async (bobUser: SignedIn, bob1: EngineDevice) => {
      await approveDevices(bobUser, (await devicesOf(bobUser)).filter((d) => d.id === bob1.manager.deviceId));
    }],
  ])("starts a new session once a device that has the key %s", async (_name, change) => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bobUser = await file.svc.signUp("Bob");
    const bob1 = await engineDevice(bobUser);
    const bob2 = await engineDevice(await file.svc.signIn(bobUser.email));
    const chat = await groupChat(ann.who, [bobUser]);
    const before = await send(ann, chat, "a");
    const same = await send(ann, chat, "b");
    expect(same.envelope!.session_id).toBe(before.envelope!.session_id);
    await change(bobUser, bob1, bob2);
    ann.manager.forgetDevices(bobUser.userId);
    const after = await send(ann, chat, "c");
    expect(after.envelope!.session_id).not.toBe(before.envelope!.session_id);
    await bob1.manager.processToDevice();
    expect(await bodyAt(bob1, after)).toBe("c");
  }, 30_000);
});

describe("late keys", () => {
  it("decrypts a message stored before its key arrived once the key comes", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const chat = await groupChat(ann.who, [bob.who]);
    const message = await send(ann, chat, "early bird");
    const waiting = new WaitingMessages();
    const outcome = await bob.manager.decrypt(message);
    expect(outcome).toEqual({ ok: false, reason: "missing_key" });
    waiting.note(message, outcome);
    expect(await bob.store.get("wanted")).toBeUndefined();

    const arrived = await bob.manager.processToDevice();
    expect(arrived).toEqual([chat.id]);
    const retried = await waiting.retry(arrived, (m) => bob.manager.decrypt(m));
    expect(retried.get(message.id)).toEqual({ ok: true, content: { type: "text", body: "early bird" }, unverified: false });
    expect(waiting.waiting(chat.id)).toEqual([]);
    expect(await bob.store.get("wanted")).toEqual([]);
    // The wait scheduled a key request within half a second.
    expect(bob.timers.map((t) => t.ms)).toEqual([500]);
  });

  it("fetches a missing older part of a session from an own device", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bobUser = await file.svc.signUp("Bob");
    const bob1 = await engineDevice(bobUser);
    const chat = await groupChat(ann.who, [bobUser]);
    const old = await send(ann, chat, "old news");
    await bob1.manager.processToDevice();

    const bob2 = await engineDevice(await file.svc.signIn(bobUser.email));
    ann.manager.forgetDevices(bobUser.userId);
    const fresh = await send(ann, chat, "fresh news");
    await bob2.manager.processToDevice();
    expect(await bodyAt(bob2, fresh)).toBe("fresh news");
    expect(await bodyAt(bob2, old)).toBe("missing_key");
    // A message under that session's id that its key did not sign is refused, even at an index
    // this device does not hold yet: it does not wait for a key as if it were genuine.
    const forger = GroupSession.create();
    const forged = { ...old, id: "forged", envelope: { ...old.envelope!, ciphertext: forger.encrypt(JSON.stringify({ chat_id: chat.id, content: { type: "text", body: "fake" } })) } };
    forger.free();
    expect(await bodyAt(bob2, forged)).toBe("invalid");

    expect(await bob2.manager.requestKeys()).toBe(1);
    await bob1.manager.processToDevice();
    expect(await bob2.manager.processToDevice()).toEqual([chat.id]);
    expect(await bodyAt(bob2, old)).toBe("old news");
    const r = (await record(bob2, old))!;
    expect(firstIndex(r, bob2)).toBe(0);
    expect(r).toMatchObject({ forwarded: true, senderUserId: ann.who.userId, senderDeviceId: ann.manager.deviceId });
    expect(r.unverified).toBeUndefined();
    expect(await bob2.store.get("wanted")).toEqual([]);
  });

  it("gives a new own device the history of past chats", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bobUser = await file.svc.signUp("Bob");
    const bob1 = await engineDevice(bobUser);
    const chat = await groupChat(ann.who, [bobUser]);
    const past = await send(ann, chat, "history");
    await bob1.manager.processToDevice();
    expect(await bob1.manager.shareWithNewOwnDevices()).toBe(0);

    const bob2 = await engineDevice(await file.svc.signIn(bobUser.email));
    expect(await bob1.manager.shareWithNewOwnDevices()).toBe(1);
    expect(await bob1.manager.shareWithNewOwnDevices()).toBe(0);
    expect(await bob2.manager.processToDevice()).toEqual([chat.id]);
    expect(await bodyAt(bob2, past)).toBe("history");
    expect(await bob2.store.get("history-received")).toBe(true);
  });
});

describe("room keys", () => {
  it("stores a room key once, never replaces it, and takes a trusted owner's word for it later", async () => {
    const annUser = await file.svc.signUp("Ann");
    const ann = await RawDevice.register(annUser);
    const signing = await approveDevices(annUser, []);
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const mallory = await RawDevice.register(await file.svc.signUp("Mallory"));
    const target = { id: bob.manager.deviceId, curve25519: bob.manager.curve25519, ed25519: bob.manager.ed25519 };
    const group = GroupSession.create();
    const impostor = GroupSession.create();
    const roomKey = (sessionKey: string, from: RawDevice) => ({ type: "m.room_key", chat_id: "chat-1", session_id: group.sessionId(), session_key: sessionKey, ...from.binding(target) });
    const stored = () => bob.store.get<InboundRecord>(`in:chat-1:${group.sessionId()}`);

    const session = await ann.openSession(target);
    await ann.post(target.id, [ann.encrypt(session, roomKey(group.sessionKey(), ann))]);
    expect(await bob.manager.processToDevice()).toEqual(["chat-1"]);
    const first = (await stored())!;
    expect(first).toMatchObject({ senderKey: ann.curve25519, senderUserId: annUser.userId, senderDeviceId: ann.id, unverified: true });

    // A key of another session under this session's id is refused.
    await ann.post(target.id, [ann.encrypt(session, roomKey(impostor.sessionKey(), ann))]);
    expect(await bob.manager.processToDevice()).toEqual([]);
    expect(bob.manager.droppedMessages.at(-1)).toBe("session id mismatch");

    // Another member relaying the same key changes nothing.
    const relay = await mallory.openSession(target);
    await mallory.post(target.id, [mallory.encrypt(relay, roomKey(group.sessionKey(), mallory))]);
    await bob.manager.processToDevice();
    expect(await stored()).toEqual(first);

    // Once Ann approves the device, the same key from it vouches for the stored copy, which keeps
    // reaching back to where it started.
    group.encrypt("moves the ratchet on");
    const devices = await annUser.api.request<DeviceRecord[]>("GET", `/api/users/${annUser.userId}/devices`);
    await approveDevices(annUser, devices, signing);
    bob.manager.forgetDevices(annUser.userId);
    await ann.post(target.id, [ann.encrypt(session, roomKey(group.sessionKey(), ann))]);
    await bob.manager.processToDevice();
    const vouched = (await stored())!;
    expect(vouched.unverified).toBeUndefined();
    expect(vouched.pickle).toBe(first.pickle);
    for (const o of [group, impostor, session, relay]) o.free();
  });
});

describe("forwarded keys", () => {
  /** A chat of Ann and Bob with one message, and the key of its session exported at index 0. */
  async function setting() {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bobUser = await file.svc.signUp("Bob");
    const malloryUser = await file.svc.signUp("Mallory");
    const chat = await groupChat(ann.who, [bobUser, malloryUser]);
    const message = await send(ann, chat, "secret");
    // Bob's device comes after the message, so only a forwarded key can bring him its session.
    const bob = await engineDevice(bobUser);
    const own = (await record(ann, message))!;
    const s = InboundGroupSession.unpickle(own.pickle, ann.pickleKey);
    const exported = s.exportAt(0)!;
    s.free();
    const key = {
      chat_id: chat.id,
      session_id: message.envelope!.session_id,
      sender_key: ann.manager.curve25519,
      session_key: exported,
      sender_user: ann.who.userId,
      sender_device: ann.manager.deviceId,
    };
    return { ann, bob, bobUser, malloryUser, chat, message, key };
  }

  async function forward(from: RawDevice, to: EngineDevice, keys: object[]) {
    const target = { id: to.manager.deviceId, curve25519: to.manager.curve25519, ed25519: to.manager.ed25519 };
    const session = await from.openSession(target);
    await from.post(target.id, [from.encrypt(session, { type: "forwarded_key", keys, ...from.binding(target) })]);
    session.free();
    return to.manager.processToDevice();
  }

  it("ignores another user's forward of a session that is not their own", async () => {
    const { bob, malloryUser, chat, message, key } = await setting();
    const mallory = await RawDevice.register(malloryUser);
    expect(await forward(mallory, bob, [key])).toEqual([]);
    expect(await forward(mallory, bob, [{ ...key, sender_device: mallory.id, sender_key: mallory.curve25519 }])).toEqual([chat.id]);
    // Stored under Mallory's device, the key cannot pass for Ann's messages.
    expect(await bodyAt(bob, message)).toBe("invalid");
  });

  it.each([
    ["names Ann's listed device and key", (k: Record<string, string>) => k, false],
    ["names a device Ann does not have", (k: Record<string, string>) => ({ ...k, sender_device: "00000000-0000-4000-8000-00000000abcd" }), true],
    ["names Ann's device with another key", (k: Record<string, string>) => ({ ...k, sender_key: "A".repeat(43) }), true],
  ])("checks the sender that an own device's forward %s", async (_name, change, unverified) => {
    const { bob, bobUser, chat, message, key } = await setting();
    const other = await RawDevice.register(await file.svc.signIn(bobUser.email));
    const changed = change(key);
    expect(await forward(other, bob, [changed])).toEqual([chat.id]);
    const stored = (await bob.store.get<InboundRecord>(`in:${chat.id}:${key.session_id}`))!;
    expect(stored.unverified === true).toBe(unverified);
    expect(stored.senderUserId).toBe(key.sender_user);
    if (!unverified) expect(await bob.manager.decrypt(message)).toEqual({ ok: true, content: { type: "text", body: "secret" }, unverified: false });
  });
});
