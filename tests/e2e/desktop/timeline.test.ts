// A long chat in the real desktop host: with a hundred messages arriving from someone in Chromium,
// WebKit's layout keeps the page inside the window, the rail and the composer in place, and the
// newest message in view.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, freshFolders, type Folders, startLoginSession, type LoginSession } from "../lib/desktop";
import type { TestBrowser } from "../web/browser";
import { pageApi, seedFile, signInPerson } from "../web/people";
import { TestService } from "../web/service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "dora.timeline@example.test", password: PASSWORD, display_name: "Dora Desk" },
  { email: "walt.timeline@example.test", password: PASSWORD, display_name: "Walt Web" },
];

let service: TestService;
let folders: Folders;
let host: DesktopHost | null = null;
let login: LoginSession | null = null;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
  folders = freshFolders();
  login = await startLoginSession(folders);
});

afterAll(async () => {
  await host?.quit();
  for (const b of browsers) await b.close().catch(() => undefined);
  login?.stop();
  await service?.stop();
});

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
    `const b = [...document.querySelectorAll("button, a")].find((e) => e.textContent.trim() === arguments[0]);
     if (!b) throw new Error("no " + arguments[0]);
     b.click();
     return true;`,
    label,
  );
}

interface Layout {
  inner: { width: number; height: number };
  page: number;
  composer: number[] | null;
  rail: number[] | null;
  newest: number[] | null;
  timeline: number[] | null;
}

describe("a long chat in the desktop host", () => {
  test("a hundred arrivals keep the page in the window and the newest message in view", { timeout: 300_000 }, async () => {
    host = await DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: login!.address } });
    const h = host;
    await h.waitFor("the sign-in page", async () => (await h.execute<string>("return document.body.innerText")).includes("Sign in to Tovel"), 20_000);
    await clickButton(h, "Continue with email");
    await h.waitFor("the email form", () => h.execute<boolean>('return !!document.querySelector("input[name=email]")'));
    await fill(h, "input[name=email]", PEOPLE[0]!.email);
    await fill(h, "input[name=password]", PASSWORD);
    await clickButton(h, "Sign in");
    await h.waitFor("a live connection", async () => (await h.execute<string | null>('return document.querySelector(".frame")?.getAttribute("data-connection") ?? null')) === "online", 30_000);
    const dora = await h.execute<string>('return JSON.parse(localStorage.getItem("tovel.me")).id');

    const walt = await signInPerson(service.url, PEOPLE[1]!, browsers);
    const chat = await pageApi<{ id: string }>(walt.page, "POST", "/api/chats", { kind: "direct", user_id: dora });
    await walt.page.goto(`${service.url}/chats/${chat.id}`);
    const composer = walt.page.getByRole("textbox", { name: "Message", exact: true });
    await composer.fill("first");
    await composer.press("Enter");
    await h.waitFor("the chat in the list", () => h.execute<boolean>("return !!document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`)", chat.id), 30_000);
    await h.execute("document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`).click(); return true;", chat.id);
    await h.waitFor("the composer", () => h.execute<boolean>('return !!document.querySelector("[role=textbox][aria-label=Message]")'), 20_000);

    for (let i = 1; i <= 100; i++) {
      await composer.fill(`from the browser ${i}`);
      await composer.press("Enter");
    }
    await h.waitFor("the hundredth message", () => h.execute<boolean>('return [...document.querySelectorAll("article.bubble .body")].some((b) => b.textContent === "from the browser 100")'), 120_000);
    const layout = () =>
      h.execute<Layout>(`const box = (el) => { const r = el?.getBoundingClientRect(); return r ? [r.top, r.bottom] : null; };
        const last = [...document.querySelectorAll("article.bubble")].find((a) => a.querySelector(".body")?.textContent === "from the browser 100");
        return { inner: { width: innerWidth, height: innerHeight }, page: document.documentElement.scrollHeight, composer: box(document.querySelector("form.composer")),
                 rail: box(document.querySelector("nav.rail")), newest: box(last), timeline: box(document.querySelector(".timeline")) };`);
    // The view follows the arrivals; the last ones take a moment to settle.
    const inView = (l: Layout) => !!l.newest && !!l.timeline && l.newest[0]! >= l.timeline[0]! - 1 && l.newest[1]! <= l.timeline[1]! + 1;
    const seen = (await h.waitFor("the newest message in view", async () => {
      const l = await layout();
      return inView(l) ? l : null;
    }, 10_000))!;
    expect(seen.page).toBeLessThanOrEqual(seen.inner.height);
    expect(seen.composer![0]).toBeGreaterThanOrEqual(0);
    expect(seen.composer![1]).toBeLessThanOrEqual(seen.inner.height);
    expect(seen.rail!.map(Math.round)).toEqual([0, seen.inner.height]);
    expect(walt.errors).toEqual([]);
  });
});
