import { describe, expect, it } from "vitest";
import { fromBase64, toBase64 } from "../platform/bytes";
import { MemoryKv } from "./kv";
import { DAMAGED_KEY, existingPickleKey, pickleKeySource, type KeySecrets } from "./pickleKey";

function secrets(initial: Record<string, string> = {}, failReads = 0): KeySecrets & { data: Record<string, string>; writes: number } {
  const data = { ...initial };
  let failures = failReads;
  return {
    data,
    writes: 0,
    async get(name) {
      if (failures-- > 0) throw new Error("The credential store is locked.");
      return data[name] ?? null;
    },
    async set(name, value) {
      this.writes++;
      data[name] = value;
    },
  };
}

describe("the pickle key", () => {
  it("is made once in the secret store, shared by concurrent callers and read back", async () => {
    const s = secrets();
    const source = pickleKeySource("u1", s, new MemoryKv());
    const [a, b] = await Promise.all([source(), source()]);
    expect(a).toHaveLength(32);
    expect(b).toBe(a);
    expect(s.writes).toBe(1);
    expect(fromBase64(s.data["pickle-key:u1"]!)).toEqual(a);
    expect(await pickleKeySource("u1", s, new MemoryKv())()).toEqual(a);
    expect(await existingPickleKey("u1", s, new MemoryKv())).toEqual(a);
    expect(await existingPickleKey("someone-else", s, new MemoryKv())).toBeNull();
  });

  it("is kept as raw bytes in the user's own database without a secret store", async () => {
    const store = new MemoryKv();
    const key = await pickleKeySource("u1", null, store)();
    expect(await store.get("pickle-key")).toEqual(key);
    expect(await pickleKeySource("u1", null, store)()).toEqual(key);
    expect(await existingPickleKey("u1", null, store)).toEqual(key);
  });

  it("never replaces a key it cannot read or that is damaged, and tries again after a failure", async () => {
    const s = secrets({}, 1);
    const source = pickleKeySource("u1", s, new MemoryKv());
    await expect(source()).rejects.toThrow("The credential store is locked.");
    expect(s.data).toEqual({});
    expect(await source()).toHaveLength(32);

    const damaged = secrets({ "pickle-key:u2": toBase64(new Uint8Array(5)) });
    await expect(pickleKeySource("u2", damaged, new MemoryKv())()).rejects.toThrow(DAMAGED_KEY);
    expect(damaged.writes).toBe(0);
    const store = new MemoryKv();
    await store.set("pickle-key", "not bytes");
    await expect(pickleKeySource("u3", null, store)()).rejects.toThrow(DAMAGED_KEY);
    expect(await store.get("pickle-key")).toBe("not bytes");
    expect(await existingPickleKey("u2", damaged, new MemoryKv())).toBeNull();
  });
});
