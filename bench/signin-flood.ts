// A genuine email sign-in while one client network floods the service with sign-in attempts for
// addresses nobody uses (40 at once, again and again). Figures: the genuine sign-in's median time
// quiet, while another network floods the service with the same number of cheap requests (health
// checks: the cost of any request flood), and during the sign-in flood; the ratios are against the
// quiet time and against the cheap flood, measured in the same run on the same service. Goal: a
// flood of sign-in attempts costs a genuine sign-in at most 1.5 times what a flood of health checks
// costs it (before the guessing limits it was about 20 times its quiet time).
import { spawn, type ChildProcess } from "node:child_process";
import { request } from "node:http";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const root = process.cwd();
const loader = `file://${join(root, "apps", "service", "node_modules", "tsx", "dist", "loader.mjs")}`;
const FLOOD = 40;
const SIGN_INS = 15;
const GOAL_RATIO = 1.5;
const GENUINE = { email: "genuine@example.org", password: "genuine password", display_name: "Genuine" };

function post(url: string, path: string, body: unknown | null, localAddress?: string): Promise<number> {
  const payload = body === null ? "" : JSON.stringify(body);
  const target = new URL(path, url);
  const method = body === null ? "GET" : "POST";
  const headers = body === null ? {} : { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload) };
  return new Promise((resolve, reject) => {
    const req = request(
      { host: target.hostname, port: target.port, path: target.pathname, method, localAddress, agent: false, headers },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode ?? 0));
      },
    );
    req.on("error", reject);
    req.end(payload);
  });
}

function startService(dir: string): Promise<{ child: ChildProcess; url: string }> {
  const seed = join(dir, "seed.json");
  writeFileSync(seed, JSON.stringify([GENUINE]));
  const args = ["apps/service/src/main.ts", "--port", "0", "--data", join(dir, "tovel.sqlite3"), "--outbox", join(dir, "outbox"), "--web-root", join(dir, "web"), "--seed", seed];
  const child = spawn(process.execPath, ["--import", loader, ...args], { cwd: root, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening on (http:\/\/\S+)/.exec(seen);
      if (match) resolve({ child, url: match[1] });
    });
    child.once("exit", (code) => reject(new Error(`the service exited with ${code} before listening`)));
  });
}

/** Median time of `count` genuine sign-ins, one after another, in ms. */
async function genuineSignIns(url: string, count: number): Promise<number> {
  const times: number[] = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    const status = await post(url, "/auth/password/login", { email: GENUINE.email, password: GENUINE.password, client: "native" });
    times.push(performance.now() - t0);
    if (status !== 200) throw new Error(`the genuine sign-in answered ${status}`);
  }
  return times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
}

const dir = mkdtempSync(join(tmpdir(), "tovel-bench-signin-"));
const { child, url } = await startService(dir);
try {
  await genuineSignIns(url, 3);
  const quiet = await genuineSignIns(url, SIGN_INS);
  /** The genuine sign-ins' median while `attempt` runs FLOOD times at once, again and again. */
  const during = async (attempt: (i: number, n: number) => Promise<number>) => {
    let flooding = true;
    let sent = 0;
    const answers = new Map<number, number>();
    const flood = Promise.all(
      Array.from({ length: FLOOD }, async (_, i) => {
        while (flooding) {
          const status = await attempt(i, sent++);
          answers.set(status, (answers.get(status) ?? 0) + 1);
        }
      }),
    );
    const median = await genuineSignIns(url, SIGN_INS);
    flooding = false;
    await flood;
    return { median, answers: [...answers].map(([s, n]) => `${s}: ${n}`).join(", ") };
  };
  const cheap = await during(() => post(url, "/api/health", null, "127.0.0.3"));
  const attempts = await during((i, n) => post(url, "/auth/password/login", { email: `nobody${i}.${n}@example.org`, password: "a guess", client: "native" }, "127.0.0.2"));
  const ratio = attempts.median / cheap.median;
  console.log(`genuine sign-in, median of ${SIGN_INS}: ${quiet.toFixed(0)} ms quiet`);
  console.log(`  ${cheap.median.toFixed(0)} ms while one network sends ${FLOOD} health checks at once (${cheap.answers}); ratio to quiet ${(cheap.median / quiet).toFixed(2)}`);
  console.log(`  ${attempts.median.toFixed(0)} ms while one network sends ${FLOOD} sign-in attempts at once (${attempts.answers}); ratio to quiet ${(attempts.median / quiet).toFixed(2)}`);
  console.log(`ratio sign-in flood / health-check flood: ${ratio.toFixed(2)} (goal at most ${GOAL_RATIO}) ${ratio <= GOAL_RATIO ? "met" : "NOT MET"}`);
} finally {
  child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
