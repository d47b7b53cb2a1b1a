import { createHash } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";

import {
  Account,
  CryptoError,
  GroupSession,
  InboundGroupSession,
  SAFETY_NUMBER_LABEL,
  Session,
  initCrypto,
  safetyNumber,
  verifySignature,
  type CryptoErrorCode,
  type OlmMessage,
} from "./module";

const key = (fill: number, length = 32) => new Uint8Array(length).fill(fill);

/** Alice opens a session to Bob, who answers her first (pre-key) message. */
function pair() {
  const alice = Account.create();
  const bob = Account.create();
  bob.generateOneTimeKeys(1);
  const otk = Object.values(bob.oneTimeKeys())[0]!;
  bob.markKeysAsPublished();
  const a = alice.createOutboundSession(bob.identityKeys().curve25519, otk);
  const first = a.encrypt("hello");
  const { session: b, plaintext } = bob.createInboundSession(alice.identityKeys().curve25519, first);
  expect(plaintext).toBe("hello");
  return { alice, bob, a, b, first };
}

describe("before initCrypto", () => {
  it("refuses every entry point with the not-initialised error", () => {
    const calls: [string, () => unknown][] = [
      ["Account.create", () => Account.create()],
      ["Account.unpickle", () => Account.unpickle("x", key(1))],
      ["Session.unpickle", () => Session.unpickle("x", key(1))],
      ["GroupSession.create", () => GroupSession.create()],
      ["InboundGroupSession.new", () => InboundGroupSession.new("x")],
      ["InboundGroupSession.import", () => InboundGroupSession.import("x")],
      ["verifySignature", () => verifySignature("a", "b", "c")],
    ];
    for (const [name, call] of calls) {
      expect(call, name).toThrow(/not initialised: initCrypto must be awaited first/);
    }
  });
});

