// The attachment engine against the real reference service on 127.0.0.1: each upload path stores
// what the download path opens again, an interrupted upload resumes from the parts already
// stored, a tampered chunk is refused while the rest of the file still reads, and an expired
// address is renewed.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { signUp, startTestService, type TestService, type TestUser } from "../../../../service/tests/helpers";
import { ApiClient } from "../../api/client";
import { MediaCache } from "./cache";
import { formatOf } from "./descriptor";
import { INTEGRITY } from "./formats";
import { RequestProgress } from "./progress";
import { apiMediaTransport, pageStorage, type StorageClient } from "./transport";
import { blobSource } from "./queue";
import { choosePath, runUpload, type MediaKind, type MultipartState } from "./upload";

let svc: TestService;
let ann: TestUser;
let chatId: string;

beforeAll(async () => {
  svc = await startTestService({ mediaUrlSeconds: 2 });
  ann = await signUp(svc, "ann");
  chatId = (await ann.api("POST", "/api/chats/self")).body.id;
}, 60_000);
afterAll(() => svc?.close());

const api = () => new ApiClient({ baseUrl: svc.url, token: () => ann.token });
const bytes = (n: number) => {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 31 + (i >> 11)) & 0xff;
  return out;
};

function deps(storage: StorageClient = pageStorage(fetch)) {
  const transport = apiMediaTransport(api());
  return {
    transport,
    storage,
    now: () => Date.now(),
    sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, Math.min(ms, 20))),
    rate: new RequestProgress({ now: () => Date.now(), every: () => () => undefined }),
  };
}

async function upload(file: Uint8Array, kind: MediaKind, options: { storage?: StorageClient; saved?: MultipartState | null; signal?: AbortSignal; onSave?: (s: MultipartState | null) => void } = {}) {
  return runUpload(deps(options.storage), {
    chatId,
    kind,
    meta: { mime: kind === "video" ? "video/mp4" : "application/octet-stream", name: "f.bin" },
    file: blobSource(new Blob([file as Uint8Array<ArrayBuffer>])),
    saved: options.saved ?? null,
    save: async (s) => options.onSave?.(s),
    progress: () => undefined,
    retrying: () => undefined,
    signal: options.signal ?? new AbortController().signal,
  });
}

/**
 * Byte-for-byte equality at memory speed. Deep equality walks a typed array one element at a time
 * (about 20 µs a byte here), which turns a 3 MiB comparison into a minute; on a mismatch this names
 * the first differing offset instead of printing megabytes.
 */
function expectSameBytes(actual: Uint8Array, expected: Uint8Array): void {
  const a = Buffer.from(actual.buffer, actual.byteOffset, actual.byteLength);
  const b = Buffer.from(expected.buffer, expected.byteOffset, expected.byteLength);
  let firstDifference = -1;
  if (!a.equals(b)) {
    firstDifference = Math.min(a.length, b.length);
    for (let i = 0; i < Math.min(a.length, b.length); i++) {
      if (a[i] !== b[i]) {
        firstDifference = i;
        break;
      }
    }
  }
  expect({ length: a.length, firstDifference }).toEqual({ length: b.length, firstDifference: -1 });
}

const cache = () => new MediaCache({ transport: apiMediaTransport(api()), storage: pageStorage(fetch) });

describe("upload paths", () => {
  const cases: [string, number, MediaKind, string][] = [
    ["a small photo by one PUT", 3000, "photo", "single"],
    ["a 5 MiB file as one sealed file in parts", 5242880, "file", "whole"],
    ["a short video in chunks", 3 * 1048576 + 5, "video", "chunked"],
    ["an empty video as one sealed chunk", 0, "video", "chunked"],
  ];
  for (const [what, size, kind, path] of cases) {
    it(`stores ${what} and opens it again`, async () => {
      expect(choosePath(kind, size, null)).toBe(path);
      const file = bytes(size);
      const d = await upload(file, kind);
      expect(d.size).toBe(size);
      expect(formatOf(d)?.kind).toBe(path === "chunked" ? "chunked" : "whole");
      const blob = await cache().download(d);
      expectSameBytes(new Uint8Array(await blob.arrayBuffer()), file);
    }, 60_000);
  }
  it("chooses the path by kind and size", () => {
    expect(choosePath("photo", 5242879, null)).toBe("single");
    expect(choosePath("photo", 5242880, null)).toBe("whole");
    expect(choosePath("file", 16777216, null)).toBe("chunked");
  });
});

