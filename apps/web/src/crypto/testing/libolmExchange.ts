// Messages between a build of the module and libolm at every padding length: what one side
// encrypts, the other reads. Used for the build with WebAssembly SIMD and for the scalar fallback,
// whose AES differ.
import type Olm from "@matrix-org/olm";
import { expect } from "vitest";
import type * as Module from "../module";

type OlmApi = typeof Olm;

/** Lengths around every padding boundary of the first three blocks, and longer messages. */
export const LENGTHS = [...Array.from({ length: 50 }, (_, i) => i), 200, 4095, 4096, 4097];

/** ASCII text of the given length, so that its bytes are as many as its characters. */
export const text = (length: number) => String.fromCharCode(...Array.from({ length }, (_, i) => 97 + (i % 26)));

export function megolmBothWays(m: typeof Module, olm: OlmApi): void {
  const ours = m.GroupSession.create();
  const theirIn = new olm.InboundGroupSession();
  theirIn.create(ours.sessionKey());
  const theirOut = new olm.OutboundGroupSession();
  theirOut.create();
  const ourIn = m.InboundGroupSession.new(theirOut.session_key());
  for (const length of LENGTHS) {
    expect([length, theirIn.decrypt(ours.encrypt(text(length))).plaintext]).toEqual([length, text(length)]);
    expect([length, ourIn.decrypt(theirOut.encrypt(text(length))).plaintext]).toEqual([length, text(length)]);
  }
  for (const o of [theirIn, theirOut]) o.free();
  for (const o of [ours, ourIn]) o.free();
}

export function olmBothWays(m: typeof Module, olm: OlmApi): void {
  const ours = m.Account.create();
  const theirs = new olm.Account();
  theirs.create();
  theirs.generate_one_time_keys(1);
  const theirKeys = JSON.parse(theirs.identity_keys()) as { curve25519: string };
  const otk = Object.values((JSON.parse(theirs.one_time_keys()) as { curve25519: Record<string, string> }).curve25519)[0]!;
  const s = ours.createOutboundSession(theirKeys.curve25519, otk);
  const first = s.encrypt("hello");
  const t = new olm.Session();
  t.create_inbound_from(theirs, ours.identityKeys().curve25519, first.body);
  expect(t.decrypt(0, first.body)).toBe("hello");
  for (const length of LENGTHS) {
    const mine = s.encrypt(text(length));
    expect([length, t.decrypt(mine.type, mine.body)]).toEqual([length, text(length)]);
    const reply = t.encrypt(text(length)) as { type: 0 | 1; body: string };
    expect([length, s.decrypt(reply)]).toEqual([length, text(length)]);
  }
  for (const o of [t, theirs]) o.free();
  for (const o of [s, ours]) o.free();
}
