// The WebAssembly build against libolm's WebAssembly build, in the same process: each side's
// messages, keys and pickles must be read by the other.
import Olm from "@matrix-org/olm";
import { beforeAll, describe, expect, it } from "vitest";

import * as Module from "./module";
import { Account, GroupSession, InboundGroupSession, Session, initCrypto, verifySignature } from "./module";
import { megolmBothWays, olmBothWays } from "./testing/libolmExchange";

const pickleKey = new Uint8Array(32).fill(0x33);

beforeAll(async () => {
  await Promise.all([initCrypto(), Olm.init()]);
});

function firstKey(json: string): string {
  const parsed = JSON.parse(json) as { curve25519: Record<string, string> };
  return Object.values(parsed.curve25519)[0]!;
}

function olmIdentity(account: Olm.Account): { curve25519: string; ed25519: string } {
  return JSON.parse(account.identity_keys()) as { curve25519: string; ed25519: string };
}

describe("Olm against libolm", () => {
  it("opens sessions either way and talks both ways", () => {
    // Ours → libolm.
    const ours = Account.create();
    const theirs = new Olm.Account();
    theirs.create();
    theirs.generate_one_time_keys(1);
    const s = ours.createOutboundSession(olmIdentity(theirs).curve25519, firstKey(theirs.one_time_keys()));
    const m0 = s.encrypt("to libolm");
    expect(m0.type).toBe(0);
    const t = new Olm.Session();
    t.create_inbound_from(theirs, ours.identityKeys().curve25519, m0.body);
    theirs.remove_one_time_keys(t);
    expect(t.matches_inbound_from(ours.identityKeys().curve25519, m0.body)).toBe(true);
    expect(t.decrypt(0, m0.body)).toBe("to libolm");
    expect(t.session_id()).toBe(s.sessionId());
    for (let i = 0; i < 3; i++) {
      const reply = t.encrypt(`reply ${i} ✓`) as { type: 0 | 1; body: string };
      expect(reply.type).toBe(1);
      expect(s.decrypt(reply)).toBe(`reply ${i} ✓`);
      const next = s.encrypt(`next ${i}`);
      expect(next.type).toBe(1);
      expect(t.decrypt(next.type, next.body)).toBe(`next ${i}`);
    }

    // libolm → ours.
    ours.generateOneTimeKeys(1);
    const otk = Object.values(ours.oneTimeKeys())[0]!;
    const u = new Olm.Session();
    u.create_outbound(theirs, ours.identityKeys().curve25519, otk);
    const pre = u.encrypt("from libolm") as { type: 0 | 1; body: string };
    const { session, plaintext } = ours.createInboundSession(olmIdentity(theirs).curve25519, pre);
    expect(plaintext).toBe("from libolm");
    expect(session.matchesPreKey(olmIdentity(theirs).curve25519, pre)).toBe(true);
    expect(ours.oneTimeKeys()).toEqual({});
    const answer = session.encrypt("answer");
    expect(u.decrypt(answer.type, answer.body)).toBe("answer");
    const out = u.encrypt("out of order 1") as { type: 0 | 1; body: string };
    const out2 = u.encrypt("out of order 2") as { type: 0 | 1; body: string };
    expect(session.decrypt(out2)).toBe("out of order 2");
    expect(session.decrypt(out)).toBe("out of order 1");
    expect(() => session.decrypt(out)).toThrow(/^could not decrypt/);

    for (const o of [t, u, theirs]) o.free();
    for (const o of [s, session, ours]) o.free();
  });

  it("agrees on signatures and opens each other's pickles", () => {
    const ours = Account.create();
    const theirs = new Olm.Account();
    theirs.create();
    const utility = new Olm.Utility();
    utility.ed25519_verify(ours.identityKeys().ed25519, "statement", ours.sign("statement"));
    expect(() => utility.ed25519_verify(ours.identityKeys().ed25519, "other", ours.sign("statement"))).toThrow();
    expect(verifySignature(olmIdentity(theirs).ed25519, "statement", theirs.sign("statement"))).toBe(true);

    ours.generateOneTimeKeys(2);
    const copy = new Olm.Account();
    copy.unpickle(pickleKey, ours.pickle(pickleKey));
    expect(olmIdentity(copy)).toEqual(ours.identityKeys());
    expect(JSON.parse(copy.one_time_keys()).curve25519).toEqual(ours.oneTimeKeys());
    expect(copy.sign("same")).toBe(ours.sign("same"));
    const back = Account.unpickle(theirs.pickle(pickleKey), pickleKey);
    expect(back.identityKeys()).toEqual(olmIdentity(theirs));

    const session = new Olm.Session();
    theirs.generate_one_time_keys(1);
    session.create_outbound(theirs, ours.identityKeys().curve25519, Object.values(ours.oneTimeKeys())[0]!);
    const restored = Session.unpickle(session.pickle(pickleKey), pickleKey);
    expect(restored.sessionId()).toBe(session.session_id());
    const again = new Olm.Session();
    again.unpickle(pickleKey, restored.pickle(pickleKey));
    expect(again.session_id()).toBe(session.session_id());

    for (const o of [copy, theirs, session, again, utility]) o.free();
    for (const o of [ours, back, restored]) o.free();
  });
});