describe("resuming and integrity", () => {
  it("resumes an interrupted chunked upload from the stored parts, with the same key", async () => {
    const file = bytes(20 * 1048576);
    const controller = new AbortController();
    let saved: MultipartState | null = null;
    let stored = 0;
    const first: StorageClient = {
      ...pageStorage(fetch),
      async put(url, body, o) {
        await pageStorage(fetch).put(url, body, o);
        if (++stored === 1) controller.abort();
      },
    };
    await expect(upload(file, "file", { storage: first, signal: controller.signal, onSave: (s) => (saved = s) })).rejects.toThrow("The upload was cancelled.");
    expect(saved).not.toBeNull();
    let sentAgain = 0;
    const second: StorageClient = {
      ...pageStorage(fetch),
      async put(url, body, o) {
        sentAgain += body.byteLength;
        await pageStorage(fetch).put(url, body, o);
      },
    };
    const d = await upload(file, "file", { storage: second, saved });
    expect(d.key).toBe(saved!.key);
    expect(d.file_key).toBe(saved!.file_key);
    expect(sentAgain).toBeGreaterThan(0);
    expect(sentAgain).toBeLessThan(d.size! + 16 * 20);
    const blob = await cache().download(d);
    expectSameBytes(new Uint8Array(await blob.arrayBuffer()), file);
  }, 120_000);

  it("refuses a file whose plaintext changed since its upload started", async () => {
    let saved: MultipartState | null = null;
    const controller = new AbortController();
    const storage: StorageClient = { ...pageStorage(fetch), put: async () => controller.abort() };
    await upload(bytes(17 * 1048576), "file", { storage, signal: controller.signal, onSave: (s) => (saved = s) }).catch(() => undefined);
    const changed = bytes(17 * 1048576);
    changed[5] = changed[5]! ^ 1;
    await expect(upload(changed, "file", { saved })).rejects.toThrow("The file changed since the upload started, so it is starting again.");
  }, 60_000);

  it("refuses a tampered chunk in full reads and still reads ranges that do not touch it", async () => {
    const file = bytes(3 * 1048576);
    const d = await upload(file, "video");
    const part = join(svc.dir, "media", d.key, "1");
    const stored = readFileSync(part);
    stored[1048576 + 16 + 100] = stored[1048576 + 16 + 100]! ^ 1; // inside the second sealed chunk
    writeFileSync(part, stored);
    await expect(cache().download(d)).rejects.toThrow(INTEGRITY);
    const pieces: Uint8Array[] = [];
    for await (const p of cache().stream(d, { start: 10, end: 1000 })) pieces.push(p.slice());
    expectSameBytes(Buffer.concat(pieces), file.subarray(10, 1001));
    await expect((async () => {
      for await (const _ of cache().stream(d, { start: 1048576, end: 1048600 })) void _;
    })()).rejects.toThrow(INTEGRITY);
  }, 60_000);

  it("renews an address that expired between two ranges", async () => {
    const d = await upload(bytes(2 * 1048576), "video");
    const c = cache();
    const stale = (await apiMediaTransport(api()).downloadUrl(d.key)).url;
    await new Promise((r) => setTimeout(r, 2200));
    const pieces: Uint8Array[] = [];
    for await (const p of c.stream(d, { start: 0, end: 99 }, stale)) pieces.push(p.slice());
    expectSameBytes(Buffer.concat(pieces), bytes(100));
  }, 30_000);
});
