// Drives the real desktop host under the X display the tests run on (xvfb-run), through WebKit's
// WebDriver. Every launch gets its own session bus, its own driver and fresh XDG folders unless a
// test hands in folders to reuse (to check what survives a restart).
import { spawn, execFile, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
export const REPO = resolve(import.meta.dirname, "../../..");
export const HOST_BINARY = process.env.TOVEL_HOST_BINARY ?? join(REPO, "build/desktop/tovel");
const X11_TOOL = join(REPO, "build/desktop/x11_window");
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

export interface Folders {
  root: string;
  data: string; // XDG_DATA_HOME
  config: string; // XDG_CONFIG_HOME
  cache: string; // XDG_CACHE_HOME
  tovel: string; // TOVEL_DATA_DIR
}

export function freshFolders(): Folders {
  const root = mkdtempSync(join(tmpdir(), "tovel-e2e-"));
  const f = {
    root,
    data: join(root, "data"),
    config: join(root, "config"),
    cache: join(root, "cache"),
    tovel: join(root, "tovel"),
  };
  for (const dir of [f.data, f.config, f.cache, f.tovel]) mkdirSync(dir, { recursive: true });
  return f;
}

export interface LaunchOptions {
  args?: string[];
  folders?: Folders;
  env?: Record<string, string>;
}

async function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

/** The first line a child process prints, such as the address a session bus prints. */
export function firstLine(child: ChildProcess): Promise<string> {
  return new Promise((resolveLine, reject) => {
    let text = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      const end = text.indexOf("\n");
      if (end >= 0) resolveLine(text.slice(0, end).trim());
    });
    child.once("exit", (code) => reject(new Error(`exited with ${code} before answering`)));
  });
}

async function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** A desktop login session: a session bus with an unlocked Secret Service on it. */
export interface LoginSession {
  address: string;
  stop(): void;
}

/**
 * Starts a session bus with a Secret Service (gnome-keyring, its login keyring unlocked). It
 * outlives each launch of the host, as a desktop login session outlives an app's restarts.
 */
