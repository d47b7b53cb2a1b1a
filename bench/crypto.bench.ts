// Megolm and Olm speed of the tovel_crypto WebAssembly build against libolm's WebAssembly build,
// measured in the same Node process. Each case runs both libraries in alternating rounds and
// compares the medians. Printed ratios are tovel / libolm: below 1 means faster.
import { loadavg } from "node:os";

import Olm from "@matrix-org/olm";

import {
  Account,
  GroupSession,
  InboundGroupSession,
  initCrypto,
} from "../apps/web/src/crypto/module";

const ROUNDS = 7;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

/** Times fn over rounds, alternating between the two sides; returns the median ms per round. */
function compare(ours: () => void, theirs: () => void): { ours: number; theirs: number } {
  ours();
  theirs();
  const a: number[] = [];
  const b: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    let t = performance.now();
    ours();
    a.push(performance.now() - t);
    t = performance.now();
    theirs();
    b.push(performance.now() - t);
  }
  return { ours: median(a), theirs: median(b) };
}

const lines: string[] = [];
function report(name: string, count: number, r: { ours: number; theirs: number }): number {
  const ratio = r.ours / r.theirs;
  const verdict = ratio <= 0.5 ? "meets the stretch goal (≤ 0.5)" : ratio <= 1 ? "meets the goal (≤ 1.0)" : "MISSES the goal (≤ 1.0)";
  lines.push(
    `${name.padEnd(30)} tovel ${(r.ours / count).toFixed(4)} ms  libolm ${(r.theirs / count).toFixed(4)} ms  ` +
      `ratio ${ratio.toFixed(2)}  ${verdict}`,
  );
  return ratio;
}

function text(bytes: number): string {
  return "x".repeat(bytes);
}

test("crypto benchmark", async () => {
  await Promise.all([initCrypto(), Olm.init()]);

  for (const size of [200, 4096]) {
    const n = size === 200 ? 1000 : 300;
    const plaintext = text(size);

    const ourOut = GroupSession.create();
    const theirOut = new Olm.OutboundGroupSession();
    theirOut.create();
    report(
      `megolm encrypt ${size} B`,
      n,
      compare(
        () => {
          for (let i = 0; i < n; i++) ourOut.encrypt(plaintext);
        },
        () => {
          for (let i = 0; i < n; i++) theirOut.encrypt(plaintext);
        },
      ),
    );

    const ourKey = ourOut.sessionKey();
    const theirKey = theirOut.session_key();
    const ourMessages = Array.from({ length: n }, () => ourOut.encrypt(plaintext));
    const theirMessages = Array.from({ length: n }, () => theirOut.encrypt(plaintext));
    const r = compare(
      () => {
        const s = InboundGroupSession.new(ourKey);
        for (const m of ourMessages) s.decrypt(m);
        s.free();
      },
      () => {
        const s = new Olm.InboundGroupSession();
        s.create(theirKey);
        for (const m of theirMessages) s.decrypt(m);
        s.free();
      },
    );
    report(`megolm decrypt ${size} B`, n, r);
    if (size === 200) {
      const per1000 = (r.ours / n) * 1000;
      lines.push(
        `megolm decrypt of 1,000 × 200 B: ${per1000.toFixed(1)} ms (goal < 150 ms: ${per1000 < 150 ? "met" : "MISSED"})`,
      );
    }
    ourOut.free();
    theirOut.free();
  }

  const handshakes = 40;
  report(
    "olm handshake (full)",
    handshakes,
    compare(
      () => {
        for (let i = 0; i < handshakes; i++) {
          const alice = Account.create();
          const bob = Account.create();
          bob.generateOneTimeKeys(1);
          const otk = Object.values(bob.oneTimeKeys())[0]!;
          bob.markKeysAsPublished();
          const a = alice.createOutboundSession(bob.identityKeys().curve25519, otk);
          const first = a.encrypt("hello");
          const { session: b } = bob.createInboundSession(alice.identityKeys().curve25519, first);
          a.decrypt(b.encrypt("hello back"));
          for (const o of [a, b, alice, bob]) o.free();
        }
      },
      () => {
        for (let i = 0; i < handshakes; i++) {
          const alice = new Olm.Account();
          alice.create();
          const bob = new Olm.Account();
          bob.create();
          bob.generate_one_time_keys(1);
          const otk = Object.values(JSON.parse(bob.one_time_keys()).curve25519 as Record<string, string>)[0]!;
          bob.mark_keys_as_published();
          const a = new Olm.Session();
          a.create_outbound(alice, JSON.parse(bob.identity_keys()).curve25519, otk);
          const first = a.encrypt("hello");
          const b = new Olm.Session();
          b.create_inbound_from(bob, JSON.parse(alice.identity_keys()).curve25519, first.body);
          bob.remove_one_time_keys(b);
          b.decrypt(first.type, first.body);
          const reply = b.encrypt("hello back");
          a.decrypt(reply.type, reply.body);
          for (const o of [a, b, alice, bob]) o.free();
        }
      },
    ),
  );

  // Absolute times depend on what else the machine is doing; the ratios compare like with like.
  const load = loadavg().map((l) => l.toFixed(2)).join(" ");
  console.log(
    ["", `tovel_crypto (WebAssembly) against libolm (WebAssembly), Node ${process.version}, load average ${load}`, ...lines, ""].join("\n"),
  );
});
