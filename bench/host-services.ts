// The host's native services in the real host, each against a reference measured in this run:
//  - api_fetch: 256 MiB from a loopback server into the page, against the page's own fetch of
//    the same bytes from the same server (goal: at least 0.8x). Both end in the page, so both pay
//    for the web view's intake of the bytes, which is the ceiling of anything the page receives;
//
//  - the media stream server: plaintext served in 8 MiB answers, against OpenSSL's AES-256-GCM
//    decryption of the same chunks in memory (goal: at least 0.5x);
//  - the host's extra memory (resident set above its level before) during a 1 GiB fetch and a
//    1 GiB save (goal: under 64 MiB each).
//
// Run under a display: xvfb-run -a npx tsx host-services.ts
import { execFileSync } from "node:child_process";
import { createCipheriv, createDecipheriv, randomBytes } from "node:crypto";
import { readFileSync, rmSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { join } from "node:path";
import { DesktopHost, HOST_BINARY } from "../tests/e2e/lib/desktop";

const MIB = 1 << 20;
const FETCH_BYTES = Number(process.env.BENCH_FETCH_MIB ?? 256) * MIB;
const BIG_BYTES = Number(process.env.BENCH_BIG_MIB ?? 1024) * MIB;
const MEDIA_BYTES = Number(process.env.BENCH_MEDIA_MIB ?? 256) * MIB;
const CHUNK = MIB;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);

const piece = Buffer.alloc(MIB, 0x5a);
let media: Buffer = Buffer.alloc(0);

function serve(req: IncomingMessage, res: ServerResponse) {
  const url = new URL(req.url!, "http://x");
  if (url.pathname === "/media") {
    const m = /bytes=(\d+)-(\d+)/.exec(req.headers.range ?? "");
    const from = m ? Number(m[1]) : 0;
    const to = m ? Math.min(Number(m[2]), media.length - 1) : media.length - 1;
    res.writeHead(m ? 206 : 200, { "content-length": to - from + 1 });
    return res.end(media.subarray(from, to + 1));
  }
  // A streamed download of the asked size, written piece by piece as a server sends a large file.
  // The page's own fetch comes from the app's origin, so the answer allows it.
  const total = Number(url.searchParams.get("bytes"));
  res.writeHead(200, { "content-type": "application/octet-stream", "content-length": total, "access-control-allow-origin": "*" });
  let sent = 0;
  const pump = () => {
    while (sent < total) {
      const n = Math.min(piece.length, total - sent);
      sent += n;
      if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) return res.once("drain", pump);
    }
    res.end();
  };
  pump();
}

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

function hostPid(): number {
  return Number(execFileSync("pgrep", ["-n", "-f", `${HOST_BINARY} --automation`]).toString().trim());
}

function rssKiB(pid: number): number {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
}

/** Runs work while sampling the host's resident set; answers the peak above the level before. */
async function extraMemory<T>(pid: number, work: () => Promise<T>): Promise<{ result: T; extraMiB: number }> {
  const base = rssKiB(pid);
  let peak = base;
  const timer = setInterval(() => {
    peak = Math.max(peak, rssKiB(pid));
  }, 20);
  try {
    const result = await work();
    peak = Math.max(peak, rssKiB(pid));
    return { result, extraMiB: (peak - base) / 1024 };
  } finally {
    clearInterval(timer);
  }
}

const FETCH_IN_PAGE = `
  const [url] = args;
  let total = 0;
  const t = performance.now();
  const channel = await tovelHost.openChannel((m) => { if (m.kind === "bytes") total += m.bytes.length; });
  const description = { method: "GET", url, headers: [], channel: channel.id };
  const head = await tovelHost.invokeRaw("api_fetch", new Uint8Array(0), { "x-tovel-fetch": encodeURIComponent(JSON.stringify(description)) });
  await channel.done;
  return { ms: performance.now() - t, total, status: head.status };
`;

// The same bytes through the web view's own network stack, read as they arrive.
const PAGE_FETCH = `
  const [url] = args;
  let total = 0;
  const t = performance.now();
  const answer = await fetch(url);
  const reader = answer.body.getReader();
  for (;;) { const { done, value } = await reader.read(); if (done) break; total += value.length; }
  return { ms: performance.now() - t, total, status: answer.status };
`;