describe("the module", () => {
  beforeAll(async () => {
    await Promise.all([initCrypto(), initCrypto()]);
  });

  it("gives an account its identity, signatures and keys", () => {
    const account = Account.create();
    const { curve25519, ed25519 } = account.identityKeys();
    expect(curve25519).toMatch(/^[A-Za-z0-9+/]{43}$/);
    expect(ed25519).toMatch(/^[A-Za-z0-9+/]{43}$/);
    const signature = account.sign("Grüße 👋");
    expect(signature).toHaveLength(86);
    expect(verifySignature(ed25519, "Grüße 👋", signature)).toBe(true);
    expect(verifySignature(ed25519, "Grüße", signature)).toBe(false);

    expect(account.maxOneTimeKeys()).toBeGreaterThanOrEqual(1000);
    account.generateOneTimeKeys(3);
    expect(Object.keys(account.oneTimeKeys())).toHaveLength(3);
    account.generateFallbackKey();
    expect(Object.keys(account.fallbackKey())).toHaveLength(1);
    account.markKeysAsPublished();
    expect(account.oneTimeKeys()).toEqual({});
    expect(account.fallbackKey()).toEqual({});
    expect(account.forgetFallbackKey()).toBe(false);
    account.generateFallbackKey();
    expect(account.forgetFallbackKey()).toBe(true);
    expect(() => account.generateOneTimeKeys(-1)).toThrow(RangeError);
    account.free();
  });

  it("runs an Olm conversation with pre-key then normal messages", () => {
    const { a, b } = pair();
    expect(a.sessionId()).toBe(b.sessionId());
    expect(a.hasReceivedMessage()).toBe(false);
    const reply = b.encrypt("reply ✓");
    expect(reply.type).toBe(1);
    expect(a.decrypt(reply)).toBe("reply ✓");
    expect(a.hasReceivedMessage()).toBe(true);
    const next = a.encrypt("next");
    expect(next).toEqual({ type: 1, body: expect.any(String) });
    expect(b.decrypt(next)).toBe("next");
    expect(() => b.decrypt(next)).toThrow(/^could not decrypt/);
  });

  it("validates Olm message types at the interface", () => {
    const { alice, bob, a, b, first } = pair();
    const normal = b.encrypt("normal");
    const ik = alice.identityKeys().curve25519;
    expect(() => bob.createInboundSession(ik, normal)).toThrow("expected a pre-key message (type 0)");
    expect(() => b.matchesPreKey(ik, normal)).toThrow("expected a pre-key message (type 0)");
    expect(() => a.decrypt({ type: 2, body: normal.body } as unknown as OlmMessage)).toThrow(
      "message type must be 0 or 1",
    );
    expect(() => a.decrypt({ type: "1", body: normal.body } as unknown as OlmMessage)).toThrow(
      "message type must be 0 or 1",
    );
    // A bare body and a type-0 record are both accepted.
    expect(b.matchesPreKey(ik, first)).toBe(true);
    expect(b.matchesPreKey(ik, first.body)).toBe(true);
    expect(b.matchesPreKey(bob.identityKeys().curve25519, first.body)).toBe(false);
    expect(() => b.matchesPreKey("not a key", first)).toThrow(/^invalid curve25519 key/);
    expect(() => b.matchesPreKey(ik, "AAAA")).toThrow(/^invalid pre-key message/);
    expect(() => bob.createInboundSession(ik, "%%%")).toThrow(/^invalid pre-key message/);
    expect(() => alice.createOutboundSession("short", "short")).toThrow(/^invalid curve25519 key/);
  });

  it("lets the caller recognise a replayed fallback pre-key message", () => {
    const alice = Account.create();
    const bob = Account.create();
    bob.generateFallbackKey();
    const fallback = Object.values(bob.fallbackKey())[0]!;
    const a = alice.createOutboundSession(bob.identityKeys().curve25519, fallback);
    const message = a.encrypt('{"type":"key_request"}');
    const ik = alice.identityKeys().curve25519;
    const stored = bob.createInboundSession(ik, message).session;
    // The replay belongs to the stored session, which refuses to decrypt it again: the caller
    // must not open another session from it.
    expect(stored.matchesPreKey(ik, message)).toBe(true);
    expect(() => stored.decrypt(message)).toThrow(/^could not decrypt/);
  });

  it("checks pickle keys and opens pickles only with their own key", () => {
    const { a } = pair();
    const group = GroupSession.create();
    const inbound = InboundGroupSession.new(group.sessionKey());
    const account = Account.create();
    const cases = [
      { name: "account", obj: account, open: Account.unpickle, phrase: "could not unpickle account" },
      { name: "session", obj: a, open: Session.unpickle, phrase: "could not unpickle session" },
      { name: "group", obj: group, open: GroupSession.unpickle, phrase: "could not unpickle group session" },
      {
        name: "inbound",
        obj: inbound,
        open: InboundGroupSession.unpickle,
        phrase: "could not unpickle inbound group session",
      },
    ] as const;
    for (const c of cases) {
      const pickled = c.obj.pickle(key(7));
      const reopened = c.open(pickled, key(7));
      reopened.free();
      expect(() => c.open(pickled, key(8)), c.name).toThrow(new RegExp(`^${c.phrase}: `));
      for (const bad of [key(7, 31), key(7, 33), "x".repeat(32) as unknown as Uint8Array]) {
        expect(() => c.obj.pickle(bad), c.name).toThrow("pickle key must be 32 bytes");
        expect(() => c.open(pickled, bad), c.name).toThrow("pickle key must be 32 bytes");
      }
    }
  });

  it("releases objects idempotently and refuses use afterwards", () => {
    const { a } = pair();
    const group = GroupSession.create();
    const inbound = InboundGroupSession.new(group.sessionKey());
    const account = Account.create();
    const cases: [string, { free(): void }, () => unknown][] = [
      ["Account", account, () => account.identityKeys()],
      ["Session", a, () => a.sessionId()],
      ["GroupSession", group, () => group.encrypt("x")],
      ["InboundGroupSession", inbound, () => inbound.firstKnownIndex()],
    ];
    for (const [name, obj, use] of cases) {
      obj.free();
      obj.free();
      expect(use).toThrow(`${name} has been freed`);
    }
  });

  it("runs Megolm with indexes, exports and signature checks", () => {
    const out = GroupSession.create();
    expect(out.messageIndex()).toBe(0);
    const early = out.encrypt("early");
    out.encrypt("skipped");
    expect(out.messageIndex()).toBe(2);
    const inbound = InboundGroupSession.new(out.sessionKey());
    expect(inbound.firstKnownIndex()).toBe(2);
    expect(inbound.sessionId()).toBe(out.sessionId());
    expect(() => inbound.decrypt(early)).toThrow("could not decrypt: unknown message index");
    const later = out.encrypt("later 🚀");
    expect(inbound.decrypt(later)).toEqual({ plaintext: "later 🚀", messageIndex: 2 });

    expect(inbound.exportAt(1)).toBeUndefined();
    const exported = inbound.exportAt(2)!;
    const imported = InboundGroupSession.import(exported);
    expect(imported.firstKnownIndex()).toBe(2);
    expect(imported.decrypt(later).plaintext).toBe("later 🚀");
    expect(() => imported.exportAt(-1)).toThrow(RangeError);

    const forged = GroupSession.create().encrypt("forged");
    expect(() => inbound.decrypt(forged)).toThrow("could not decrypt: bad signature");
    expect(() => inbound.decrypt("")).toThrow(/^invalid group message/);
    expect(() => InboundGroupSession.new("AAAA")).toThrow(/^invalid session key/);
    expect(() => InboundGroupSession.import(out.sessionKey())).toThrow(/^invalid exported session key/);
  });

  it("carries large plaintexts across memory growth", () => {
    const out = GroupSession.create();
    const inbound = InboundGroupSession.new(out.sessionKey());
    const big = "ÿ".repeat(700 * 1024); // 1.4 MB of UTF-8, past the initial memory
    const message = out.encrypt(big);
    expect(inbound.decrypt(message).plaintext).toBe(big);
    const { a, b } = pair();
    expect(b.decrypt(a.encrypt(big))).toBe(big);
  });

  it("never raises from verifySignature", () => {
    const account = Account.create();
    const { ed25519 } = account.identityKeys();
    const signature = account.sign("text");
    const bad: [unknown, unknown, unknown][] = [
      ["", "text", signature],
      [ed25519, "text", ""],
      [ed25519, "text", signature.slice(1)],
      [ed25519.slice(1), "text", signature],
      ["%".repeat(43), "text", signature],
      [ed25519, "text", "%".repeat(86)],
      [null, "text", signature],
      [ed25519, undefined, signature],
      [ed25519, "text", 42],
    ];
    for (const [k, m, s] of bad) {
      expect(verifySignature(k as string, m as string, s as string)).toBe(false);
    }
    expect(verifySignature(ed25519, "text", signature)).toBe(true);
  });
});

