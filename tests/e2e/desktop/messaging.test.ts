// Messaging in the real desktop host against the reference service, with people in Chromium on the
// other side: a direct chat with read ticks, edits, reactions and deletions; a group the desktop
// user joins late; messages written while the service is unreachable or restarting; and a relaunch
// that shows the history from the sealed cache before the service answers. The scenarios share one
// service, one login session and one host launch, and run in order.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, freshFolders, type Folders, startLoginSession, type LoginSession } from "../lib/desktop";
import { clickButton, connection, fill, pageText } from "../lib/desktopPage";
import type { TestBrowser } from "../web/browser";
import { seedFile, signInPerson, pageApi, myId, bubble, texts, send } from "../web/people";
import { TestService } from "../web/service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "dora.desktop@example.test", password: PASSWORD, display_name: "Dora Desk" },
  { email: "walt.web@example.test", password: PASSWORD, display_name: "Walt Web" },
  { email: "cat.web@example.test", password: PASSWORD, display_name: "Cat Chromium" },
];

let service: TestService;
let seed: string;
let folders: Folders;
let host: DesktopHost | null = null;
const browsers: TestBrowser[] = [];
let login: LoginSession | null = null;
/** What the scenarios hand on to the next: the chats and the people's ids. */
const shared: { direct?: string; group?: string; dora?: string; walt?: TestBrowser; cat?: TestBrowser } = {};

/** Starts the host in the login session, against the test service, with the same folders each time. */
function launchHost(): Promise<DesktopHost> {
  return DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: login!.address } });
}

/** Stops the service, as when the network is lost; `serviceBack` brings it back on the same address and data. */
async function serviceDown(): Promise<void> {
  await service.stop();
}

async function serviceBack(): Promise<void> {
  service = await service.startAgain(["--seed", seed]);
}

/** Clicks a button by its label inside the bubble whose text contains `text`. */
function clickInBubble(h: DesktopHost, text: string, label: string): Promise<unknown> {
  return h.execute(
    `const bubble = [...document.querySelectorAll("article.bubble")].find((a) => a.querySelector(".body")?.textContent.includes(arguments[0]));
     if (!bubble) throw new Error("no bubble with " + arguments[0]);
     const b = [...bubble.querySelectorAll("button")].find((e) => e.textContent.trim() === arguments[1] || e.getAttribute("aria-label") === arguments[1]);
     if (!b) throw new Error("no " + arguments[1] + " on " + arguments[0]);
     b.click();
     return true;`,
    text,
    label,
  );
}

/** Writes a message in the open chat's composer and sends it, as Enter would. */
async function desktopSend(h: DesktopHost, text: string): Promise<void> {
  await fill(h, "[role=textbox][aria-label=Message]", text);
  await h.execute('document.querySelector("form.composer").requestSubmit(); return true;');
}

async function openChatOnDesktop(h: DesktopHost, chatId: string): Promise<void> {
  await h.waitFor("the chat in the list", () => h.execute<boolean>("return !!document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`)", chatId), 30_000);
  await h.execute("document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`).click(); return true;", chatId);
  await h.waitFor("the composer", () => h.execute<boolean>('return !!document.querySelector("[role=textbox][aria-label=Message]")'), 20_000);
}

/** What the desktop shows of the open chat, for a failure message: each bubble's seq, status and text. */
async function shown(h: DesktopHost): Promise<string> {
  const rows = await h
    .execute<string[][]>('return [...document.querySelectorAll(".timeline > *")].map((e) => [e.getAttribute("data-seq") ?? "", e.getAttribute("data-status") ?? "", e.innerText.replace(/\\s+/g, " ").slice(0, 80)])')
    .catch((e: unknown) => [[String(e)]]);
  return `connection ${await connection(h).catch(() => "?")}; ` + rows.map((r) => r.join(" ")).join(" | ");
}

