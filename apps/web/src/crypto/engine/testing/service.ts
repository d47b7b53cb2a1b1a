// The reference service for the engine's tests: a real service process on a random loopback
// port with its own SQLite file, and users who sign up and sign in through its REST endpoints.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ApiClient } from "../../../api/client";

const REPO = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../../../../..");
const SERVICE = join(REPO, "apps/service");

export interface SignedIn {
  userId: string;
  email: string;
  token: string;
  api: ApiClient;
}

export class TestService {
  private constructor(
    readonly url: string,
    private readonly dir: string,
    private readonly child: ChildProcess,
  ) {}

  /** Starts a service; `extraArgs` are more command-line options (an operator key, say). */
  static async start(extraArgs: string[] = []): Promise<TestService> {
    const loader = join(SERVICE, "node_modules/tsx/dist/loader.mjs");
    if (!existsSync(loader)) throw new Error("The reference service's dependencies are not installed; run ./tovel setup.");
    const dir = mkdtempSync(join(tmpdir(), "tovel-engine-"));
    mkdirSync(join(dir, "web"));
    const child = spawn(
      process.execPath,
      ["--import", "file://" + loader, join(SERVICE, "src/main.ts"), "--port", "0", "--data", join(dir, "tovel.sqlite3"), "--outbox", join(dir, "outbox"), "--web-root", join(dir, "web"), ...extraArgs],
      { cwd: SERVICE, stdio: ["ignore", "pipe", "pipe"] },
    );
    const url = await new Promise<string>((resolveUrl, reject) => {
      let out = "";
      let err = "";
      const timer = setTimeout(() => reject(new Error(`the service did not start: ${err || out}`)), 30_000);
      child.stdout!.on("data", (chunk: Buffer) => {
        out += chunk.toString();
        const found = /listening on (http:\/\/\S+)/.exec(out);
        if (found) {
          clearTimeout(timer);
          resolveUrl(found[1]!);
        }
      });
      child.stderr!.on("data", (chunk: Buffer) => (err += chunk.toString()));
      child.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`the service stopped with code ${code}: ${err}`));
      });
    });
    return new TestService(url, dir, child);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null) {
      const exited = new Promise((r) => this.child.once("exit", r));
      this.child.kill("SIGTERM");
      await exited;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** The web client's API client for this service, carrying `token`. */
  caller(token: string | null): ApiClient {
    return new ApiClient({ baseUrl: this.url, token: () => token });
  }

  private counter = 0;

  /** Registers a verified account and signs it in once. */
  async signUp(name: string): Promise<SignedIn> {
    const email = `${name.toLowerCase()}.${process.pid}.${++this.counter}.${Date.now()}@example.org`;
    const anon = this.caller(null);
    await anon.request("POST", "/auth/password/register", { email, password: "correct horse battery", first_name: name, last_name: "Tester" });
    const lines = readFileSync(join(this.dir, "outbox", "outbox.jsonl"), "utf8").split("\n").filter(Boolean);
    const mail = lines.map((l) => JSON.parse(l) as { to: string; purpose: string; link?: string }).filter((m) => m.to === email && m.purpose === "verify_email").pop();
    if (!mail?.link) throw new Error("no verification mail");
    await anon.request("POST", "/auth/verify-email", { token: new URL(mail.link).searchParams.get("token") });
    return this.signIn(email);
  }

  /** Another sign-in of the same account: a new session, which becomes a new device. */
  async signIn(email: string): Promise<SignedIn> {
    const answer = await this.caller(null).request<{ token: string; user: { id: string } }>("POST", "/auth/password/login", {
      email,
      password: "correct horse battery",
      client: "native",
    });
    return { userId: answer.user.id, email, token: answer.token, api: this.caller(answer.token) };
  }
}
