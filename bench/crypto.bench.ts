// Megolm and Olm speed of the tovel_crypto WebAssembly module against libolm's WebAssembly build,
// measured in the same Node process. Each case runs both libraries in alternating rounds and
// compares the medians. Printed ratios are tovel / libolm: below 1 means faster.
//
// Times are the CPU time of this process (user and system), not the clock on the wall: on a
// machine shared with other work the wall clock also counts the time this process waits for a
// core, which swings from round to round by far more than the differences measured here.
//
// The module's own timings come first: each step of Megolm encryption run on its own inside the
// module (the benchmark builds of both modules, with SIMD and without, built by
// scripts/bench/20-crypto.sh into TOVEL_CRYPTO_BENCH_DIR), so that a ratio can be traced to a step.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { loadavg } from "node:os";

import Olm from "@matrix-org/olm";

import { Account, GroupSession, InboundGroupSession, initCrypto } from "../apps/web/src/crypto/module";
import loadTovelCrypto, { type TovelCryptoExports } from "../apps/web/src/crypto/generated/tovel_crypto.mjs";

const ROUNDS = 15;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

/** CPU time of this process in milliseconds while fn runs. */
function cpu(fn: () => void): number {
  const start = process.cpuUsage();
  fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000;
}

/** Times fn over rounds, alternating between the two sides; returns the median ms per round. */
function compare(ours: () => void, theirs: () => void): { ours: number; theirs: number } {
  ours();
  theirs();
  const a: number[] = [];
  const b: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    a.push(cpu(ours));
    b.push(cpu(theirs));
  }
  return { ours: median(a), theirs: median(b) };
}

/** The median µs per call of fn(n), which makes n calls. */
function perCall(fn: (n: number) => void, n: number): number {
  fn(Math.max(1, Math.floor(n / 10)));
  const rounds: number[] = [];
  for (let r = 0; r < ROUNDS; r++) rounds.push((cpu(() => fn(n)) * 1000) / n);
  return median(rounds);
}

const lines: string[] = [];

function verdict(ratio: number, goal: number): string {
  if (ratio <= 0.5 && goal >= 1) return "meets the goal (≤ 1.0) and the stretch goal (≤ 0.5)";
  return ratio <= goal ? `meets the goal (≤ ${goal.toFixed(1)})` : `MISSES the goal (≤ ${goal.toFixed(1)})`;
}

function report(name: string, count: number, r: { ours: number; theirs: number }, goal: number | null = 1): number {
  const ratio = r.ours / r.theirs;
  lines.push(
    `${name.padEnd(34)} tovel ${((r.ours / count) * 1000).toFixed(1).padStart(6)} µs  libolm ${((r.theirs / count) * 1000).toFixed(1).padStart(6)} µs  ` +
      `ratio ${ratio.toFixed(2)}  ${goal === null ? "(no goal)" : verdict(ratio, goal)}`,
  );
  return ratio;
}

function text(bytes: number): string {
  return "x".repeat(bytes);
}

/** The step timers of a benchmark build of the module (see crypto/wasm/bench_api.cpp). */
interface StepTimers extends TovelCryptoExports {
  tb_derive(n: number): void;
  tb_aes_cbc_encrypt(size: number, n: number): void;
  tb_mac(size: number, n: number): void;
  tb_ratchet_step(n: number): void;
  tb_sign(size: number, n: number): void;
  tb_scalarmult_base(n: number): void;
  tb_sha512(size: number, n: number): void;
  tb_encode(size: number, n: number): void;
  tb_group_encrypt(size: number, n: number): void;
}

async function stepTimers(file: string): Promise<StepTimers | null> {
  const dir = process.env.TOVEL_CRYPTO_BENCH_DIR;
  if (!dir || !existsSync(join(dir, file))) return null;
  return (await loadTovelCrypto({ wasmBinary: readFileSync(join(dir, file)) })) as StepTimers;
}

/** Where the time of one Megolm encryption goes, step by step, in µs. */
function steps(m: StepTimers, size: number, throughModule: number): string[] {
  const n = size === 200 ? 2000 : 400;
  const padded = (Math.floor(size / 16) + 1) * 16;
  const signed = padded + 16; // header, ciphertext and MAC, near enough
  const rows: [string, number][] = [
    ["HKDF-SHA-256 of the ratchet", perCall((k) => m.tb_derive(k), n)],
    ["AES-256-CBC", perCall((k) => m.tb_aes_cbc_encrypt(size, k), n)],
    ["HMAC-SHA-256 (message MAC)", perCall((k) => m.tb_mac(padded + 8, k), n)],
    ["Ed25519 signature", perCall((k) => m.tb_sign(signed, k), n)],
    ["  of which the base-point product", perCall((k) => m.tb_scalarmult_base(k), n)],
    ["  of which one SHA-512 of the message", perCall((k) => m.tb_sha512(signed, k), n)],
    ["ratchet step (one HMAC)", perCall((k) => m.tb_ratchet_step(k), n)],
    ["layout, Base64, UTF-8 check", perCall((k) => m.tb_encode(size, k), n)],
  ];
  const whole = perCall((k) => m.tb_group_encrypt(size, k), n);
  rows.push(["whole encryption inside the module", whole]);
  if (throughModule > 0) rows.push(["crossing into JavaScript and back", Math.max(0, throughModule - whole)]);
  return rows.map(([name, us]) => `    ${name.padEnd(40)} ${us.toFixed(1).padStart(7)} µs`);
}

test("crypto benchmark", async () => {
  await Promise.all([initCrypto(), Olm.init()]);
  const simdSteps = await stepTimers("tovel_crypto_simd_bench.wasm");
  const scalarSteps = await stepTimers("tovel_crypto_bench.wasm");
  const stepLines: string[] = [];

  for (const size of [200, 4096]) {
    const n = size === 200 ? 1000 : 300;
    const plaintext = text(size);

    const ourOut = GroupSession.create();
    const theirOut = new Olm.OutboundGroupSession();
    theirOut.create();
    const encrypt = compare(
      () => {
        for (let i = 0; i < n; i++) ourOut.encrypt(plaintext);
      },
      () => {
        for (let i = 0; i < n; i++) theirOut.encrypt(plaintext);
      },
    );
    report(`megolm encrypt ${size} B`, n, encrypt);
    if (scalarSteps) {
      // The fallback for engines without SIMD, inside the module (without the crossing into JavaScript).
      const fallback = compare(
        () => scalarSteps.tb_group_encrypt(size, n),
        () => {
          for (let i = 0; i < n; i++) theirOut.encrypt(plaintext);
        },
      );
      report(`  fallback without SIMD, ${size} B`, n, fallback, null);
    }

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

    const throughModule = (encrypt.ours / n) * 1000;
    if (simdSteps) stepLines.push(`  ${size} B, with SIMD (the build this engine loads):`, ...steps(simdSteps, size, throughModule));
    if (scalarSteps) stepLines.push(`  ${size} B, without SIMD (the fallback):`, ...steps(scalarSteps, size, 0));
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

  const load = loadavg().map((l) => l.toFixed(2)).join(" ");
  const breakdown =
    stepLines.length > 0
      ? ["Where one Megolm encryption's time goes (µs per message, CPU time, medians):", ...stepLines]
      : ["(step timings skipped: scripts/bench/20-crypto.sh builds the modules that time them)"];
  console.log(
    [
      "",
      `tovel_crypto (WebAssembly) against libolm (WebAssembly), Node ${process.version}, CPU time, medians of ${ROUNDS} alternating rounds, load average ${load}`,
      ...lines,
      ...breakdown,
      "",
    ].join("\n"),
  );
});
