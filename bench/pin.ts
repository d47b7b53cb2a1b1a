// The backup PIN's client time (the OPRF's blind and finalise, with the service's evaluation done
// locally, then scrypt with N = 32768, r = 8, p = 1) in both WebAssembly builds of the crypto core,
// against the same work natively in the same run (the native time comes in TOVEL_PIN_NATIVE_MS as
// "oprf scrypt" from bench/pin-native.cpp). Printed ratios: WebAssembly / native.
import loadTovelCrypto, { type TovelCryptoExports } from "../apps/web/src/crypto/generated/tovel_crypto.mjs";

const ROUNDS = 7;
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!;

function put(m: TovelCryptoExports, bytes: Uint8Array): number {
  const p = m.tc_alloc(bytes.length);
  new Uint8Array(m.memory.buffer, p, bytes.length).set(bytes);
  return p;
}
function out(m: TovelCryptoExports): Uint8Array {
  const bytes = new Uint8Array(m.memory.buffer, m.tc_out_ptr(), m.tc_out_len()).slice();
  m.tc_out_clear();
  return bytes;
}

function measure(m: TovelCryptoExports): { oprf: number; scrypt: number } {
  const input = new TextEncoder().encode("tovel.backup.pin.v1\n24681357");
  const seed = put(m, new Uint8Array(32).fill(7));
  const info = put(m, new TextEncoder().encode("bench"));
  if (m.tc_oprf_derive_key(seed, 32, info, 5) !== 0) throw new Error("derive failed");
  const key = put(m, out(m));
  const salt = put(m, new Uint8Array(16).fill(9));
  const oprf: number[] = [];
  const scrypt: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const t0 = performance.now();
    const inp = put(m, input);
    if (m.tc_oprf_blind(inp, input.length, 0, 0) !== 0) throw new Error("blind failed");
    const both = out(m);
    const blind = put(m, both.slice(0, 32));
    const blinded = put(m, both.slice(32));
    if (m.tc_oprf_evaluate(key, 32, blinded, 32) !== 0) throw new Error("evaluate failed");
    const evaluated = put(m, out(m));
    if (m.tc_oprf_finalize(inp, input.length, blind, 32, evaluated, 32) !== 0) throw new Error("finalize failed");
    const output = put(m, out(m));
    const t1 = performance.now();
    if (m.tc_scrypt(output, 64, salt, 16, 15, 8, 1, 32) !== 0) throw new Error("scrypt failed");
    out(m);
    const t2 = performance.now();
    oprf.push(t1 - t0);
    scrypt.push(t2 - t1);
    for (const p of [inp, blind, blinded, evaluated, output]) m.tc_free(p, 64);
  }
  return { oprf: median(oprf), scrypt: median(scrypt) };
}

const [nativeOprf, nativeScrypt] = (process.env.TOVEL_PIN_NATIVE_MS ?? "").split(" ").map(Number);
const native = nativeOprf! + nativeScrypt!;
console.log("The backup PIN's client time for one try (OPRF blind, evaluate and finalise, then scrypt N=32768 r=8 p=1), median of 7:");
console.log(`  native:                 ${native.toFixed(1)} ms (OPRF ${nativeOprf!.toFixed(2)} ms, scrypt ${nativeScrypt!.toFixed(1)} ms)`);
for (const simd of [true, false]) {
  const m = await loadTovelCrypto({ simd });
  const { oprf, scrypt } = measure(m);
  const total = oprf + scrypt;
  const name = simd ? "WebAssembly with SIMD" : "WebAssembly scalar";
  console.log(`  ${name.padEnd(22)}  ${total.toFixed(1)} ms (OPRF ${oprf.toFixed(2)} ms, scrypt ${scrypt.toFixed(1)} ms); ratio to native: ${(total / native).toFixed(2)}`);
}
