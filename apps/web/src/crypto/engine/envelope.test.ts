// The message envelope against the reference service: its format, every decryption outcome with
// the text a person sees, and content from a key of an unapproved device.
import { describe, expect, it } from "vitest";
import { approveDevices, engineDevice, groupChat, sendContent, serviceForFile } from "./testing/devices";
import { NOT_VERIFIED_TEXT, previewText, timelineText } from "./texts";
import { InboundGroupSession } from "../module";
import type { DecryptOutcome, InboundRecord, MessageRecord } from "./types";

const file = serviceForFile();

const send = sendContent;

/** Flips one character in the middle of a Base64 text. */
function flip(text: string): string {
  const i = Math.floor(text.length / 2);
  return text.slice(0, i) + (text[i] === "A" ? "B" : "A") + text.slice(i + 1);
}

describe("the envelope", () => {
  it("carries the sending device and session in clear, in order, and the chat inside", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const chat = await groupChat(ann.who, []);
    const envelope = await ann.manager.encrypt(chat, { type: "text", body: "hello" });
    expect(Object.keys(envelope)).toEqual(["alg", "session_id", "sender_key", "device_id", "ciphertext"]);
    expect(envelope).toMatchObject({ alg: "m.megolm.v1.aes-sha2", sender_key: ann.manager.curve25519, device_id: ann.manager.deviceId });
    const own = InboundGroupSession.unpickle((await ann.store.get<InboundRecord>(`in:${chat.id}:${envelope.session_id}`))!.pickle, ann.pickleKey);
    expect(own.decrypt(envelope.ciphertext).messageIndex).toBe(0);
    own.free();
    const stored = await ann.store.get<{ count: number }>(`out:${chat.id}`);
    expect(stored!.count).toBe(1);
    // The sender reads its own message with the inbound copy of its session.
    const message = { id: "m1", chat_id: chat.id, sender_id: ann.who.userId, sender_device_id: ann.manager.deviceId, envelope };
    expect(await ann.manager.decrypt(message)).toEqual({ ok: true, content: { type: "text", body: "hello" }, unverified: false });
  });

  it("carries every kind of content unchanged", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const chat = await groupChat(ann.who, [bob.who]);
    const contents = [
      { type: "text", body: "Grüße 👋 <b>not markup</b>", format: "markup", mentions: [bob.who.userId] },
      { type: "media", kind: "photo", file: { key: "k", file_key: "A".repeat(44), iv: "B".repeat(16), sha256: "C".repeat(44) }, caption: "" },
      { type: "poll", question: "Lunch?", options: ["Soup", "Salad"], multiple: false },
      { type: "location", lat: 59.33, lng: 18.06, title: "Here" },
      { type: "call", call_id: "c-1", media: "video", event: "started", key: "D".repeat(44) },
      { type: "reaction", emoji: "👍" },
      { type: "text", body: "x".repeat(20_000) },
    ];
    const records = [];
    for (const content of contents) records.push(await send(ann, chat, content));
    await bob.manager.processToDevice();
    for (const [i, record] of records.entries()) {
      expect(await bob.manager.decrypt(record)).toEqual({ ok: true, content: contents[i], unverified: false });
    }
  });
});