describe("every length against libolm", () => {
  it("exchanges Megolm and Olm messages at every padding length", () => {
    megolmBothWays(Module, Olm);
    olmBothWays(Module, Olm);
  });
});

describe("Megolm against libolm", () => {
  it("decrypts libolm's group messages from the session key and from later exports", () => {
    const out = new Olm.OutboundGroupSession();
    out.create();
    const key0 = out.session_key();
    const sent = Array.from({ length: 10 }, (_, i) => out.encrypt(`group ${i} ✓`));
    const inbound = InboundGroupSession.new(key0);
    expect(inbound.sessionId()).toBe(out.session_id());
    expect(inbound.decrypt(sent[9]!)).toEqual({ plaintext: "group 9 ✓", messageIndex: 9 });
    expect(inbound.decrypt(sent[3]!)).toEqual({ plaintext: "group 3 ✓", messageIndex: 3 });

    const theirIn = new Olm.InboundGroupSession();
    theirIn.create(key0);
    const imported = InboundGroupSession.import(theirIn.export_session(5));
    expect(imported.firstKnownIndex()).toBe(5);
    expect(() => imported.decrypt(sent[4]!)).toThrow("could not decrypt: unknown message index");
    expect(imported.decrypt(sent[6]!).plaintext).toBe("group 6 ✓");
    expect(inbound.exportAt(5)).toBe(theirIn.export_session(5));
    for (const o of [out, theirIn]) o.free();
    for (const o of [inbound, imported]) o.free();
  });

  it("lets libolm decrypt ours, from the session key, exports and pickles", () => {
    const ours = GroupSession.create();
    ours.encrypt("before");
    const theirIn = new Olm.InboundGroupSession();
    theirIn.create(ours.sessionKey());
    expect(theirIn.first_known_index()).toBe(1);
    const messages = Array.from({ length: 5 }, (_, i) => ours.encrypt(`ours ${i}`));
    expect(theirIn.decrypt(messages[4]!)).toEqual({ plaintext: "ours 4", message_index: 5 });

    const inbound = InboundGroupSession.new(ours.sessionKey());
    const fromExport = new Olm.InboundGroupSession();
    const ourCopy = InboundGroupSession.import(theirIn.export_session(3));
    fromExport.import_session(ourCopy.exportAt(3)!);
    expect(fromExport.decrypt(messages[2]!).plaintext).toBe("ours 2");

    const theirOut = new Olm.OutboundGroupSession();
    theirOut.unpickle(pickleKey, ours.pickle(pickleKey));
    expect(theirOut.message_index()).toBe(6);
    expect(inbound.decrypt(theirOut.encrypt("continued by libolm")).messageIndex).toBe(6);
    const back = GroupSession.unpickle(theirOut.pickle(pickleKey), pickleKey);
    expect(back.messageIndex()).toBe(7);
    expect(inbound.decrypt(back.encrypt("and back")).messageIndex).toBe(7);

    const inboundCopy = new Olm.InboundGroupSession();
    inboundCopy.unpickle(pickleKey, inbound.pickle(pickleKey));
    expect(inboundCopy.first_known_index()).toBe(6);
    const inboundBack = InboundGroupSession.unpickle(theirIn.pickle(pickleKey), pickleKey);
    expect(inboundBack.firstKnownIndex()).toBe(1);
    for (const o of [theirIn, fromExport, theirOut, inboundCopy]) o.free();
    for (const o of [ours, inbound, ourCopy, back, inboundBack]) o.free();
  });
});
