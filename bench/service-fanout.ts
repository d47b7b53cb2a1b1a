// Messages posted to one group chat and fanned out to 50 connected sockets over loopback.
// Figures: the highest rate at which every message reaches all 50 sockets (closed loop), and the
// post latency (p50, p99) while messages are offered at a steady 1,000 a second, and the server's
// CPU time a message. The same load runs against a bare relay (no checks, no storage) in the same
// run. Goals: CPU a message at most 1.3x the relay's, fan-out at least 0.8x the relay's and at
// least 1,000 messages a second, p99 of a post under 20 ms.
// With --pictures the group and every member have a 100 KB picture, as real ones mostly do.
import { spawn, type ChildProcess } from "node:child_process";
import { Agent, request } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { generateKeyPairSync, randomBytes, sign } from "node:crypto";

const root = process.cwd();
const require = createRequire(join(root, "apps", "service", "package.json"));
const WebSocket = require("ws") as typeof import("ws").WebSocket;

const SOCKETS = 50;
const CLOSED_LOOP_MESSAGES = 4000;
const CONCURRENCY = 16;
const STEADY_RATE = 1000;
const STEADY_SECONDS = 5;
const GOAL_RATE = 1000;
const GOAL_P99_MS = 20;
const GOAL_CPU_RATIO = 1.3;
const GOAL_FANOUT_RATIO = 0.8;
const PICTURES = process.argv.includes("--pictures");
const PICTURE_BYTES = 100 * 1024;
const loader = `file://${join(root, "apps", "service", "node_modules", "tsx", "dist", "loader.mjs")}`;

const agent = new Agent({ keepAlive: true, maxSockets: 64 });

function post(url: string, path: string, body: unknown, token?: string): Promise<{ status: number; body: any }> {
  return call(url, "POST", path, body, token);
}

function call(url: string, method: string, path: string, body: unknown, token?: string): Promise<{ status: number; body: any }> {
  const payload = JSON.stringify(body ?? {});
  const target = new URL(path, url);
  return new Promise((resolve, reject) => {
    const req = request(
      { agent, host: target.hostname, port: target.port, path: target.pathname, method, headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload), ...(token ? { Authorization: `Bearer ${token}` } : {}) } },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          resolve({ status: res.statusCode ?? 0, body: text ? JSON.parse(text) : null });
        });
      },
    );
    req.on("error", reject);
    req.end(payload);
  });
}

function startChild(args: string[]): Promise<{ child: ChildProcess; url: string }> {
  const extra = process.env.BENCH_NODE_ARGS ? process.env.BENCH_NODE_ARGS.split(" ") : [];
  const child = spawn(process.execPath, [...extra, "--import", loader, ...args], { cwd: root, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (http:\/\/\S+)/.exec(seen);
      if (match) resolve({ child, url: match[1] });
    });
    child.once("exit", (code) => reject(new Error(`${args[0]} exited with ${code} before listening`)));
  });
}

/**
 * A minimal Socket.IO receiver speaking Engine.IO 4 over WebSocket by hand: it answers pings and
 * picks the message id out of each event without decoding the whole packet. The load on the
 * server is the same as with the full client, while the receiving side costs far less of the
 * machine the server shares with it.
 */
class Receiver {
  private readonly handlers = new Set<(id: string) => void>();
  constructor(private readonly ws: InstanceType<typeof WebSocket>) {
    ws.on("message", (data: Buffer) => {
      const text = data.toString("utf8");
      if (text === "2") return ws.send("3");
      if (!text.startsWith('42["message.new"')) return;
      const match = /"id":"([0-9a-f-]{36})"/.exec(text);
      if (match) for (const handler of this.handlers) handler(match[1]);
    });
  }
  on(handler: (id: string) => void) {
    this.handlers.add(handler);
  }
  off(handler: (id: string) => void) {
    this.handlers.delete(handler);
  }
  close() {
    this.ws.close();
  }
}

function connect(url: string, auth: Record<string, unknown>): Promise<Receiver> {
  const ws = new WebSocket(`${url.replace(/^http/, "ws")}/socket.io/?EIO=4&transport=websocket`);
  return new Promise((resolve, reject) => {
    ws.on("error", reject);
    ws.on("message", function opening(data: Buffer) {
      const text = data.toString("utf8");
      if (text.startsWith("0")) ws.send(`40${JSON.stringify(auth)}`);
      else if (text.startsWith("40")) {
        ws.off("message", opening);
        resolve(new Receiver(ws));
      } else if (text.startsWith("44")) reject(new Error(`connect refused: ${text}`));
    });
  });
}
type ClientSocket = Receiver;

const unpad = (s: string) => s.replace(/=+$/, "");