const SAVE_IN_PAGE = `
  const [path, size] = args;
  await tovelHost.invoke("test_save_answer", { path });
  const id = await tovelHost.invoke("save_begin", { name: "bench.bin" });
  const block = new Uint8Array(4 << 20).fill(7);
  const t = performance.now();
  for (let offset = 0; offset < size; offset += block.length) {
    await tovelHost.invokeRaw("save_write", block, { "x-tovel-save": id, "x-tovel-offset": String(offset) });
  }
  await tovelHost.invoke("save_finish", { id, size });
  return performance.now() - t;
`;

function sealMedia(key: Buffer, iv: Buffer, plain: Buffer): Buffer {
  const n = Math.max(1, Math.ceil(plain.length / CHUNK));
  const parts: Buffer[] = [];
  for (let i = 0; i < n; i++) {
    const cipher = createCipheriv("aes-256-gcm", key, nonce(iv, i));
    cipher.setAAD(aad(i, i === n - 1));
    parts.push(cipher.update(plain.subarray(i * CHUNK, (i + 1) * CHUNK)), cipher.final(), cipher.getAuthTag());
  }
  return Buffer.concat(parts);
}
function nonce(iv: Buffer, i: number): Buffer {
  const n = Buffer.from(iv);
  n.writeUInt32BE((n.readUInt32BE(8) ^ i) >>> 0, 8);
  return n;
}
function aad(i: number, last: boolean): Buffer {
  const ad = Buffer.concat([Buffer.from("tovel.media.v2"), Buffer.alloc(5)]);
  ad.writeUInt32BE(i, 14);
  ad[18] = last ? 1 : 0;
  return ad;
}