describe("safetyNumber", () => {
  const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64").replace(/=+$/, "");
  const keyA = b64(new Uint8Array(32).map((_, i) => i));
  const keyB = b64(new Uint8Array(32).map((_, i) => 255 - i));

  it("is twelve groups of five digits, the same in either order", async () => {
    const n = await safetyNumber(keyA, keyB);
    expect(n).toMatch(/^\d{5}( \d{5}){11}$/);
    expect(n).toHaveLength(71);
    expect(await safetyNumber(keyB, keyA)).toBe(n);
    expect(await safetyNumber(keyA, keyA)).not.toBe(n);
  });

  it("matches an independent computation of its definition", async () => {
    const sorted = [Buffer.from(keyA, "base64"), Buffer.from(keyB, "base64")].sort(Buffer.compare);
    const digest = createHash("sha512")
      .update(Buffer.concat([Buffer.from(SAFETY_NUMBER_LABEL), Buffer.from([0]), ...sorted]))
      .digest();
    const groups = Array.from({ length: 12 }, (_, g) =>
      String(Number(digest.readUIntBE(5 * g, 5) % 100000)).padStart(5, "0"),
    );
    expect(await safetyNumber(keyB, keyA)).toBe(groups.join(" "));
    expect(SAFETY_NUMBER_LABEL).toMatch(/^[\x20-\x7e]+\.v\d+$/);
  });

  it("rejects keys that are not 32-byte Base64", async () => {
    const short = b64(new Uint8Array(31));
    await expect(safetyNumber(short, keyB)).rejects.toThrow("safety number key must be a 32 byte Ed25519 key");
    await expect(safetyNumber(keyA, b64(new Uint8Array(33)))).rejects.toThrow(
      "safety number key must be a 32 byte Ed25519 key",
    );
    await expect(safetyNumber("not*base64", keyB)).rejects.toThrow("safety number key is not valid base64");
    await expect(safetyNumber(keyA, "A")).rejects.toThrow("safety number key is not valid base64");
    // Padded standard Base64 of a 32-byte key is accepted too.
    expect(await safetyNumber(keyA + "=", keyB)).toBe(await safetyNumber(keyA, keyB));
  });
});

