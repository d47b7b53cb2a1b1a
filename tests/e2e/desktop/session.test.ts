// Signing in inside the real desktop host: the session token goes to the system keyring and to no
// page storage, and a restart opens the session without signing in again.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, freshFolders, type Folders, startLoginSession, type LoginSession } from "../lib/desktop";
import { TestService } from "../web/service";

const EMAIL = "dana@example.test";
const PASSWORD = "a long enough password";

let service: TestService;
let folders: Folders;
const hosts: DesktopHost[] = [];
/** The login session the host restarts in: its own bus, with a system keyring on it. */
let login: LoginSession | null = null;

async function launch(): Promise<DesktopHost> {
  // A development build takes its default service origin from the environment.
  const host = await DesktopHost.launch({
    folders,
    env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: login!.address },
  });
  hosts.push(host);
  return host;
}

async function post(path: string, body: unknown): Promise<Response> {
  return fetch(service.url + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
}

/** Types into a field the way a keyboard would reach React: the value setter, then an input event. */
function fill(host: DesktopHost, selector: string, value: string): Promise<unknown> {
  return host.execute(
    `const input = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, arguments[1]);
     input.dispatchEvent(new Event("input", { bubbles: true }));
     return true;`,
    selector,
    value,
  );
}

function clickButton(host: DesktopHost, label: string): Promise<unknown> {
  return host.execute(
    `const b = [...document.querySelectorAll("button, a")].find((e) => e.textContent.trim() === arguments[0] || e.getAttribute("aria-label") === arguments[0]);
     if (!b) throw new Error("no " + arguments[0]);
     b.click();
     return true;`,
    label,
  );
}

const pageText = (host: DesktopHost) => host.execute<string>("return document.body.innerText");
const pathOf = async (host: DesktopHost) => new URL(await host.url()).pathname;

/** Everything the page keeps in its own storage, as one text. */
function pageStorage(host: DesktopHost): Promise<string> {
  return host.run<string>(`
    const parts = [document.cookie];
    for (const s of [localStorage, sessionStorage]) for (let i = 0; i < s.length; i++) parts.push(s.key(i), s.getItem(s.key(i)));
    for (const { name } of await indexedDB.databases()) {
      const db = await new Promise((ok, fail) => { const r = indexedDB.open(name); r.onsuccess = () => ok(r.result); r.onerror = fail; });
      for (const store of db.objectStoreNames) {
        const all = await new Promise((ok) => { const r = db.transaction(store).objectStore(store).getAll(); r.onsuccess = () => ok(r.result); });
        parts.push(JSON.stringify(all, (k, v) => (v instanceof Uint8Array ? Array.from(v) : v)));
      }
      db.close();
    }
    return parts.join("\\n");`);
}

beforeAll(async () => {
  service = await TestService.start();
  folders = freshFolders();
  login = await startLoginSession(folders);
  expect((await post("/auth/password/register", { email: EMAIL, password: PASSWORD, first_name: "Dana" })).status).toBe(200);
  const mail = await service.waitForMessage(EMAIL, "verify_email");
  const token = new URL(mail.link!).searchParams.get("token");
  expect((await post("/auth/verify-email", { token })).status).toBeLessThan(300);
});

afterAll(async () => {
  for (const host of hosts) await host.quit();
  login?.stop();
  await service?.stop();
});

describe("desktop session", () => {
  test("sign in once, keep the token in the keyring only, and stay signed in across a restart", { timeout: 120_000 }, async () => {
    let host = await launch();
    await host.waitFor("the sign-in page", async () => (await pathOf(host)) === "/sign-in" && (await pageText(host)).includes("Sign in to Tovel"), 20_000);
    await clickButton(host, "Continue with email");
    await host.waitFor("the email form", () => host.execute<boolean>('return !!document.querySelector("input[name=email]")'));
    await fill(host, "input[name=email]", EMAIL);
    await fill(host, "input[name=password]", PASSWORD);
    await clickButton(host, "Sign in");
    await host.waitFor("the signed-in frame with a live connection", () => host.execute<boolean>('return !!document.querySelector(".frame[data-connection=online]")'), 20_000);
    expect(await pathOf(host)).toBe("/chats");

    const token = await host.run<string | null>('return await tovelHost.invoke("secret_get", { key: "session-token" });');
    expect(typeof token).toBe("string");
    expect(token!.length).toBeGreaterThan(10);
    const me = await host.run<{ id: string }>('return JSON.parse(localStorage.getItem("tovel.me"));');
    // The storage key exists once the encryption state or a sealed cache needed it; whatever is
    // there must survive sign-out.
    const pickleKey = await host.run<string | null>(`return await tovelHost.invoke("secret_get", { key: "pickle-key:" + args[0] });`, me.id);
    expect(await pageStorage(host)).not.toContain(token!);

    await host.quit();
    host = await launch();
    await host.waitFor("the session to open without signing in", () => host.execute<boolean>('return !!document.querySelector(".frame[data-connection=online]")'), 20_000);
    expect(await pathOf(host)).toBe("/chats");

    // A link opened elsewhere reaches the running app through a second launch and moves it.
    const second = await host.secondLaunch(["tovel://chat/4915123456789"]);
    expect(second.code).toBe(0);
    await host.waitFor("the deep link's route", async () => (await pathOf(host)) === "/chat/4915123456789");
    expect(await host.execute<boolean>('return !!document.querySelector(".frame[data-connection=online]")')).toBe(true);

    // Signing out forgets the token but keeps this device's storage key and data.
    expect(await host.run<boolean>(`return (await indexedDB.databases()).some((d) => d.name === "tovel-" + args[0]);`, me.id)).toBe(true);
    await clickButton(host, "Settings");
    await host.waitFor("the settings", async () => (await pageText(host)).includes("Sign out"));
    await clickButton(host, "Sign out");
    await host.waitFor("the sign-in page", async () => (await pathOf(host)) === "/sign-in", 20_000);
    expect(await host.run('return await tovelHost.invoke("secret_get", { key: "session-token" });')).toBeNull();
    expect(await host.run(`return await tovelHost.invoke("secret_get", { key: "pickle-key:" + args[0] });`, me.id)).toBe(pickleKey);
    expect(await host.run<boolean>(`return (await indexedDB.databases()).some((d) => d.name === "tovel-" + args[0]);`, me.id)).toBe(true);
  });
});
