import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { envelope, signUp, sleep, startTestService, withDevice, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService({ mediaUrlSeconds: 2 });
});
afterAll(() => svc.close());

const bytes = (n: number, seed = 7) => Uint8Array.from({ length: n }, (_, i) => (i * seed + 3) % 256);
const put = (url: string, body: Uint8Array, headers: Record<string, string> = {}) => fetch(url, { method: "PUT", body: body as Uint8Array<ArrayBuffer>, headers });
const get = (url: string, range?: string) => fetch(url, { headers: range ? { Range: range } : {} });

async function people(): Promise<{ ann: TestUser; bob: TestUser; eve: TestUser; chat: string; post: (attachments: string[]) => Promise<void> }> {
  const [ann, bob, eve] = [await signUp(svc, "ann"), await signUp(svc, "bob"), await signUp(svc, "eve")];
  const { id, keys } = await withDevice(ann);
  const chat = (await ann.api("POST", "/api/chats", { kind: "group", title: "Room", member_ids: [bob.id] })).body.id as string;
  const post = async (attachments: string[]) => {
    const res = await ann.api("POST", `/api/chats/${chat}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(id, keys), attachments });
    expect(res.status).toBe(201);
  };
  return { ann, bob, eve, chat, post };
}

describe("uploads", () => {
  it("stores a single upload and serves it to members of the chat it was sent in, by range", async () => {
    const { ann, bob, eve, chat, post } = await people();
    const slot = await ann.api("POST", "/api/media/uploads", { chat_id: chat, size: 3000 });
    expect(slot.status).toBe(200);
    const file = bytes(3000);
    expect((await put(slot.body.url, file, { "Content-Type": "application/octet-stream" })).status).toBe(200);
    // Only ciphertext lands on disk, byte for byte what was sent.
    expect(new Uint8Array(readFileSync(join(svc.dir, "media", slot.body.key, "1")))).toEqual(file);

    expect((await bob.api("GET", `/api/media/url?key=${slot.body.key}&v=2`)).status).toBe(404);
    await post([slot.body.key]);
    const address = await bob.api("GET", `/api/media/url?key=${slot.body.key}&v=2`);
    expect(address.status).toBe(200);
    expect((await eve.api("GET", `/api/media/url?key=${slot.body.key}&v=2`)).status).toBe(404);

    const whole = await get(address.body.url);
    expect(whole.status).toBe(200);
    expect(new Uint8Array(await whole.arrayBuffer())).toEqual(file);
    const cases: [string, number, string | null, Uint8Array | null][] = [
      ["bytes=10-19", 206, "bytes 10-19/3000", file.subarray(10, 20)],
      ["bytes=2990-", 206, "bytes 2990-2999/3000", file.subarray(2990)],
      ["bytes=-5", 206, "bytes 2995-2999/3000", file.subarray(2995)],
      ["bytes=2000-9999", 206, "bytes 2000-2999/3000", file.subarray(2000)],
      ["bytes=3000-", 416, "bytes */3000", null],
      ["bytes=-0", 416, "bytes */3000", null],
      ["bytes=0-1,5-6", 200, null, file],
    ];
    for (const [range, status, contentRange, body] of cases) {
      const res = await get(address.body.url, range);
      expect([range, res.status, res.headers.get("content-range")]).toEqual([range, status, contentRange]);
      if (body) expect(new Uint8Array(await res.arrayBuffer())).toEqual(body);
    }
  });

  it("refuses an address that is forged, reused for another part, or expired", async () => {
    const { ann, chat } = await people();
    const slot = await ann.api("POST", "/api/media/multipart", { chat_id: chat, size: 2048, part_size: 1024 });
    const urls = (await ann.api("POST", "/api/media/multipart/urls", { key: slot.body.key, parts: [1, 2] })).body.urls;
    const forged = urls["1"].replace(/signature=[^&]+/, "signature=" + "A".repeat(43));
    expect((await put(forged, bytes(1024))).status).toBe(403);
    expect((await put(urls["1"].replace("/1?", "/2?"), bytes(1024))).status).toBe(403);
    await sleep(2100);
    expect((await put(urls["2"], bytes(1024))).status).toBe(403);
  });
});

describe("multipart uploads", () => {
  it("keeps stored parts across an interruption, completes only with every part, and reads across parts", async () => {
    const { ann, bob, chat, post } = await people();
    const file = bytes(2500, 13);
    const start = await ann.api("POST", "/api/media/multipart", { chat_id: chat, size: 2500, part_size: 1024 });
    expect(start.body).toMatchObject({ parts: 3, part_size: 1024 });
    const key = start.body.key as string;
    const urls = (await ann.api("POST", "/api/media/multipart/urls", { key, parts: [1, 2, 3] })).body.urls;
    expect((await put(urls["2"], file.subarray(1024, 2048))).status).toBe(200);
    // A part of the wrong length is refused and not stored.
    expect((await put(urls["1"], file.subarray(0, 1000))).status).toBe(400);
    expect((await ann.api("GET", `/api/media/multipart/parts?key=${key}`)).body).toEqual({ parts: [{ part: 2 }] });
    expect((await ann.api("POST", "/api/media/multipart/complete", { key })).status).toBe(409);
    expect((await bob.api("GET", `/api/media/multipart/parts?key=${key}`)).status).toBe(404);

    expect((await put(urls["1"], file.subarray(0, 1024))).status).toBe(200);
    expect((await put(urls["3"], file.subarray(2048))).status).toBe(200);
    expect((await ann.api("POST", "/api/media/multipart/complete", { key })).status).toBe(204);
    expect((await ann.api("GET", `/api/media/multipart/parts?key=${key}`)).status).toBe(404);
    await post([key]);
    const url = (await bob.api("GET", `/api/media/url?key=${key}&v=2`)).body.url;
    const res = await get(url, "bytes=1000-2100");
    expect(res.status).toBe(206);
    expect(new Uint8Array(await res.arrayBuffer())).toEqual(file.subarray(1000, 2101));
  });

  it("forgets an aborted upload and its bytes", async () => {
    const { ann, chat } = await people();
    const key = (await ann.api("POST", "/api/media/multipart", { chat_id: chat, size: 1024, part_size: 1024 })).body.key;
    const url = (await ann.api("POST", "/api/media/multipart/urls", { key, parts: [1] })).body.urls["1"];
    await put(url, bytes(1024));
    expect((await ann.api("DELETE", `/api/media/multipart?key=${key}`)).status).toBe(204);
    expect(readdirSync(join(svc.dir, "media")).includes(key)).toBe(false);
    expect((await ann.api("GET", `/api/media/multipart/parts?key=${key}`)).status).toBe(404);
  });
});