async function main() {
  const server = createServer(serve);
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  const host = await DesktopHost.launch();
  const mibps = (bytes: number, ms: number) => bytes / MIB / (ms / 1000);
  try {
    const pid = hostPid();

    // ---- api_fetch against the page's own fetch ----
    const fetchUrl = `${origin}/stream?bytes=${FETCH_BYTES}`;
    const hostMs: number[] = [];
    const pageMs: number[] = [];
    for (let i = 0; i < ROUNDS + 1; i++) {
      const r = await host.run<{ ms: number; total: number; status: number }>(FETCH_IN_PAGE, fetchUrl);
      if (r.total !== FETCH_BYTES || r.status !== 200) throw new Error(`short fetch: ${r.total}`);
      const p = await host.run<{ ms: number; total: number; status: number }>(PAGE_FETCH, fetchUrl);
      if (p.total !== FETCH_BYTES || p.status !== 200) throw new Error(`short page fetch: ${p.total}`);
      if (i === 0) continue; // the first round warms both up
      hostMs.push(r.ms);
      pageMs.push(p.ms);
    }
    const h = median(hostMs);
    const c = median(pageMs);
    console.log(
      `api_fetch ${FETCH_BYTES / MIB} MiB into the page: ${h.toFixed(0)} ms (${mibps(FETCH_BYTES, h).toFixed(0)} MiB/s); ` +
        `the page's own fetch: ${c.toFixed(0)} ms (${mibps(FETCH_BYTES, c).toFixed(0)} MiB/s) (median of ${ROUNDS})`,
    );
    const ratio = c / h;
    console.log(`  api_fetch throughput / page fetch throughput: ${ratio.toFixed(2)}x (goal at least 0.8x: ${ratio >= 0.8 ? "met" : "NOT met"})`);
    // The bridge's own ceiling: the same bytes made inside the host and streamed to the page.
    const bridgeMs: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      bridgeMs.push(
        await host.run<number>(
          `
          const [size] = args;
          const t = performance.now();
          const ch = await tovelHost.openChannel(() => undefined);
          await tovelHost.invoke("test_stream", { channel: ch.id, bytes: size, piece: 524288 });
          await ch.done;
          return performance.now() - t;
        `,
          FETCH_BYTES,
        ),
      );
    }
    const b = median(bridgeMs);
    console.log(
      `  the page bridge alone (bytes made in the host): ${b.toFixed(0)} ms (${mibps(FETCH_BYTES, b).toFixed(0)} MiB/s); ` +
        `api_fetch / bridge alone: ${(b / h).toFixed(2)}x`,
    );

    // ---- the media stream server against in-memory decryption ----
    const key = randomBytes(32);
    const iv = randomBytes(12);
    const plain = randomBytes(MEDIA_BYTES);
    media = sealMedia(key, iv, plain);
    const opened = await host.run<{ base: string; id: string }>(
      `
      const [url, fileKey, iv, size] = args;
      const base = await tovelHost.invoke("shell_media_stream_base");
      const id = await tovelHost.invoke("media_stream_open", { args: { url, fileKey, iv, size, chunkSize: ${CHUNK}, mime: "video/mp4" } });
      return { base, id };
    `,
      `${origin}/media`,
      key.toString("base64"),
      iv.toString("base64"),
      MEDIA_BYTES,
    );
    const serverMs: number[] = [];
    const decryptMs: number[] = [];
    for (let round = 0; round < ROUNDS + 1; round++) {
      let t = performance.now();
      for (let first = 0; first < MEDIA_BYTES; ) {
        const r = await fetch(opened.base + opened.id, { headers: { range: `bytes=${first}-` } });
        const body = new Uint8Array(await r.arrayBuffer());
        if (r.status !== 206 || body.length === 0) throw new Error(`media answer ${r.status}`);
        if (round === 1 && first === 0 && Buffer.compare(Buffer.from(body.subarray(0, 64)), plain.subarray(0, 64)) !== 0) {
          throw new Error("media bytes differ");
        }
        first += body.length;
      }
      const served = performance.now() - t;
      t = performance.now();
      const n = MEDIA_BYTES / CHUNK;
      for (let i = 0; i < n; i++) {
        const at = i * (CHUNK + 16);
        const d = createDecipheriv("aes-256-gcm", key, nonce(iv, i));
        d.setAAD(aad(i, i === n - 1));
        d.setAuthTag(media.subarray(at + CHUNK, at + CHUNK + 16));
        d.update(media.subarray(at, at + CHUNK));
        d.final();
      }
      const decrypted = performance.now() - t;
      if (round === 0) continue;
      serverMs.push(served);
      decryptMs.push(decrypted);
    }
    const s = median(serverMs);
    const d = median(decryptMs);
    console.log(
      `media stream server, ${MEDIA_BYTES / MIB} MiB in 8 MiB answers: ${s.toFixed(0)} ms (${mibps(MEDIA_BYTES, s).toFixed(0)} MiB/s); ` +
        `AES-256-GCM in memory: ${d.toFixed(0)} ms (${mibps(MEDIA_BYTES, d).toFixed(0)} MiB/s) (median of ${ROUNDS})`,
    );
    console.log(`  served plaintext / in-memory decryption: ${(d / s).toFixed(2)}x (goal at least 0.5x)`);
    media = Buffer.alloc(0);

    // ---- memory during a 1 GiB fetch and a 1 GiB save ----
    const big = await extraMemory(pid, () =>
      host.run<{ ms: number; total: number }>(FETCH_IN_PAGE, `${origin}/stream?bytes=${BIG_BYTES}`),
    );
    if (big.result.total !== BIG_BYTES) throw new Error("short 1 GiB fetch");
    console.log(`host extra memory during a ${BIG_BYTES / MIB} MiB fetch: ${big.extraMiB.toFixed(1)} MiB (goal under 64 MiB)`);
    const target = join(host.folders.root, "bench-save.bin");
    const saved = await extraMemory(pid, () => host.run<number>(SAVE_IN_PAGE, target, BIG_BYTES));
    rmSync(target, { force: true });
    console.log(
      `host extra memory during a ${BIG_BYTES / MIB} MiB save: ${saved.extraMiB.toFixed(1)} MiB (goal under 64 MiB); ` +
        `${mibps(BIG_BYTES, saved.result).toFixed(0)} MiB/s`,
    );
  } finally {
    await host.quit();
    server.close();
  }
}

await main();
