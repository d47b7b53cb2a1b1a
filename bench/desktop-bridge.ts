// The command bridge against plain loopback HTTP, in the same page and the same run:
//  - the round trip of a 1 MiB raw body (test_echo against a POST to an echo server);
//  - a 64 MiB stream into the page (a channel against a streamed HTTP download).
// It prints medians and the ratios, and the host's peak memory during the streams.
//
// Run under a display: xvfb-run -a npx tsx desktop-bridge.ts
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { DesktopHost, HOST_BINARY } from "../tests/e2e/lib/desktop";

const MIB = 1 << 20;
const STREAM_BYTES = 64 * MIB;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 15);
const STREAMS = Number(process.env.BENCH_STREAMS ?? 5);

const piece = Buffer.alloc(MIB, 0x5a);
function serve(req: IncomingMessage, res: ServerResponse) {
  const cors = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "content-type",
    "access-control-allow-methods": "GET, POST",
  };
  if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
  if (req.url === "/echo") {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      res.writeHead(200, { ...cors, "content-type": "application/octet-stream", "content-length": body.length });
      res.end(body);
    });
    return;
  }
  // A streamed download written piece by piece, as a server would send a large file.
  res.writeHead(200, { ...cors, "content-type": "application/octet-stream", "content-length": STREAM_BYTES });
  let sent = 0;
  const pump = () => {
    while (sent < STREAM_BYTES) {
      sent += piece.length;
      if (!res.write(piece)) return res.once("drain", pump);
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
  const out = execFileSync("pgrep", ["-n", "-f", `${HOST_BINARY} --automation`]).toString().trim();
  return Number(out);
}

function peakKiB(pid: number): number {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
}

async function main() {
  const server = createServer(serve);
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const port = (server.address() as { port: number }).port;
  const host = await DesktopHost.launch();
  try {
    const pid = hostPid();
    const result = await host.run<{ bridge: number[]; http: number[] }>(
      `
      const [rounds, url] = args;
      const body = new Uint8Array(1 << 20);
      const bridge = [], http = [];
      for (let i = 0; i < rounds + 2; i++) {
        let t = performance.now();
        const a = await tovelHost.invokeRaw("test_echo", body);
        const tb = performance.now() - t;
        t = performance.now();
        const r = await fetch(url, { method: "POST", body, headers: { "content-type": "application/octet-stream" } });
        const b = new Uint8Array(await r.arrayBuffer());
        const th = performance.now() - t;
        if (a.length !== body.length || b.length !== body.length) throw new Error("short echo");
        if (i >= 2) { bridge.push(tb); http.push(th); }
      }
      return { bridge, http };
    `,
      ROUNDS,
      `http://127.0.0.1:${port}/echo`,
    );
    const before = peakKiB(pid);
    const streams = await host.run<{ channel: number[]; http: number[] }>(
      `
      const [count, size, url] = args;
      const channel = [], http = [];
      for (let i = 0; i < count; i++) {
        let total = 0;
        let t = performance.now();
        const ch = await tovelHost.openChannel((m) => { if (m.kind === "bytes") total += m.bytes.length; });
        await tovelHost.invoke("test_stream", { channel: ch.id, bytes: size, piece: 65536 });
        await ch.done;
        channel.push(performance.now() - t);
        if (total !== size) throw new Error("short channel stream " + total);
        total = 0;
        t = performance.now();
        const reader = (await fetch(url)).body.getReader();
        for (;;) { const { done, value } = await reader.read(); if (done) break; total += value.length; }
        http.push(performance.now() - t);
        if (total !== size) throw new Error("short download " + total);
      }
      return { channel, http };
    `,
      STREAMS,
      STREAM_BYTES,
      `http://127.0.0.1:${port}/stream`,
    );
    const after = peakKiB(pid);

    const rtBridge = median(result.bridge);
    const rtHttp = median(result.http);
    const chMs = median(streams.channel);
    const httpMs = median(streams.http);
    const mibps = (ms: number) => (STREAM_BYTES / MIB / (ms / 1000)).toFixed(0);
    console.log(`1 MiB round trip: bridge ${rtBridge.toFixed(2)} ms, loopback HTTP ${rtHttp.toFixed(2)} ms (median of ${ROUNDS})`);
    console.log(`  bridge speed / HTTP speed: ${(rtHttp / rtBridge).toFixed(2)}x`);
    console.log(`64 MiB stream: channel ${chMs.toFixed(0)} ms (${mibps(chMs)} MiB/s), loopback HTTP ${httpMs.toFixed(0)} ms (${mibps(httpMs)} MiB/s) (median of ${STREAMS})`);
    console.log(`  channel throughput / HTTP throughput: ${(httpMs / chMs).toFixed(2)}x (goal at least 0.5x)`);
    console.log(`host peak memory: ${(before / 1024).toFixed(0)} MiB before the streams, ${(after / 1024).toFixed(0)} MiB after (${((after - before) / 1024).toFixed(0)} MiB more for ${STREAMS} streams of 64 MiB)`);
  } finally {
    await host.quit();
    server.close();
  }
}

await main();
