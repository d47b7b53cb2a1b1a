// The published vectors of the backup PIN's primitives, run against a loaded module (the SIMD build
// or the scalar one): RFC 9497 A.1.1 (OPRF, ristretto255-SHA512, base mode) and RFC 7914 section 12
// (scrypt; the fourth vector needs a gigabyte and is left out).
import { expect } from "vitest";
import type * as ModuleType from "../module";

const hex = (h: string) => new Uint8Array((h.match(/../g) ?? []).map((b) => parseInt(b, 16)));
const toHex = (b: Uint8Array) => [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
const text = (s: string) => new TextEncoder().encode(s);

export const OPRF_VECTORS = {
  seed: "a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3",
  info: "74657374206b6579",
  skSm: "5ebcea5ee37023ccb9fc2d2019f9d7737be85591ae8652ffa9ef0f4d37063b0e",
  blind: "64d37aed22a27f5191de1c1d69fadb899d8862b58eb4220029e036ec4c1f6706",
  cases: [
    {
      input: "00",
      blinded: "609a0ae68c15a3cf6903766461307e5c8bb2f95e7e6550e1ffa2dc99e412803c",
      evaluated: "7ec6578ae5120958eb2db1745758ff379e77cb64fe77b0b2d8cc917ea0869c7e",
      output: "527759c3d9366f277d8c6020418d96bb393ba2afb20ff90df23fb7708264e2f3ab9135e3bd69955851de4b1f9fe8a0973396719b7912ba9ee8aa7d0b5e24bcf6",
    },
    {
      input: "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
      blinded: "da27ef466870f5f15296299850aa088629945a17d1f5b7f5ff043f76b3c06418",
      evaluated: "b4cbf5a4f1eeda5a63ce7b77c7d23f461db3fcab0dd28e4e17cecb5c90d02c25",
      output: "f4a74c9c592497375e796aa837e907b1a045d34306a749db9f34221f7e750cb4f2a6413a6bf6fa5e19ba6348eb673934a722a7ede2e7621306d18951e7cf2c73",
    },
  ],
};

export const SCRYPT_VECTORS = [
  { password: "", salt: "", n: 16, r: 1, p: 1, out: "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906" },
  { password: "password", salt: "NaCl", n: 1024, r: 8, p: 16, out: "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640" },
  { password: "pleaseletmein", salt: "SodiumChloride", n: 16384, r: 8, p: 1, out: "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887" },
];

export function checkPinVectors(Module: typeof ModuleType): void {
  const sk = Module.oprfDeriveKey(hex(OPRF_VECTORS.seed), hex(OPRF_VECTORS.info));
  expect(toHex(sk)).toBe(OPRF_VECTORS.skSm);
  for (const c of OPRF_VECTORS.cases) {
    const { blind, blinded } = Module.oprfBlind(hex(c.input), hex(OPRF_VECTORS.blind));
    expect(toHex(blind)).toBe(OPRF_VECTORS.blind);
    expect(toHex(blinded)).toBe(c.blinded);
    const evaluated = Module.oprfEvaluate(sk, blinded);
    expect(toHex(evaluated)).toBe(c.evaluated);
    expect(toHex(Module.oprfFinalize(hex(c.input), blind, evaluated))).toBe(c.output);
  }
  for (const v of SCRYPT_VECTORS) {
    expect(toHex(Module.scrypt(text(v.password), text(v.salt), v.n, v.r, v.p, 64))).toBe(v.out);
  }
}