/** Waits like DesktopHost.waitFor, and on failure says what the desktop and, if given, a browser showed. */
async function settle<T>(h: DesktopHost, what: string, check: () => Promise<T>, ms: number, other?: Page): Promise<T> {
  try {
    return await h.waitFor(what, check, ms);
  } catch (error) {
    const theirs = other ? await other.locator(".timeline").innerText().catch((e: unknown) => String(e)) : "";
    throw new Error(`${(error as Error).message}\nThe desktop shows: ${await shown(h)}${other ? `\nThe browser shows: ${theirs.replace(/\s+/g, " ")}` : ""}`);
  }
}

const bodies = (h: DesktopHost) => h.execute<string[]>('return [...document.querySelectorAll("article.bubble .body")].map((e) => e.textContent)');
/** Messages of the desktop user's that the service has not stored yet. */
const unstored = (h: DesktopHost) => h.execute<number>('return document.querySelectorAll(\'article.bubble.mine[data-seq="0"]\').length');
const countMine = (h: DesktopHost, status: string) =>
  h.execute<number>(`return document.querySelectorAll('article.bubble.mine[data-status="${status}"]').length`);





/** How many messages (not edits, reactions or system lines) a person has stored in a chat. */
async function storedFrom(page: Page, chatId: string, senderId: string): Promise<number> {
  const stored = await pageApi<{ kind: string; sender_id?: string | null }[]>(page, "GET", `/api/chats/${chatId}/messages?limit=100`);
  return stored.filter((m) => m.kind === "message" && m.sender_id === senderId).length;
}

beforeAll(async () => {
  seed = seedFile(PEOPLE);
  service = await TestService.start(["--seed", seed]);
  folders = freshFolders();
  login = await startLoginSession(folders);
});

afterAll(async () => {
  await host?.quit();
  for (const b of browsers) await b.close().catch(() => undefined);
  login?.stop();
  await service?.stop();
});