export async function startLoginSession(folders: Folders): Promise<LoginSession> {
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", "--nopidfile"], { stdio: ["ignore", "pipe", "ignore"] });
  const address = await firstLine(bus);
  const runtime = join(folders.root, "runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_DATA_HOME: folders.data, XDG_RUNTIME_DIR: runtime },
    stdio: ["pipe", "pipe", "ignore"],
  });
  keyring.stdin!.end("tovel-test-keyring");
  const login = {
    address,
    stop() {
      keyring.kill("SIGTERM");
      bus.kill("SIGTERM");
    },
  };
  // The keyring serves once it owns the Secret Service name on the bus.
  const started = Date.now();
  for (;;) {
    const { stdout } = await promisify(execFile)(
      "dbus-send",
      ["--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } },
    );
    if (stdout.includes("boolean true")) return login;
    if (Date.now() - started > 10_000) {
      login.stop();
      throw new Error("The keyring did not start.");
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class DesktopHost {
  private constructor(
    readonly folders: Folders,
    readonly env: NodeJS.ProcessEnv,
    private readonly bus: ChildProcess,
    private readonly driver: ChildProcess,
    private readonly base: string,
    private readonly session: string,
  ) {}

  /** Starts a session bus, the driver, and through it the host with --automation. */
  static async launch(options: LaunchOptions = {}): Promise<DesktopHost> {
    if (!process.env.DISPLAY) throw new Error("The desktop tests need an X display (run them under xvfb-run).");
    const folders = options.folders ?? freshFolders();
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", "--nopidfile"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    const address = await withTimeout(firstLine(bus), 10_000, "Starting the session bus");
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: address,
      XDG_DATA_HOME: folders.data,
      XDG_CONFIG_HOME: folders.config,
      XDG_CACHE_HOME: folders.cache,
      TOVEL_DATA_DIR: folders.tovel,
      NO_AT_BRIDGE: "1",
      ...options.env,
    };
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
    const base = `http://127.0.0.1:${port}`;
    const started = Date.now();
    for (;;) {
      try {
        if ((await fetch(`${base}/status`)).ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() - started > 10_000) throw new Error("WebKitWebDriver did not start.");
      await new Promise((r) => setTimeout(r, 50));
    }
    const created = await withTimeout(
      command(base, "POST", "/session", {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary: HOST_BINARY, args: ["--automation", ...(options.args ?? [])] },
          },
        },
      }),
      30_000,
      "Starting the host through the driver",
    );
    const session = (created as { sessionId: string }).sessionId;
    const host = new DesktopHost(folders, env, bus, driver, base, session);
    await host.waitFor("the client to load", () =>
      host.execute<boolean>("return document.readyState === 'complete' && !!globalThis.tovelHost"),
    );
    return host;
  }

  private call(method: string, path: string, body?: unknown): Promise<unknown> {
    return command(this.base, method, `/session/${this.session}${path}`, body);
  }

  execute<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/sync", { script, args }) as Promise<T>;
  }

  /** Runs an async function body in the page: `return await ...` works, and arguments are `args`. */
  run<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.execute<T>(`return (async (...args) => { ${body} })(...arguments);`, ...args);
  }

  url(): Promise<string> {
    return this.call("GET", "/url") as Promise<string>;
  }

  navigate(url: string): Promise<unknown> {
    return this.call("POST", "/url", { url });
  }

  async click(css: string): Promise<void> {
    const element = (await this.call("POST", "/element", { using: "css selector", value: css })) as Record<string, string>;
    await this.call("POST", `/element/${element[ELEMENT_KEY]}/click`, {});
  }

  windowRect(): Promise<{ x: number; y: number; width: number; height: number }> {
    return this.call("GET", "/window/rect") as Promise<{ x: number; y: number; width: number; height: number }>;
  }

  setWindowRect(rect: { x?: number; y?: number; width?: number; height?: number }): Promise<unknown> {
    return this.call("POST", "/window/rect", rect);
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from((await this.call("GET", "/screenshot")) as string, "base64");
  }

  /** What the user would see of the main window: "shown", "hidden" or "absent". */
  async windowState(): Promise<string> {
    const { stdout } = await run(X11_TOOL, ["state", "Tovel"], { env: this.env });
    return stdout.trim();
  }

  /** Asks the window to close, as the close button in its title bar does. */
  async closeWindow(): Promise<void> {
    await run(X11_TOOL, ["close", "Tovel"], { env: this.env });
  }

  /** Starts the executable a second time on the same bus and display and waits for it to end. */
  secondLaunch(args: string[]): Promise<{ code: number | null; ms: number }> {
    const started = Date.now();
    return withTimeout(
      new Promise((resolveExit) => {
        const child = spawn(HOST_BINARY, args, { env: this.env, stdio: "ignore" });
        child.once("exit", (code) => resolveExit({ code, ms: Date.now() - started }));
      }),
      15_000,
      "The second launch",
    );
  }

  waitFor<T>(what: string, check: () => Promise<T>, ms = 10_000): Promise<T> {
    return waitFor(what, check, ms);
  }

  /** Ends the session (the host quits), then the driver and the bus. */
  async quit(): Promise<void> {
    try {
      await withTimeout(this.call("DELETE", ""), 10_000, "Ending the session");
    } catch {
      // The host may already be gone; the bus and the driver still have to go.
    }
    this.driver.kill("SIGTERM");
    // Ending the bus also ends a host that outlived its session.
    this.bus.kill("SIGTERM");
  }
}

/**
 * A fetch through the host, as the page's API client makes it, for DesktopHost.run with the
 * request description and an optional body: the head, then the body's messages, or the failure.
 */
export const FETCH_IN_PAGE = `
  const [description, body] = args;
  const pieces = [];
  const closing = [];
  const channel = await tovelHost.openChannel((m) => {
    if (m.kind === "bytes") pieces.push(...m.bytes); else closing.push(m.value);
  });
  description.channel = channel.id;
  let head;
  try {
    head = await tovelHost.invokeRaw("api_fetch", new TextEncoder().encode(body ?? ""),
      { "x-tovel-fetch": encodeURIComponent(JSON.stringify(description)) });
  } catch (error) {
    channel.close();
    return { failure: String(error.message) };
  }
  await channel.done;
  return { head, body: new TextDecoder().decode(new Uint8Array(pieces)), closing };
`;

/** Polls check until it gives a truthy value, or fails after ms with what it waited for. */
export async function waitFor<T>(what: string, check: () => Promise<T>, ms = 10_000): Promise<T> {
  const started = Date.now();
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() - started > ms) throw new Error(`Waited ${ms} ms for ${what}; last: ${String(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function command(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? undefined : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = (await response.json()) as { value: unknown };
  const value = json.value as { error?: string; message?: string } | null;
  if (!response.ok || (value && typeof value === "object" && "error" in value && value.error)) {
    throw new Error(`WebDriver ${method} ${path}: ${value?.error}: ${value?.message}`);
  }
  return json.value;
}
