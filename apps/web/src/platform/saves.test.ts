import { describe, expect, test } from "vitest";
import { SAVE_BLOCK, SPOOL_PIECE, hostUploadSpool, openHostSaveSink, spoolPrefix } from "./saves";
import { FakeBridge } from "./testing/fakeBridge";

const MiB = 1024 * 1024;

describe("save sink", () => {
  test("buffers 4 MiB per write, with each block's offset, then finishes with the total size", async () => {
    const bridge = new FakeBridge().on("save_begin", () => "a".repeat(32)).on("save_write", () => null).on("save_finish", () => null);
    const sink = (await openHostSaveSink(bridge, "film.mp4"))!;
    const piece = new Uint8Array(3 * MiB).fill(7);
    await sink.write(piece);
    expect(bridge.named("save_write")).toHaveLength(0);
    piece.fill(9); // the caller may reuse its buffer
    await sink.write(piece);
    await sink.write(new Uint8Array(MiB));
    expect(await sink.close()).toBe(true);
    const writes = bridge.named("save_write");
    expect(writes.map((w) => [w.headers!["x-tovel-offset"], w.body!.byteLength])).toEqual([
      ["0", 6 * MiB],
      [String(6 * MiB), MiB],
    ]);
    expect(writes[0]!.headers!["x-tovel-save"]).toBe("a".repeat(32));
    expect(writes[0]!.body![0]).toBe(7);
    expect(writes[0]!.body![3 * MiB]).toBe(9);
    expect(bridge.named("save_finish")[0]!.args).toEqual({ id: "a".repeat(32), size: 7 * MiB });
    expect(bridge.named("save_begin")[0]!.args).toEqual({ name: "film.mp4" });
    expect(SAVE_BLOCK).toBe(4 * MiB);
  });

  test("a cancelled save dialog gives no sink; abort drops the buffer and tells the host", async () => {
    const cancelled = new FakeBridge().on("save_begin", () => null);
    expect(await openHostSaveSink(cancelled, "x")).toBeNull();
    const bridge = new FakeBridge().on("save_begin", () => "id").on("save_abort", () => null).on("save_write", () => null);
    const sink = (await openHostSaveSink(bridge, "x"))!;
    await sink.write(new Uint8Array(10));
    await sink.abort();
    expect(bridge.named("save_write")).toHaveLength(0);
    expect(bridge.named("save_abort")[0]!.args).toEqual({ id: "id" });
  });
});

describe("upload spool", () => {
  function spoolHost() {
    const files = new Map<string, Uint8Array>();
    const bridge = new FakeBridge()
      .on("spool_write", (inv) => {
        const id = inv.headers!["x-tovel-id"]!;
        const offset = Number(inv.headers!["x-tovel-offset"]);
        const old = files.get(id) ?? new Uint8Array(0);
        if (offset !== old.byteLength) throw new Error("out of order");
        const next = new Uint8Array(offset + inv.body!.byteLength);
        next.set(old);
        next.set(inv.body!, offset);
        files.set(id, next);
        return null;
      })
      .on("spool_size", (inv) => files.get(inv.args.id as string)?.byteLength ?? null)
      .on("spool_read", (inv) => {
        const { id, start, end } = inv.args as { id: string; start: number; end: number };
        if (end - start > SPOOL_PIECE) throw new Error("too large");
        const part = files.get(id)!.subarray(start, end);
        // Hosts may answer with a byte buffer or, for small reads, a list of numbers.
        return part.byteLength < 64 ? Array.from(part) : part.slice();
      })
      .on("spool_delete", (inv) => files.delete(inv.args.id as string) && null)
      .on("spool_ids", () => [...files.keys()]);
    return { bridge, files };
  }

  test("the prefix keeps letters and digits of the user id, at most 16, then a dash", () => {
    expect(spoolPrefix("5f0c2a1e-9b7d-4c3e-8a21-77aa00bb11cc")).toBe("5f0c2a1e9b7d4c3e-");
    expect(spoolPrefix("../x")).toBe("x-");
  });

  test("a file goes in 8 MiB pieces and reads back whole across pieces", async () => {
    const { bridge } = spoolHost();
    const spool = hostUploadSpool(bridge, "user-1");
    const data = new Uint8Array(SPOOL_PIECE * 2 + 5).map((_, i) => i % 251);
    expect(await spool.put("item", new Blob([data]))).toBe(true);
    expect(bridge.named("spool_write").map((w) => w.headers!["x-tovel-offset"])).toEqual(["0", String(SPOOL_PIECE), String(2 * SPOOL_PIECE)]);
    const file = (await spool.open("item"))!;
    expect(file.size).toBe(data.byteLength);
    const middle = await file.read(SPOOL_PIECE - 3, SPOOL_PIECE * 2 + 2);
    expect(Buffer.compare(middle, data.subarray(SPOOL_PIECE - 3, SPOOL_PIECE * 2 + 2))).toBe(0);
    expect(bridge.named("spool_read").map((r) => [r.args.start, r.args.end])).toEqual([
      [SPOOL_PIECE - 3, 2 * SPOOL_PIECE - 3],
      [2 * SPOOL_PIECE - 3, 2 * SPOOL_PIECE + 2],
    ]);
    expect(await file.read(2, 6)).toEqual(data.subarray(2, 6));
  });

  test("an empty file still writes one empty piece at offset 0", async () => {
    const { bridge, files } = spoolHost();
    expect(await hostUploadSpool(bridge, "u").put("empty", new Blob([]))).toBe(true);
    expect(bridge.named("spool_write").map((w) => [w.headers!["x-tovel-offset"], w.body!.byteLength])).toEqual([["0", 0]]);
    expect(files.get("u-empty")?.byteLength).toBe(0);
  });

  test("a failed piece removes the partial file and reports false", async () => {
    const { bridge, files } = spoolHost();
    let writes = 0;
    const real = bridge.handlers.get("spool_write")!;
    bridge.on("spool_write", (inv) => {
      if (++writes === 2) throw new Error("disk full");
      return real(inv);
    });
    expect(await hostUploadSpool(bridge, "u").put("big", new Blob([new Uint8Array(SPOOL_PIECE + 1)]))).toBe(false);
    expect(files.has("u-big")).toBe(false);
  });

  test("one user's spool never lists another user's ids; a failed size query means absent", async () => {
    const { bridge } = spoolHost();
    await hostUploadSpool(bridge, "alice").put("a1", new Blob(["x"]));
    await hostUploadSpool(bridge, "bob").put("b1", new Blob(["y"]));
    expect(await hostUploadSpool(bridge, "alice").ids()).toEqual(["a1"]);
    expect(await hostUploadSpool(bridge, "bob").ids()).toEqual(["b1"]);
    expect(await hostUploadSpool(bridge, "bob").open("a1")).toBeNull();
    bridge.on("spool_size", () => {
      throw new Error("gone");
    });
    expect(await hostUploadSpool(bridge, "alice").open("a1")).toBeNull();
  });
});
