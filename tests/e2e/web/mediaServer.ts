// Starts the LiveKit media server through the project's script on a free loopback port, with a
// key pair made for this run, and stops it (waiting for it to exit, so the ports are free again).
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { REPO } from "./service";

/** A port whose next two are free as well (signalling, then UDP media two above it). */
async function freePort(): Promise<number> {
  for (;;) {
    const port = 20_000 + Math.floor(Math.random() * 20_000);
    const free = await new Promise<boolean>((resolve) => {
      const server = createServer().once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

export class MediaServer {
  private constructor(
    readonly url: string,
    readonly env: Record<string, string>,
    private readonly child: ChildProcess,
    private readonly dir: string,
  ) {}

  static async start(): Promise<MediaServer> {
    const port = await freePort();
    const dir = mkdtempSync(join(tmpdir(), "tovel-livekit-"));
    const env = {
      TOVEL_LIVEKIT_API_KEY: "tovel-e2e",
      TOVEL_LIVEKIT_API_SECRET: randomBytes(24).toString("hex"),
      TOVEL_LIVEKIT_PORT: String(port),
      TOVEL_LIVEKIT_DIR: dir,
    };
    const child = spawn("bash", [join(REPO, "scripts/media-server.sh")], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    child.stdout!.on("data", (c: Buffer) => (log += c.toString()));
    child.stderr!.on("data", (c: Buffer) => (log += c.toString()));
    const url = `http://127.0.0.1:${port}/`;
    const started = Date.now();
    for (;;) {
      if (child.exitCode !== null) throw new Error(`The media server exited:\n${log}`);
      const up = await fetch(url).then((r) => r.ok, () => false);
      if (up) break;
      if (Date.now() - started > 20_000) throw new Error(`The media server did not start in 20 s:\n${log}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    return new MediaServer(`ws://127.0.0.1:${port}`, env, child, dir);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null) {
      const exited = new Promise((r) => this.child.once("exit", r));
      this.child.kill("SIGTERM");
      // The server waits for its rooms to empty; it is not given long.
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 5_000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