describe("errors", () => {
  beforeAll(() => initCrypto());

  /** The error a call raises; the test fails when it raises nothing. */
  function errorOf(call: () => unknown): CryptoError {
    try {
      call();
    } catch (error) {
      if (error instanceof CryptoError) return error;
      throw error;
    }
    throw new Error("expected the call to fail");
  }

  /** A Base64 text with one byte changed: the last, or the one at `at`. */
  function flipByte(text: string, at = -1): string {
    const raw = Buffer.from(text, "base64");
    raw[at < 0 ? raw.length + at : at]! ^= 1;
    return raw.toString("base64").replace(/=+$/, "");
  }

  it("carry the kind of failure as their code", () => {
    const out = GroupSession.create();
    const early = out.encrypt("early");
    out.encrypt("skipped");
    const late = InboundGroupSession.new(out.sessionKey());
    const current = out.encrypt("current");
    const { alice, bob, a, b, first } = pair();
    const ik = alice.identityKeys().curve25519;
    const read = a.encrypt("read once");
    b.decrypt(read);
    const unread = a.encrypt("unread");
    const pickled = Account.create().pickle(key(7));
    const freed = GroupSession.create();
    freed.free();

    const cases: [string, () => unknown, CryptoErrorCode][] = [
      ["a group message from before the first known index", () => late.decrypt(early), "unknown_message_index"],
      ["a group message of another session", () => late.decrypt(GroupSession.create().encrypt("x")), "bad_signature"],
      ["a group message with a changed byte", () => late.decrypt(flipByte(current, 5)), "bad_signature"],
      ["a group message cut short", () => late.decrypt(current.slice(0, 40)), "bad_message"],
      ["a group message that is not Base64", () => late.decrypt("$$$"), "bad_base64"],
      ["a session key with a changed byte", () => InboundGroupSession.new(flipByte(out.sessionKey(), 100)), "bad_signature"],
      ["a session key given as an exported key", () => InboundGroupSession.import(out.sessionKey()), "bad_key"],
      ["an Olm message read twice", () => b.decrypt(read), "unknown_message_index"],
      ["an Olm message with a changed MAC", () => b.decrypt({ type: unread.type, body: flipByte(unread.body) }), "bad_mac"],
      ["a pre-key message whose one-time key was used", () => bob.createInboundSession(ik, first), "unknown_one_time_key"],
      ["a pre-key message from another identity", () => bob.createInboundSession(bob.identityKeys().curve25519, first), "bad_message"],
      ["a Curve25519 key of three bytes", () => alice.createOutboundSession("AAAA", ik), "bad_key"],
      ["a pickle under another pickle key", () => Account.unpickle(pickled, key(8)), "bad_pickle"],
      ["a pickle of another class", () => Session.unpickle(pickled, key(7)), "bad_pickle"],
      ["a pickle that is not Base64", () => Account.unpickle("%%%", key(7)), "bad_base64"],
      ["a pickle key of 31 bytes", () => Account.unpickle(pickled, key(7, 31)), "bad_argument"],
      ["a normal message where a pre-key message belongs", () => b.matchesPreKey(ik, b.encrypt("x")), "bad_argument"],
      ["an Olm message type of 2", () => a.decrypt({ type: 2, body: "AAAA" } as unknown as OlmMessage), "bad_argument"],
      ["an object used after release", () => freed.encrypt("x"), "bad_state"],
    ];
    for (const [name, call, code] of cases) expect([name, errorOf(call).code]).toEqual([name, code]);
    // The right message still decrypts after every refusal above.
    expect(b.decrypt(unread)).toBe("unread");
    expect(late.decrypt(current).plaintext).toBe("current");
  });

  it("tell where a message before the first known index stands", () => {
    const out = GroupSession.create();
    const early = [out.encrypt("zero"), out.encrypt("one")];
    out.encrypt("two");
    const late = InboundGroupSession.new(out.sessionKey());
    for (const [index, message] of early.entries()) {
      const error = errorOf(() => late.decrypt(message));
      expect(error).toMatchObject({ code: "unknown_message_index", messageIndex: index, firstKnownIndex: 3 });
      expect(error.message).toBe("could not decrypt: unknown message index");
    }
    const forged = errorOf(() => late.decrypt(GroupSession.create().encrypt("x")));
    expect(forged.firstKnownIndex).toBeUndefined();
    expect(forged.messageIndex).toBeUndefined();
  });
});
