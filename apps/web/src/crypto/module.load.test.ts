import { afterEach, describe, expect, it, vi } from "vitest";

// The loader is replaced by one that counts calls and can be told to fail, around the real one.
const control = vi.hoisted(() => ({ calls: 0, failNext: 0 }));

vi.mock("./generated/tovel_crypto.mjs", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./generated/tovel_crypto.mjs")>();
  return {
    default: async () => {
      control.calls++;
      await new Promise((resolve) => setTimeout(resolve, 5));
      if (control.failNext > 0) {
        control.failNext--;
        throw new Error("simulated load failure");
      }
      return actual.default();
    },
  };
});

const { Account, initCrypto } = await import("./module");

describe("initCrypto", () => {
  afterEach(() => {
    control.calls = 0;
  });

  it("forgets a failed load, and concurrent callers share one load", async () => {
    control.failNext = 1;
    const first = [initCrypto(), initCrypto()];
    await expect(first[0]).rejects.toThrow("simulated load failure");
    await expect(first[1]).rejects.toThrow("simulated load failure");
    expect(control.calls).toBe(1);
    expect(() => Account.create()).toThrow(/not initialised/);

    await Promise.all([initCrypto(), initCrypto(), initCrypto()]);
    expect(control.calls).toBe(2);
    Account.create().free();
    await initCrypto();
    expect(control.calls).toBe(2);
  });
});
