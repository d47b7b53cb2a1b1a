// The scalar build of the module, which the loader falls back to where WebAssembly SIMD does not
// run: it is the one loaded when SIMD is unavailable, and libolm reads what it encrypts and the
// other way round. (Every other test of the module runs on the SIMD build, which Node runs.)
import Olm from "@matrix-org/olm";
import { beforeAll, describe, expect, it, vi } from "vitest";

const loaded = vi.hoisted(() => ({ simd: -1 }));

vi.mock("./generated/tovel_crypto.mjs", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./generated/tovel_crypto.mjs")>();
  return {
    ...actual,
    // The engine seen by the loader runs no SIMD.
    default: async () => {
      const exports = await actual.default({ simd: false });
      loaded.simd = exports.tc_simd();
      return exports;
    },
  };
});

const Module = await import("./module");
const { simdSupported } = await import("./generated/tovel_crypto.mjs");
const { megolmBothWays, olmBothWays } = await import("./testing/libolmExchange");
const { checkPinVectors } = await import("./testing/pinVectors");

beforeAll(async () => {
  await Promise.all([Module.initCrypto(), Olm.init()]);
});

describe("the scalar build", () => {
  it("is loaded when SIMD is unavailable, where Node would pick the SIMD build", () => {
    expect(loaded.simd).toBe(0);
    expect(simdSupported()).toBe(true);
  });

  it("exchanges Megolm and Olm messages with libolm at every padding length", () => {
    megolmBothWays(Module, Olm);
    olmBothWays(Module, Olm);
  });

  it("reproduces the OPRF and scrypt vectors", () => {
    checkPinVectors(Module);
  });
});
