// The backup PIN's primitives in the WebAssembly module: the published vectors, fresh blinds that
// still agree, and the elements and parameters the module must refuse.
import { beforeAll, describe, expect, it } from "vitest";
import * as Module from "./module";
import { checkPinVectors, OPRF_VECTORS } from "./testing/pinVectors";

const hex = (h: string) => new Uint8Array((h.match(/../g) ?? []).map((b) => parseInt(b, 16)));

beforeAll(() => Module.initCrypto());

describe("OPRF and scrypt", () => {
  it("reproduce RFC 9497 A.1.1 and RFC 7914", () => {
    checkPinVectors(Module);
  });

  it("finalise to the same output whatever the blind", () => {
    const sk = hex(OPRF_VECTORS.skSm);
    const input = new TextEncoder().encode("tovel.backup.pin.v1\n123456");
    const a = Module.oprfBlind(input);
    const b = Module.oprfBlind(input);
    expect(a.blinded).not.toEqual(b.blinded);
    const outA = Module.oprfFinalize(input, a.blind, Module.oprfEvaluate(sk, a.blinded));
    const outB = Module.oprfFinalize(input, b.blind, Module.oprfEvaluate(sk, b.blinded));
    expect(outA).toEqual(outB);
    expect(outA.length).toBe(64);
  });

  it.each([
    ["the identity", new Uint8Array(32)],
    ["bytes that are no element", new Uint8Array(32).fill(0xff)],
    ["a short element", new Uint8Array(31).fill(1)],
  ])("refuse %s as the service's evaluation", (_name, evaluated) => {
    const { blind } = Module.oprfBlind(new Uint8Array([1]));
    expect(() => Module.oprfFinalize(new Uint8Array([1]), blind, evaluated)).toThrow(expect.objectContaining({ code: "bad_key" }));
  });

  it("refuses scrypt parameters out of range", () => {
    for (const n of [0, 1, 3, 1000, 2 ** 21]) {
      expect(() => Module.scrypt(new Uint8Array(1), new Uint8Array(1), n, 8, 1, 32)).toThrow(expect.objectContaining({ code: "bad_argument" }));
    }
  });
});