/** CPU time (user + system) a process has used so far, in ms, from /proc. */
function cpuMs(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

interface Target {
  url: string;
  pid: number;
  sockets: ClientSocket[];
  /** Posts one message and answers its latency in ms; the record id is passed to `onStored`. */
  send(onStored: (id: string) => void): Promise<number>;
}

async function prepareService(url: string, pid: number): Promise<Target> {
  // Phone sign-in with the fixed demo codes keeps set-up fast: no password hashing for 50 people.
  const tokens: { id: string; token: string }[] = [];
  for (let i = 0; i < SOCKETS; i++) {
    const phone = `+1555${String(1000000 + i)}`;
    const start = await post(url, "/auth/phone/start", { phone, client: "native" });
    const verify = await post(url, "/auth/phone/verify", { start_token: start.body.start_token, code: "123456", client: "native" });
    tokens.push({ id: verify.body.user.id, token: verify.body.token });
  }
  const poster = tokens[0];
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const ed25519 = unpad(Buffer.from(publicKey.export({ format: "jwk" }).x!, "base64url").toString("base64"));
  const curve25519 = unpad(randomBytes(32).toString("base64"));
  const key = unpad(randomBytes(32).toString("base64"));
  const signed = JSON.stringify({ key, signature: unpad(sign(null, Buffer.from(key), privateKey).toString("base64")) });
  const device = await post(url, "/api/devices", { name: "bench", platform: "desktop", curve25519, ed25519, one_time_keys: { k1: signed }, fallback_key: null }, poster.token);
  const chat = await post(url, "/api/chats", { kind: "group", title: "Bench", member_ids: tokens.slice(1).map((t) => t.id) }, poster.token);
  if (chat.status !== 201 || chat.body.member_count !== SOCKETS) throw new Error(`group set-up failed: ${JSON.stringify(chat.body).slice(0, 200)}`);
  if (PICTURES) {
    // Any bytes after the PNG signature pass the service's type check.
    const picture = () => Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), randomBytes(PICTURE_BYTES - 8)]).toString("base64");
    const put = (path: string, token: string) => call(url, "PUT", path, { photo: picture() }, token);
    if ((await put(`/api/chats/${chat.body.id}/photo`, poster.token)).status !== 204) throw new Error("the group's picture was refused");
    for (const t of tokens) if ((await put("/api/me/avatar", t.token)).status !== 200) throw new Error("a member's picture was refused");
  }
  const sockets = await Promise.all(tokens.map((t) => connect(url, { token: t.token })));
  const env = { alg: "m.megolm.v1.aes-sha2", session_id: "bench", sender_key: curve25519, device_id: device.body.id, ciphertext: randomBytes(300).toString("base64") };
  return {
    url,
    pid,
    sockets,
    async send(onStored) {
      const t0 = performance.now();
      const res = await post(url, `/api/chats/${chat.body.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: env }, poster.token);
      const ms = performance.now() - t0;
      if (res.status !== 201) throw new Error(`post failed: ${res.status} ${JSON.stringify(res.body)}`);
      onStored(res.body.id);
      return ms;
    },
  };
}

async function prepareReference(url: string, pid: number): Promise<Target> {
  const sockets = await Promise.all(Array.from({ length: SOCKETS }, () => connect(url, {})));
  const env = { alg: "m.megolm.v1.aes-sha2", session_id: "bench", sender_key: "x", device_id: "d", ciphertext: randomBytes(300).toString("base64") };
  return {
    url,
    pid,
    sockets,
    async send(onStored) {
      const t0 = performance.now();
      const res = await post(url, "/post", { client_id: crypto.randomUUID(), kind: "message", envelope: env });
      const ms = performance.now() - t0;
      onStored(res.body.id);
      return ms;
    },
  };
}

/** Counts deliveries per message id; resolves `done` when every message reached every socket. */
function tracker(target: Target, expected: number) {
  const counts = new Map<string, number>();
  let complete = 0;
  let resolveDone!: () => void;
  const done = new Promise<void>((r) => (resolveDone = r));
  let lastAt = 0;
  const onEvent = (id: string) => {
    const n = (counts.get(id) ?? 0) + 1;
    counts.set(id, n);
    if (n === SOCKETS) {
      complete++;
      lastAt = performance.now();
      if (complete === expected) resolveDone();
    }
  };
  for (const s of target.sockets) s.on(onEvent);
  return {
    done,
    lastAt: () => lastAt,
    stop: () => target.sockets.forEach((s) => s.off(onEvent)),
  };
}

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function closedLoop(target: Target): Promise<{ rate: number; cpuPerMessage: number }> {
  const track = tracker(target, CLOSED_LOOP_MESSAGES);
  let sent = 0;
  const cpu0 = cpuMs(target.pid);
  const t0 = performance.now();
  await Promise.all(
    Array.from({ length: CONCURRENCY }, async () => {
      while (sent < CLOSED_LOOP_MESSAGES) {
        sent++;
        await target.send(() => undefined);
      }
    }),
  );
  await Promise.race([track.done, new Promise((_, reject) => setTimeout(() => reject(new Error("fan-out did not complete")), 60_000))]);
  track.stop();
  return { rate: CLOSED_LOOP_MESSAGES / ((track.lastAt() - t0) / 1000), cpuPerMessage: (cpuMs(target.pid) - cpu0) / CLOSED_LOOP_MESSAGES };
}

async function steady(target: Target): Promise<{ p50: number; p99: number; achieved: number }> {
  const total = STEADY_RATE * STEADY_SECONDS;
  const track = tracker(target, total);
  const latencies: number[] = [];
  const pending: Promise<void>[] = [];
  const t0 = performance.now();
  for (let i = 0; i < total; i++) {
    const due = t0 + (i * 1000) / STEADY_RATE;
    const wait = due - performance.now();
    if (wait > 1) await new Promise((r) => setTimeout(r, wait));
    pending.push(target.send(() => undefined).then((ms) => void latencies.push(ms)));
  }
  await Promise.all(pending);
  await Promise.race([track.done, new Promise((_, reject) => setTimeout(() => reject(new Error("fan-out did not complete")), 60_000))]);
  track.stop();
  return { p50: percentile(latencies, 50), p99: percentile(latencies, 99), achieved: total / ((track.lastAt() - t0) / 1000) };
}

async function measure(name: string, target: Target) {
  // A short warm-up lets the JIT and SQLite caches settle before anything is timed.
  for (let i = 0; i < 300; i++) await target.send(() => undefined);
  const { rate: throughput, cpuPerMessage } = await closedLoop(target);
  const steadyRun = await steady(target);
  console.log(
    `${name.padEnd(10)} fan-out ${throughput.toFixed(0).padStart(6)} msg/s to ${SOCKETS} sockets (server CPU ${cpuPerMessage.toFixed(3)} ms a message); ` +
      `at ${STEADY_RATE}/s offered: ${steadyRun.achieved.toFixed(0)} msg/s delivered, post p50 ${steadyRun.p50.toFixed(2)} ms, p99 ${steadyRun.p99.toFixed(2)} ms`,
  );
  return { throughput, cpuPerMessage, ...steadyRun };
}

const dir = mkdtempSync(join(tmpdir(), "tovel-bench-"));
// Other work on the machine takes CPU from both servers; the load average says how much.
console.log(`load average before the run: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}${PICTURES ? "; the group and its members have 100 KB pictures" : ""}`);
const children: ChildProcess[] = [];
try {
  const reference = await startChild(["bench/service-reference.ts"]);
  children.push(reference.child);
  const refTarget = await prepareReference(reference.url, reference.child.pid!);
  const ref = await measure("reference", refTarget);
  refTarget.sockets.forEach((s) => s.close());
  reference.child.kill("SIGTERM");

  const service = await startChild(["apps/service/src/main.ts", "--port", "0", "--data", join(dir, "bench.sqlite3"), "--outbox", join(dir, "outbox"), "--dev-codes"]);
  children.push(service.child);
  const svcTarget = await prepareService(service.url, service.child.pid!);
  const svc = await measure("service", svcTarget);
  svcTarget.sockets.forEach((s) => s.close());

  const cpuRatio = svc.cpuPerMessage / ref.cpuPerMessage;
  const fanoutRatio = svc.throughput / ref.throughput;
  const verdict = (met: boolean) => (met ? "met" : "NOT met");
  console.log(`service/reference: server CPU a message ${cpuRatio.toFixed(2)}x (goal at most ${GOAL_CPU_RATIO}x: ${verdict(cpuRatio <= GOAL_CPU_RATIO)})`);
  console.log(`service/reference: fan-out ${fanoutRatio.toFixed(2)}x (goal at least ${GOAL_FANOUT_RATIO}x: ${verdict(fanoutRatio >= GOAL_FANOUT_RATIO)})`);
  console.log(`service post p99 at ${STEADY_RATE}/s offered: ${svc.p99.toFixed(2)} ms (goal under ${GOAL_P99_MS} ms: ${verdict(svc.p99 < GOAL_P99_MS)}); reference ${ref.p99.toFixed(2)} ms`);
  console.log(`service fan-out ${svc.throughput.toFixed(0)} msg/s (goal at least ${GOAL_RATE} msg/s: ${verdict(svc.throughput >= GOAL_RATE)})`);
  console.log(`service capacity on one core at its measured CPU cost: ${(1000 / svc.cpuPerMessage).toFixed(0)} msg/s`);
} finally {
  for (const child of children) child.kill("SIGTERM");
  agent.destroy();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(0);
