// Attachment throughput through the client's whole path against the reference service on
// loopback, each against raw AES-256-GCM on the same bytes in the same run (goal: at least 0.5x):
//  1. upload: the file sealed into the spool (files on disk here, as the host's spool keeps them),
//     read back from it, encrypted in the chunked format and sent in parts to storage;
//  2. download: the stored chunks fetched by range, authenticated, decrypted and written to a
//     file as a save does.
// The reference is one AES-256-GCM pass over the plaintext in 1 MiB chunks (WebCrypto, the same
// primitive the client uses), so a ratio of 1 means the path costs one encryption and no more.
// Size: BENCH_MEDIA_MIB (default 256).
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync, statSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ApiClient } from "../apps/web/src/api/client";
import { TestService } from "../apps/web/src/crypto/engine/testing/service";
import { MediaCache } from "../apps/web/src/media/engine/cache";
import { RequestProgress } from "../apps/web/src/media/engine/progress";
import { SealedSpool } from "../apps/web/src/media/engine/spool";
import { apiMediaTransport, pageStorage } from "../apps/web/src/media/engine/transport";
import { runUpload } from "../apps/web/src/media/engine/upload";
import type { SpooledFile, UploadSpool } from "../apps/web/src/platform/types";

const MIB = 1 << 20;
const SIZE = Number(process.env.BENCH_MEDIA_MIB ?? 256) * MIB;

/** The platform spool as files in a folder, as the host keeps them. */
function folderSpool(dir: string): UploadSpool {
  mkdirSync(dir, { recursive: true });
  return {
    async put(id, file) {
      const fd = openSync(join(dir, id), "w");
      try {
        for (let at = 0; at < file.size; at += 8 * MIB) writeSync(fd, new Uint8Array(await file.slice(at, at + 8 * MIB).arrayBuffer()));
      } finally {
        closeSync(fd);
      }
      return true;
    },
    async open(id): Promise<SpooledFile | null> {
      const path = join(dir, id);
      let size: number;
      try {
        size = statSync(path).size;
      } catch {
        return null;
      }
      return {
        size,
        async read(start, end) {
          const fd = openSync(path, "r");
          try {
            const out = Buffer.alloc(end - start);
            let got = 0;
            while (got < out.length) {
              const n = readSync(fd, out, got, out.length - got, start + got);
              if (n === 0) break;
              got += n;
            }
            return new Uint8Array(out.buffer, out.byteOffset, got);
          } finally {
            closeSync(fd);
          }
        },
      };
    },
    async delete(id) {
      rmSync(join(dir, id), { force: true });
    },
    async ids() {
      return readdirSync(dir);
    },
  };
}

async function rawGcm(plain: Uint8Array<ArrayBuffer>): Promise<number> {
  const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt"]);
  const iv = new Uint8Array(12);
  const t = performance.now();
  for (let at = 0; at < plain.length; at += MIB) {
    new DataView(iv.buffer).setUint32(8, at / MIB);
    await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, plain.subarray(at, at + MIB));
  }
  return performance.now() - t;
}

async function main() {
  const plain = new Uint8Array(SIZE);
  for (let at = 0; at < SIZE; at += 65536) crypto.getRandomValues(plain.subarray(at, at + 65536));
  const work = mkdtempSync(join(tmpdir(), "tovel-bench-media-"));
  const svc = await TestService.start();
  try {
    const ann = await svc.signUp("ann");
    const api = new ApiClient({ baseUrl: svc.url, token: () => ann.token });
    const chatId = ((await api.request("POST", "/api/chats/self")) as { id: string }).id;
    const pickleKey = crypto.getRandomValues(new Uint8Array(32));
    const spool = await SealedSpool.create(folderSpool(join(work, "spool")), pickleKey);
    const deps = {
      transport: apiMediaTransport(api),
      storage: pageStorage(fetch),
      now: () => Date.now(),
      sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)),
      rate: new RequestProgress({ now: () => Date.now(), every: () => () => undefined }),
    };

    const reference = await rawGcm(plain);

    let t = performance.now();
    if (!(await spool.put("bench", new Blob([plain])))) throw new Error("the spool refused the file");
    const spooled = performance.now() - t;
    const file = await spool.open("bench");
    if (!file) throw new Error("the spool lost the file");
    const descriptor = await runUpload(deps, {
      chatId,
      kind: "video",
      meta: { mime: "video/mp4", name: "bench.mp4" },
      file,
      saved: null,
      save: async () => undefined,
      progress: () => undefined,
      retrying: () => undefined,
      signal: new AbortController().signal,
    });
    const upload = performance.now() - t;

    const cache = new MediaCache({ transport: apiMediaTransport(api), storage: pageStorage(fetch) });
    const target = join(work, "saved.bin");
    t = performance.now();
    const fd = openSync(target, "w");
    try {
      for await (const block of cache.plainStream(descriptor)) writeSync(fd, block);
    } finally {
      closeSync(fd);
    }
    const download = performance.now() - t;
    if (!Buffer.from(readFileSync(target)).equals(Buffer.from(plain.buffer, plain.byteOffset, plain.byteLength))) throw new Error("the saved file differs");

    const mibps = (ms: number) => (SIZE / MIB / (ms / 1000)).toFixed(0);
    console.log(`raw AES-256-GCM over ${SIZE / MIB} MiB: ${reference.toFixed(0)} ms (${mibps(reference)} MiB/s)`);
    console.log(`upload (spool, encrypt, parts to storage): ${upload.toFixed(0)} ms (${mibps(upload)} MiB/s), of which sealing into the spool ${spooled.toFixed(0)} ms`);
    console.log(`  upload throughput / raw AES-256-GCM: ${(reference / upload).toFixed(2)}x (goal at least 0.5x)`);
    console.log(`download (ranges, authenticate, decrypt, save): ${download.toFixed(0)} ms (${mibps(download)} MiB/s)`);
    console.log(`  download throughput / raw AES-256-GCM: ${(reference / download).toFixed(2)}x (goal at least 0.5x)`);
  } finally {
    await svc.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
