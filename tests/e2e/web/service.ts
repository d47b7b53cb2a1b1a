// Starts the reference service on a random loopback port with its own data file and outbox, and
// reads what it "mailed" or "texted" from that outbox.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const REPO = resolve(import.meta.dirname, "../../..");

export interface OutboxEntry {
  channel: "email" | "sms";
  to: string;
  purpose: string;
  text: string;
  link?: string;
  code?: string;
}

export class TestService {
  private constructor(
    readonly url: string,
    readonly folder: string,
    private readonly child: ChildProcess,
    /** Everything the service printed so far, standard output and error together. */
    readonly output: () => string,
  ) {}

  /** Starts a service with a new data folder, or in a given folder and on a given port. */
  static async start(extraArgs: string[] = [], place: { folder?: string; port?: string; env?: Record<string, string>; startMs?: number } = {}): Promise<TestService> {
    const folder = place.folder ?? mkdtempSync(join(tmpdir(), "tovel-web-e2e-"));
    const child = spawn(
      "bash",
      [join(REPO, "scripts/service.sh"), "--port", place.port ?? "0", "--data", join(folder, "tovel.sqlite3"), "--outbox", join(folder, "outbox"), ...extraArgs],
      { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...place.env } },
    );
    let log = "";
    const url = await new Promise<string>((resolveUrl, reject) => {
      const startMs = place.startMs ?? 30_000;
      const timer = setTimeout(() => reject(new Error(`The service did not start in ${startMs / 1000} s:\n` + log)), startMs);
      const onData = (chunk: Buffer) => {
        log += chunk.toString();
        const m = /listening on (http:\/\/\S+)/.exec(log);
        if (m) {
          clearTimeout(timer);
          resolveUrl(m[1]!);
        }
      };
      child.stdout!.on("data", onData);
      child.stderr!.on("data", (c: Buffer) => (log += c.toString()));
      child.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`The service exited with ${code}:\n${log}`));
      });
    });
    return new TestService(url, folder, child, () => log);
  }

  /** Starts this stopped service again on the same address with the same data, as a network that comes back. */
  startAgain(extraArgs: string[] = []): Promise<TestService> {
    return TestService.start(extraArgs, { folder: this.folder, port: new URL(this.url).port });
  }

  outbox(): OutboxEntry[] {
    const file = join(this.folder, "outbox", "outbox.jsonl");
    if (!existsSync(file)) return [];
    return readFileSync(file, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line) as OutboxEntry);
  }

  /** Waits for the newest outbox entry to an address with a purpose. */
  async waitForMessage(to: string, purpose: string, after = 0): Promise<OutboxEntry> {
    const started = Date.now();
    for (;;) {
      const found = this.outbox()
        .slice(after)
        .filter((e) => e.to === to && e.purpose === purpose)
        .pop();
      if (found) return found;
      if (Date.now() - started > 10_000) throw new Error(`No ${purpose} message to ${to} arrived.`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((r) => this.child.once("exit", r));
    this.child.kill("SIGTERM");
    await exited;
  }
}
