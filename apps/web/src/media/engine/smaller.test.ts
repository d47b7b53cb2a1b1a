// Sending a smaller copy of a photo whose upload failed: the copy replaces the file in the queue
// and goes out in its place, and a copy that is no photo, or no smaller, is refused with a
// sentence while the failed item stays as it was.
import { describe, expect, test } from "vitest";
import { ApiError } from "../../api/errors";
import type { JsonCaller } from "../../crypto/engine/transport";
import { MemoryKv } from "../../store/kv";
import { NO_SMALLER_COPY } from "./errors";
import { MediaEngine } from "./media";
import type { MediaTransport, StorageClient } from "./transport";

const unused = () => Promise.reject(new Error("not used here"));

function engine() {
  const slots: number[] = [];
  const put: number[] = [];
  const delivered: Record<string, unknown>[] = [];
  const net = { refuse: true };
  const transport: MediaTransport = {
    uploadSlot: async (body) => {
      slots.push(body.size);
      if (net.refuse) throw new ApiError(400, "This upload was refused.");
      return { url: "https://storage.test/slot", key: "stored-key" };
    },
    startMultipart: unused,
    partUrls: unused,
    storedParts: unused,
    complete: unused,
    abort: unused,
    downloadUrl: unused,
  };
  const storage: StorageClient = { put: async (_url, body) => void put.push(body.length), get: unused };
  const media = new MediaEngine({
    api: {} as JsonCaller,
    store: new MemoryKv(),
    options: { uploadSpool: { put: unused, open: unused, delete: unused, ids: unused } },
    // No key for a spool: files stay in memory.
    pickleKey: () => Promise.reject(new Error("no key")),
    online: () => true,
    deliver: async (_item, content) => void delivered.push(content),
    transport,
    storage,
  });
  return { media, slots, put, delivered, net };
}

const photo = (size: number) => new Blob([new Uint8Array(size)], { type: "image/jpeg" });

describe("a smaller copy of a failed photo", () => {
  test.each([
    ["a copy that is no smaller", { file: photo(700_000), kind: "photo" as const, meta: {} }],
    ["a copy that is not a photo", { file: photo(1000), kind: "file" as const, meta: {} }],
  ])("%s is refused and the failed upload stays", async (_, copy) => {
    const { media } = engine();
    await media.start();
    const failed = await media.sendMedia(photo(600_000), { chatId: "c", kind: "photo", meta: { name: "big.jpg" } });
    expect(failed?.status).toBe("failed");
    await expect(media.sendSmaller(failed!.id, async () => copy)).rejects.toThrow(NO_SMALLER_COPY);
    const [view] = media.uploads();
    expect([view!.item.status, view!.item.size]).toEqual(["failed", 600_000]);
  });

  test("the copy goes out in the file's place with its own facts", async () => {
    const { media, slots, put, delivered, net } = engine();
    await media.start();
    const failed = await media.sendMedia(photo(600_000), { chatId: "c", kind: "photo", meta: { name: "big.jpg", width: 3000, height: 2000 } });
    let given = 0;
    net.refuse = false;
    const done = await media.sendSmaller(failed!.id, async (file) => {
      given = file.size;
      return { file: photo(400_000), kind: "photo", meta: { name: "big.jpg", width: 1600, height: 1067, mime: "image/jpeg" } };
    });
    expect(done).toBeNull();
    expect(given).toBe(600_000);
    // Ciphertext sizes: the original once, then the copy (16 bytes of tag each).
    expect(slots).toEqual([600_016, 400_016]);
    expect(put).toEqual([400_016]);
    expect(delivered).toHaveLength(1);
    const sent = delivered[0] as { kind: string; media: Record<string, unknown> };
    expect(sent.kind).toBe("photo");
    expect(sent.media).toMatchObject({ key: "stored-key", size: 400_000, width: 1600, height: 1067 });
    expect(media.uploads()).toEqual([]);
  });
});
