// Messaging in the real desktop host: a person in Chromium starts a chat with the desktop user,
// both write, and the desktop sees its own message delivered and read.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { promisify } from "node:util";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, freshFolders, type Folders, firstLine } from "../lib/desktop";
import { openBrowser, type TestBrowser } from "../web/browser";
import { TestService } from "../web/service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "dora.desktop@example.test", password: PASSWORD, display_name: "Dora Desk" },
  { email: "walt.web@example.test", password: PASSWORD, display_name: "Walt Web" },
];

let service: TestService;
let folders: Folders;
let host: DesktopHost | null = null;
let browser: TestBrowser | null = null;
const session: { bus?: ChildProcess; keyring?: ChildProcess; address?: string } = {};


/** A session bus with an unlocked Secret Service, where the host keeps its session token. */
async function startLoginSession(): Promise<void> {
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", "--nopidfile"], { stdio: ["ignore", "pipe", "ignore"] });
  session.bus = bus;
  session.address = await firstLine(bus);
  const runtime = join(folders.root, "runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: session.address, XDG_DATA_HOME: folders.data, XDG_RUNTIME_DIR: runtime },
    stdio: ["pipe", "pipe", "ignore"],
  });
  session.keyring = keyring;
  keyring.stdin!.end("tovel-test-keyring");
  const started = Date.now();
  for (;;) {
    const { stdout } = await promisify(execFile)(
      "dbus-send",
      ["--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: session.address } },
    );
    if (stdout.includes("boolean true")) break;
    if (Date.now() - started > 10_000) throw new Error("The keyring did not start.");
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Types the way a keyboard reaches React: the value setter, then an input event. */
function fill(h: DesktopHost, selector: string, value: string): Promise<unknown> {
  return h.execute(
    `const el = document.querySelector(arguments[0]);
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event("input", { bubbles: true }));
     return true;`,
    selector,
    value,
  );
}

function clickButton(h: DesktopHost, label: string): Promise<unknown> {
  return h.execute(
    `const b = [...document.querySelectorAll("button, a")].find((e) => e.textContent.trim() === arguments[0] || e.getAttribute("aria-label") === arguments[0]);
     if (!b) throw new Error("no " + arguments[0]);
     b.click();
     return true;`,
    label,
  );
}

const bodies = (h: DesktopHost) => h.execute<string[]>('return [...document.querySelectorAll("article.bubble .body")].map((e) => e.textContent)');

beforeAll(async () => {
  const seed = join(mkdtempSync(join(tmpdir(), "tovel-seed-")), "people.json");
  writeFileSync(seed, JSON.stringify(PEOPLE));
  service = await TestService.start(["--seed", seed]);
  folders = freshFolders();
  await startLoginSession();
});

afterAll(async () => {
  await host?.quit();
  await browser?.close().catch(() => undefined);
  session.keyring?.kill("SIGTERM");
  session.bus?.kill("SIGTERM");
  await service?.stop();
});

describe("messaging in the desktop host", () => {
  test("a chat with someone in a browser: both write, and the desktop's message is read", { timeout: 150_000 }, async () => {
    host = await DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: session.address! } });
    const h = host;
    await h.waitFor("the sign-in page", async () => (await h.execute<string>("return document.body.innerText")).includes("Sign in to Tovel"), 20_000);
    await clickButton(h, "Continue with email");
    await h.waitFor("the email form", () => h.execute<boolean>('return !!document.querySelector("input[name=email]")'));
    await fill(h, "input[name=email]", PEOPLE[0]!.email);
    await fill(h, "input[name=password]", PASSWORD);
    await clickButton(h, "Sign in");
    await h.waitFor("a live connection", () => h.execute<boolean>('return !!document.querySelector(".frame[data-connection=online]")'), 30_000);

    // Walt, in Chromium, starts the chat by Dora's address and writes first.
    browser = await openBrowser();
    const { page } = browser;
    await page.goto(service.url + "/sign-in");
    await page.getByRole("button", { name: "Continue with email" }).click();
    await page.getByLabel("Email", { exact: true }).fill(PEOPLE[1]!.email);
    await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });
    await page.getByRole("button", { name: "New chat" }).click();
    await page.getByLabel("Email address").fill(PEOPLE[0]!.email);
    await page.getByRole("button", { name: "Start chat" }).click();
    await page.getByLabel("Message", { exact: true }).fill("Hello from the browser");
    await page.keyboard.press("Enter");

    await h.waitFor("the chat in the list", () => h.execute<boolean>('return !!document.querySelector("a[data-chat-id]")'), 30_000);
    await h.execute('document.querySelector("a[data-chat-id]").click(); return true;');
    await h.waitFor("Walt's message", async () => (await bodies(h)).includes("Hello from the browser"), 30_000);
    await h.waitFor("the composer", () => h.execute<boolean>('return !!document.querySelector("textarea[aria-label=Message]")'));
    await fill(h, "textarea[aria-label=Message]", "Hello from the desktop");
    await h.execute('document.querySelector("form.composer").requestSubmit(); return true;');
    await page.locator("article.bubble", { hasText: "Hello from the desktop" }).waitFor({ timeout: 30_000 });
    // Walt has the chat open and in focus, so the desktop's message turns read.
    await h.waitFor("the read mark", () => h.execute<boolean>('return !!document.querySelector("article.bubble.mine[data-status=read]")'), 30_000);
    expect(await bodies(h)).toEqual(["Hello from the browser", "Hello from the desktop"]);
  });
});