describe("messaging in the desktop host", () => {
  test("a direct chat with someone in a browser: ticks, then edits, reactions and a deletion both ways", { timeout: 150_000 }, async () => {
    host = await launchHost();
    const h = host;
    await h.waitFor("the sign-in page", async () => (await pageText(h)).includes("Sign in to Tovel"), 20_000);
    await clickButton(h, "Continue with email");
    await h.waitFor("the email form", () => h.execute<boolean>('return !!document.querySelector("input[name=email]")'));
    await fill(h, "input[name=email]", PEOPLE[0]!.email);
    await fill(h, "input[name=password]", PASSWORD);
    await clickButton(h, "Sign in");
    await h.waitFor("a live connection", async () => (await connection(h)) === "online", 30_000);
    shared.dora = await h.execute<string>('return JSON.parse(localStorage.getItem("tovel.me")).id');

    // Walt, in Chromium, starts the chat by Dora's address and writes first.
    const walt = (shared.walt = await signInPerson(service.url, PEOPLE[1]!, browsers));
    const { page } = walt;
    await page.getByRole("button", { name: "New chat" }).click();
    await page.getByLabel("Email address").fill(PEOPLE[0]!.email);
    await page.getByRole("button", { name: "Start chat" }).click();
    await page.waitForURL((url) => /^\/chats\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: 20_000 });
    shared.direct = new URL(page.url()).pathname.split("/")[2]!;
    await send(page, "Hello from the browser");

    await openChatOnDesktop(h, shared.direct);
    await settle(h, "Walt's message", async () => (await bodies(h)).includes("Hello from the browser"), 30_000);
    await desktopSend(h, "Hello from the desktop");
    await bubble(page, "Hello from the desktop").waitFor({ timeout: 30_000 });
    // Walt has the chat open and in focus, so the desktop's message turns read.
    await settle(h, "the read mark", async () => (await countMine(h, "read")) === 1, 30_000, page);
    expect(await bodies(h)).toEqual(["Hello from the browser", "Hello from the desktop"]);

    // Walt edits his message and reacts to Dora's; the desktop shows both.
    const his = bubble(page, "Hello from the browser");
    await his.hover();
    await his.getByRole("button", { name: "Edit" }).click();
    await send(page, "Hello from the browser, edited");
    await settle(h, "Walt's edit", async () => (await bodies(h)).includes("Hello from the browser, edited"), 30_000);
    expect(await h.execute<number>('return document.querySelectorAll("article.bubble.theirs .edited").length')).toBe(1);
    const hers = bubble(page, "Hello from the desktop");
    await hers.hover();
    await hers.getByRole("button", { name: "React 👍" }).click();
    await settle(h, "Walt's reaction", () => h.execute<boolean>('return [...document.querySelectorAll("article.bubble.mine .reactions")].some((r) => r.textContent.includes("👍 1"))'), 30_000);

    // Dora edits her own message and reacts to Walt's from the desktop; Walt sees both.
    await clickInBubble(h, "Hello from the desktop", "Edit");
    await desktopSend(h, "Hello from the desktop, edited");
    await bubble(page, "Hello from the desktop, edited").locator(".edited").waitFor({ timeout: 30_000 });
    await clickInBubble(h, "Hello from the browser, edited", "React 🎉");
    await bubble(page, "Hello from the browser, edited").locator(".reactions", { hasText: "🎉 1" }).waitFor({ timeout: 30_000 });

    // Walt deletes his message for everyone; the desktop keeps only the line that says so.
    await his.hover();
    await his.getByRole("button", { name: "Delete", exact: true }).click();
    await his.getByRole("button", { name: "Delete for everyone" }).click();
    await settle(h, "the deletion", async () => (await pageText(h)).includes("This message was deleted."), 30_000);
    expect(await bodies(h)).toEqual(["Hello from the desktop, edited"]);

    // A hostile body shows in the host's web view as the text it is.
    const hostile = `<img src=x onerror="window.__hacked=1"> [x](javascript:window.__hacked=1) "><script>window.__hacked=1</script>`;
    await send(page, hostile);
    await settle(h, "the hostile body", async () => (await bodies(h)).includes(hostile), 30_000);
    expect(await h.execute<number>('return document.querySelectorAll("article.bubble .body img, article.bubble .body script, article.bubble a[href^=javascript]").length')).toBe(0);
    expect(await h.execute<unknown>("return window.__hacked ?? null")).toBeNull();
    // It goes again, so the chat holds what the later steps count on.
    const bad = bubble(page, "<img src=x");
    await bad.hover();
    await bad.getByRole("button", { name: "Delete", exact: true }).click();
    await bad.getByRole("button", { name: "Delete for everyone" }).click();
    await settle(h, "the hostile body's deletion", async () => !(await bodies(h)).includes(hostile), 30_000);
    expect(walt.errors).toEqual([]);
  });

  test("a group of three: the desktop user, added later, reads only from joining on", { timeout: 120_000 }, async () => {
    const h = host!;
    const walt = shared.walt!.page;
    const cat = (shared.cat = await signInPerson(service.url, PEOPLE[2]!, browsers));
    const group = await pageApi<{ id: string }>(walt, "POST", "/api/chats", { kind: "group", title: "Trio", member_ids: [await myId(cat.page)] });
    shared.group = group.id;
    await walt.goto(`${service.url}/chats/${group.id}`);
    await walt.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await send(walt, "before Dora");
    await cat.page.goto(`${service.url}/chats/${group.id}`);
    await bubble(cat.page, "before Dora").waitFor({ timeout: 20_000 });
    await send(cat.page, "Cat before Dora");
    await bubble(walt, "Cat before Dora").waitFor({ timeout: 20_000 });

    await pageApi(walt, "POST", `/api/chats/${group.id}/members`, { user_ids: [shared.dora] });
    await walt.locator(".system-line", { hasText: "Dora" }).waitFor({ timeout: 20_000 });
    await send(walt, "welcome Dora");
    await bubble(cat.page, "welcome Dora").waitFor({ timeout: 20_000 });
    await send(cat.page, "hello Dora, from Cat");

    await openChatOnDesktop(h, group.id);
    await settle(h, "both messages from after joining", async () => (await bodies(h)).length === 2, 30_000, walt);
    expect(await bodies(h)).toEqual(["welcome Dora", "hello Dora, from Cat"]);
    // Nothing from before her joining is shown, not even as a message she cannot read.
    expect(await pageText(h)).not.toContain("before Dora");
    expect(await h.execute<number>('return document.querySelectorAll("article.bubble").length')).toBe(2);
    await desktopSend(h, "thanks for adding me");
    await bubble(walt, "thanks for adding me").waitFor({ timeout: 20_000 });
    await bubble(cat.page, "thanks for adding me").waitFor({ timeout: 20_000 });
  });

  test("offline, the desktop writes three messages; back online each arrives once, in order", { timeout: 150_000 }, async () => {
    const h = host!;
    const walt = shared.walt!.page;
    const before = await storedFrom(walt, shared.group!, shared.dora!);
    await serviceDown();
    await settle(h, "the desktop to notice it is offline", async () => (await connection(h)) !== "online", 30_000);
    for (const t of ["one", "two", "three"]) await desktopSend(h, t);
    await settle(h, "three messages waiting", async () => (await countMine(h, "sending")) === 3, 10_000);
    expect((await bodies(h)).slice(-3)).toEqual(["one", "two", "three"]);
    await serviceBack();

    await settle(h, "every message stored", async () => (await connection(h)) === "online" && (await unstored(h)) === 0, 60_000, walt);
    await expect.poll(async () => (await texts(walt)).slice(-4), { timeout: 30_000, interval: 250 }).toEqual(["thanks for adding me", "one", "two", "three"]);
    const expected = ["welcome Dora", "hello Dora, from Cat", "thanks for adding me", "one", "two", "three"];
    expect(await bodies(h)).toEqual(expected);
    await expect.poll(() => texts(shared.cat!.page), { timeout: 30_000, interval: 250 }).toEqual(["before Dora", "Cat before Dora", ...expected]);
    expect(await storedFrom(walt, shared.group!, shared.dora!)).toBe(before + 3);
  });

  test("a service restart in the middle of the desktop's sending loses nothing and doubles nothing", { timeout: 180_000 }, async () => {
    const h = host!;
    const walt = shared.walt!.page;
    await walt.goto(`${service.url}/chats/${shared.direct}`);
    await bubble(walt, "Hello from the desktop, edited").waitFor({ timeout: 20_000 });
    await openChatOnDesktop(h, shared.direct!);
    await settle(h, "the direct chat's history", async () => (await bodies(h)).includes("Hello from the desktop, edited"), 20_000);
    const before = await storedFrom(walt, shared.direct!, shared.dora!);

    // The service goes down while the first message is on its way, two more are written while
    // it is down, and it comes back on the same address with the same data. The outbox may wait
    // out a full back-off cycle on a busy machine, so the waits allow for it.
    await desktopSend(h, "a");
    await serviceDown();
    await desktopSend(h, "b");
    await desktopSend(h, "c");
    await serviceBack();
    await settle(h, "every message stored", async () => (await unstored(h)) === 0 && (await bodies(h)).length === 4, 90_000, walt);
    await expect.poll(() => texts(walt), { timeout: 30_000, interval: 250 }).toEqual(["Hello from the desktop, edited", "a", "b", "c"]);
    expect(await bodies(h)).toEqual(["Hello from the desktop, edited", "a", "b", "c"]);
    expect(await storedFrom(walt, shared.direct!, shared.dora!)).toBe(before + 3);
  });

  test("a relaunched host shows the history from its sealed cache before the service answers, then syncs", { timeout: 120_000 }, async () => {
    const walt = shared.walt!.page;
    await host!.quit();
    host = null;
    // While the desktop is closed, Walt writes; then the service goes away before it comes back.
    await send(walt, "while you were away");
    await walt.locator('article.bubble.mine:not([data-seq="0"])', { hasText: "while you were away" }).waitFor({ timeout: 20_000 });
    await serviceDown();

    host = await launchHost();
    const h = host;
    await openChatOnDesktop(h, shared.direct!);
    await settle(h, "the cached history", async () => (await bodies(h)).includes("c"), 20_000);
    expect(await bodies(h)).toEqual(["Hello from the desktop, edited", "a", "b", "c"]);
    expect(await connection(h)).not.toBe("online");

    await serviceBack();
    await settle(h, "Walt's message from while the desktop was closed", async () => (await bodies(h)).includes("while you were away"), 60_000);
    expect(await bodies(h)).toEqual(["Hello from the desktop, edited", "a", "b", "c", "while you were away"]);
  });
});
