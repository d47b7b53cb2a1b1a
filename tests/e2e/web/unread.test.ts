// The unread count in Chromium: while one person's chat list is open, the other's messages raise
// the count in the window title, on the navigation rail's "Chats" entry and on the chat's row as
// each one is stored, with no reload and no reconnect; opening the chat clears all three.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { seedFile, signInPerson, pageApi, myId, bubble, send } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.unread@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.unread@example.test", password: PASSWORD, display_name: "Bob Baker" },
];
/** How long a count may take to follow a stored message on this busy machine; a catch-up never comes. */
const FOLLOWS_MS = 5_000;

let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

interface Shown {
  title: string;
  rail: string | null;
  row: string | null;
}

/** The three places the count shows: the window title, the rail's "Chats" badge and the chat row's badge. */
function shownCount(page: Page, chatId: string): Promise<Shown> {
  return page.evaluate((id) => {
    const rail = document.querySelector('nav.rail a[href="/chats"] .badge');
    const row = document.querySelector(`a[data-chat-id="${id}"] .badge`);
    return { title: document.title, rail: rail?.textContent ?? null, row: row?.textContent ?? null };
  }, chatId);
}

const showing = (n: number): Shown => ({ title: `(${n}) Tovel`, rail: String(n), row: String(n) });
const clear: Shown = { title: "Tovel", rail: null, row: null };

/**
 * Marks the page so a reload would be seen, and records every connection state the frame shows
 * from now on, so a reconnect (and the catch-up that comes with it) would be seen too.
 */
function watchPage(page: Page): Promise<void> {
  return page.evaluate(() => {
    const w = window as unknown as { samePage: boolean; connections: string[] };
    w.samePage = true;
    w.connections = [];
    const frame = document.querySelector(".frame")!;
    new MutationObserver(() => w.connections.push(frame.getAttribute("data-connection") ?? "")).observe(frame, {
      attributes: true,
      attributeFilter: ["data-connection"],
    });
  });
}

function pageHistory(page: Page): Promise<{ samePage: boolean; connections: string[] }> {
  return page.evaluate(() => {
    const w = window as unknown as { samePage?: boolean; connections?: string[] };
    return { samePage: w.samePage === true, connections: w.connections ?? [] };
  });
}

/** Waits until the person's own message is stored by the service (it has a sequence number). */
async function stored(page: Page, text: string): Promise<void> {
  await page.locator('article.bubble.mine:not([data-seq="0"])', { hasText: text }).waitFor({ timeout: 20_000 });
}

describe("the unread count", () => {
  test("follows each new message in the title, the rail and the row, and clears when the chat is opened", async () => {
    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
    const bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
    const chat = await pageApi<{ id: string }>(bob.page, "POST", "/api/chats", { kind: "direct", user_id: await myId(ann.page) });
    const row = ann.page.locator(`a[data-chat-id="${chat.id}"]`);
    await row.waitFor({ timeout: 20_000 });
    expect(await shownCount(ann.page, chat.id)).toEqual(clear);
    await watchPage(ann.page);

    await bob.page.goto(`${service.url}/chats/${chat.id}`);
    await bob.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    const delays: number[] = [];
    for (const [i, text] of ["one", "two", "three"].entries()) {
      await send(bob.page, text);
      await stored(bob.page, text);
      const storedAt = Date.now();
      await expect.poll(() => shownCount(ann.page, chat.id), { timeout: FOLLOWS_MS, interval: 50 }).toEqual(showing(i + 1));
      delays.push(Date.now() - storedAt);
    }
    console.log(`The count followed each stored message after ${delays.join(", ")} ms.`);
    expect(await pageHistory(ann.page)).toEqual({ samePage: true, connections: [] });

    // Opening the chat reads it: every count goes at once.
    await row.click();
    await bubble(ann.page, "three").waitFor({ timeout: 20_000 });
    await expect.poll(() => shownCount(ann.page, chat.id), { timeout: FOLLOWS_MS, interval: 50 }).toEqual(clear);

    // Back on the list, a chat that was open before counts its new messages just the same.
    await ann.page.locator('nav.rail a[href="/chats"]').click();
    await ann.page.waitForURL((url) => url.pathname === "/chats");
    await send(bob.page, "four");
    await stored(bob.page, "four");
    await expect.poll(() => shownCount(ann.page, chat.id), { timeout: FOLLOWS_MS, interval: 50 }).toEqual(showing(1));
    expect(await pageHistory(ann.page)).toEqual({ samePage: true, connections: [] });
    expect(ann.errors).toEqual([]);
    expect(bob.errors).toEqual([]);
  });
});