describe("decryption outcomes", () => {
  async function setting() {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    const chat = await groupChat(ann.who, [bob.who]);
    const other = await groupChat(ann.who, [bob.who], "Other");
    const message = await send(ann, chat, { type: "text", body: "the real one" });
    const elsewhere = await send(ann, other, { type: "text", body: "for the other chat" });
    await bob.manager.processToDevice();
    return { ann, bob, chat, other, message, elsewhere };
  }

  it("shows what each tampered or unusable record turns into, and its texts", async () => {
    const { ann, bob, other, message, elsewhere } = await setting();
    const env = message.envelope!;
    // A sender that shared one session with two chats: its message of one chat delivered as a
    // message of the other decrypts, but names the wrong chat inside.
    await bob.store.set(`in:${other.id}:${env.session_id}`, await bob.store.get(`in:${message.chat_id}:${env.session_id}`));
    const cases: [string, MessageRecord, string][] = [
      ["a changed ciphertext", { ...message, id: "t1", envelope: { ...env, ciphertext: flip(env.ciphertext) } }, "invalid"],
      ["another sender key in clear", { ...message, id: "t2", envelope: { ...env, sender_key: bob.manager.curve25519 } }, "invalid"],
      ["another sending device on the record", { ...message, id: "t3", sender_device_id: bob.manager.deviceId }, "invalid"],
      ["another sender on the record", { ...message, id: "t4", sender_id: bob.who.userId }, "invalid"],
      ["no sender on the record", { ...message, id: "t5", sender_id: null }, "invalid"],
      ["a message of another chat", { ...message, chat_id: other.id }, "invalid"],
      ["the same ciphertext under a second id", { ...message, id: "t7" }, "replay"],
      ["a deleted message", { ...message, id: "t8", deleted: true, envelope: null }, "deleted"],
      ["an unknown session", { ...message, id: "t9", envelope: { ...env, session_id: "A".repeat(43) } }, "missing_key"],
    ];
    expect(await bob.manager.decrypt(message)).toMatchObject({ ok: true });
    for (const [name, record, reason] of cases) {
      expect([name, await bob.manager.decrypt(record)]).toEqual([name, { ok: false, reason }]);
    }
    // The first message still decrypts after its replay was refused, and without a device id on
    // the record the device comparison is skipped.
    expect(await bob.manager.decrypt(message)).toMatchObject({ ok: true });
    expect(await bob.manager.decrypt({ ...message, sender_device_id: null })).toMatchObject({ ok: true, content: { body: "the real one" } });
    expect(await bob.manager.decrypt({ ...elsewhere, chat_id: other.id })).toMatchObject({ ok: true });
    expect(ann.manager.deviceId).not.toBe(bob.manager.deviceId);

    const text = (reason: string) => timelineText({ ok: false, reason } as DecryptOutcome);
    expect(text("invalid")).toBe("This message could not be verified, so it is hidden.");
    expect(text("replay")).toBe("This message could not be verified, so it is hidden.");
    expect(text("deleted")).toBe("This message was deleted.");
    expect(text("missing_key")).toBe("Waiting for this message. It appears when the sender's device or another of your devices is online.");
    expect(text("lost")).toBe("This message can't be recovered. The device that sent it signed out before its key was backed up.");
    expect(text("malformed")).toBe("This message could not be shown.");
    expect(previewText({ ok: false, reason: "replay" }, false)).toBe("Waiting for this message");
    expect(previewText({ ok: false, reason: "missing_key" }, true)).toBeNull();
    expect(previewText({ ok: false, reason: "lost" }, true)).toBe("Message can't be recovered");
  });

  it("answers malformed for content the content check refuses", async () => {
    const ann = await engineDevice(await file.svc.signUp("Ann"));
    const bob = await engineDevice(await file.svc.signUp("Bob"), "Bob", {
      validateContent: (c) => ((c as { type?: unknown }).type === "text" ? (c as Record<string, unknown>) : null),
    });
    const chat = await groupChat(ann.who, [bob.who]);
    const good = await send(ann, chat, { type: "text", body: "fine" });
    const bad = await send(ann, chat, { type: "hologram" });
    const notObject = await send(ann, chat, "just a string");
    await bob.manager.processToDevice();
    expect(await bob.manager.decrypt(good)).toMatchObject({ ok: true });
    expect(await bob.manager.decrypt(bad)).toEqual({ ok: false, reason: "malformed" });
    expect(await bob.manager.decrypt(notObject)).toEqual({ ok: false, reason: "malformed" });
  });

  it("answers lost once backup has given up on a wanted key", async () => {
    const { bob, message } = await setting();
    const unknown = { ...message, id: "x1", envelope: { ...message.envelope!, session_id: "B".repeat(43) } };
    expect(await bob.manager.decrypt(unknown)).toEqual({ ok: false, reason: "missing_key" });
    await bob.manager.markLost(["B".repeat(43)]);
    expect(await bob.manager.decrypt(unknown)).toEqual({ ok: false, reason: "lost" });
  });

  it("shows content from an unapproved device's key with its note", async () => {
    const annUser = await file.svc.signUp("Ann");
    const ann = await engineDevice(annUser);
    const bob = await engineDevice(await file.svc.signUp("Bob"));
    // Ann gets a signing key that approves another device only, so her key reaches Bob from a
    // device her signing key does not vouch for.
    const other = await engineDevice(await file.svc.signIn(annUser.email));
    const devices = await annUser.api.request<{ id: string }[]>("GET", `/api/users/${annUser.userId}/devices`);
    await approveDevices(annUser, devices.filter((d) => d.id === other.manager.deviceId) as never);
    const chat = await groupChat(ann.who, [bob.who]);
    const message = await send(ann, chat, { type: "text", body: "from an unapproved device" });
    await bob.manager.processToDevice();
    const outcome = await bob.manager.decrypt(message);
    expect(outcome).toEqual({ ok: true, content: { type: "text", body: "from an unapproved device" }, unverified: true });
    expect(timelineText(outcome)).toBeNull();
    expect(NOT_VERIFIED_TEXT).toBe("Not verified");
  });
});
