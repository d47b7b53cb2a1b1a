import "fake-indexeddb/auto";
import { describe, expect, test, vi } from "vitest";
import { IndexedDbKv, MemoryKv, databaseExists, destroyDatabase, openUserStore } from "./kv";
import { SealedStore, deriveSealKey, isSealedKey, isSealedRecord, sealValue, type SealedRecord } from "./sealed";

const key = (byte: number) => () => Promise.resolve(new Uint8Array(32).fill(byte));
const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");

describe("sealing format", () => {
  test("matches the known answer: pickle key 11×32, IV 33×12, {\"a\":1} under previews", async () => {
    const sealKey = await deriveSealKey(new Uint8Array(32).fill(0x11));
    const record = await sealValue(sealKey, "previews", { a: 1 }, new Uint8Array(12).fill(0x33));
    expect(record.tovel_sealed).toBe(1);
    expect(b64(record.data)).toBe("NZHjTI/gqUdoJfN5yYDWpZWdYhvTC5o=");
  });

  test.each([
    ["previews", true],
    ["outbox", true],
    ["msgs:chat-1", true],
    ["msgs:chat-1#root", true],
    ["draft:c", true],
    ["scheduled:x", true],
    ["upload:x", true],
    ["transcript:c:m", true],
    ["account", false],
    ["chat-list", false],
    ["previews-old", false],
    ["olm:abc", false],
  ])("%s is sealed: %s", (k, sealed) => {
    expect(isSealedKey(k)).toBe(sealed);
  });
});

describe("sealed store", () => {
  test("sealed keys are stored sealed and read back; other keys stay plain", async () => {
    const raw = new MemoryKv();
    const store = new SealedStore(raw, key(1));
    await store.set("previews", { c1: "hello" });
    await store.set("chat-list", [{ id: "c1" }]);
    expect(isSealedRecord(raw.data.get("previews"))).toBe(true);
    expect(JSON.stringify([...(raw.data.get("previews") as SealedRecord).data])).not.toContain("hello");
    expect(raw.data.get("chat-list")).toEqual([{ id: "c1" }]);
    expect(await store.get("previews")).toEqual({ c1: "hello" });
  });

  test("a record copied to another chat's key reads as absent there", async () => {
    const raw = new MemoryKv();
    const store = new SealedStore(raw, key(1));
    await store.set("msgs:chat-a", [{ id: "m1", text: "secret" }]);
    raw.data.set("msgs:chat-b", raw.data.get("msgs:chat-a"));
    expect(await store.get("msgs:chat-b")).toBeUndefined();
    expect(await store.get("msgs:chat-a")).toEqual([{ id: "m1", text: "secret" }]);
  });

  test("a record under another local-storage key, or damaged, reads as absent rather than failing", async () => {
    const raw = new MemoryKv();
    await new SealedStore(raw, key(1)).set("outbox", ["x"]);
    expect(await new SealedStore(raw, key(2)).get("outbox")).toBeUndefined();
    const record = raw.data.get("outbox") as SealedRecord;
    record.data[0]! ^= 1;
    expect(await new SealedStore(raw, key(1)).get("outbox")).toBeUndefined();
  });

  test("a plain value from before sealing is returned, then sealed in the background", async () => {
    const raw = new MemoryKv();
    raw.data.set("previews", { c1: "old" });
    const store = new SealedStore(raw, key(1));
    expect(await store.get("previews")).toEqual({ c1: "old" });
    await store.idle();
    expect(isSealedRecord(raw.data.get("previews"))).toBe(true);
    expect(await store.get("previews")).toEqual({ c1: "old" });
  });

  test("the background re-seal skips a value written or removed meanwhile", async () => {
    const raw = new MemoryKv();
    raw.data.set("draft:a", { body: "old" });
    raw.data.set("draft:b", { body: "old" });
    const store = new SealedStore(raw, key(1));
    const readA = store.get("draft:a");
    const readB = store.get("draft:b");
    await Promise.all([readA, readB]);
    const writeA = store.set("draft:a", { body: "new" });
    const removeB = store.delete("draft:b");
    await Promise.all([writeA, removeB, store.idle()]);
    expect(await store.get("draft:a")).toEqual({ body: "new" });
    expect(raw.data.has("draft:b")).toBe(false);
  });

  test("writes to one key keep their order, a failed write does not block the next, a read sees the last write", async () => {
    const raw = new MemoryKv();
    const order: string[] = [];
    const realSet = raw.set.bind(raw);
    let fail = true;
    raw.set = async (k, v) => {
      await new Promise((r) => setTimeout(r, Math.random() * 5));
      if (fail && k === "outbox") {
        fail = false;
        throw new Error("quota");
      }
      order.push(k);
      return realSet(k, v);
    };
    const store = new SealedStore(raw, key(1));
    const writes = [store.set("outbox", [1]), store.set("outbox", [1, 2]), store.set("outbox", [1, 2, 3])];
    const read = store.get("outbox");
    const results = await Promise.allSettled(writes);
    expect(results.map((r) => r.status)).toEqual(["rejected", "fulfilled", "fulfilled"]);
    expect(await read).toEqual([1, 2, 3]);
    expect(order).toEqual(["outbox", "outbox"]);
  });

  test("the seal key is derived once, and derived again after a failure", async () => {
    let calls = 0;
    const pickle = vi.fn(async () => {
      if (++calls === 1) throw new Error("not yet");
      return new Uint8Array(32).fill(3);
    });
    const store = new SealedStore(new MemoryKv(), pickle);
    await expect(store.set("outbox", [1])).rejects.toThrow("not yet");
    await store.set("outbox", [2]);
    await store.set("previews", {});
    expect(await store.get("outbox")).toEqual([2]);
    expect(pickle).toHaveBeenCalledTimes(2);
  });
});

describe("IndexedDB store", () => {
  test("listing keys by prefix never opens values, and returns sealed keys by name", async () => {
    const raw = await openUserStore("list-user");
    const store = new SealedStore(raw, () => Promise.reject(new Error("the key is not needed to list")));
    await raw.set("draft:b", { tovel_sealed: 1, iv: new Uint8Array(12), data: new Uint8Array(20) });
    await raw.set("draft:a", { tovel_sealed: 1, iv: new Uint8Array(12), data: new Uint8Array(20) });
    await raw.set("drafts", 1);
    await raw.set("draft", 1);
    await raw.set("msgs:x", 1);
    expect(await store.keys("draft:")).toEqual(["draft:a", "draft:b"]);
    raw.close();
  });

  test("databases are per user, listed when they exist, and destroyed", async () => {
    const a = await IndexedDbKv.open("tovel-exists-a");
    await a.set("account", "pickle");
    a.close();
    expect(await databaseExists("tovel-exists-a")).toBe(true);
    expect(await databaseExists("tovel-exists-b")).toBe(false);
    await destroyDatabase("tovel-exists-a");
    expect(await databaseExists("tovel-exists-a")).toBe(false);
    const reopened = await IndexedDbKv.open("tovel-exists-a");
    expect(await reopened.get("account")).toBeUndefined();
    reopened.close();
  });

  test("byte arrays survive the round trip as sealed records", async () => {
    const raw = await openUserStore("bytes-user");
    const store = new SealedStore(raw, key(5));
    await store.set("upload:1", { name: "a.jpg", parts: [1, 2] });
    expect(isSealedRecord(await raw.get("upload:1"))).toBe(true);
    expect(await store.get("upload:1")).toEqual({ name: "a.jpg", parts: [1, 2] });
    raw.close();
  });
});
