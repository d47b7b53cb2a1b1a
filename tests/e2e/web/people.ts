// People for the messaging tests: accounts seeded into the service, signed in each in their own
// Chromium, and what the tests read and do on their pages.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { openBrowser, type TestBrowser } from "./browser";

export interface Person {
  email: string;
  password: string;
  display_name: string;
}

/** Writes the accounts the service creates at start, and answers the file to pass as `--seed`. */
export function seedFile(people: readonly Person[]): string {
  const file = join(mkdtempSync(join(tmpdir(), "tovel-seed-")), "people.json");
  writeFileSync(file, JSON.stringify(people));
  return file;
}

/** Opens a browser (added to `opened`, for closing) and signs the person in with email and password. */
export async function signInPerson(serviceUrl: string, person: Person, opened: TestBrowser[], browserArgs: string[] = []): Promise<TestBrowser> {
  const b = await openBrowser(browserArgs);
  opened.push(b);
  await signInWithEmail(b.page, serviceUrl, person);
  return b;
}

/** Signs a person in on an open page with email and password and waits for a live connection. */
export async function signInWithEmail(page: Page, serviceUrl: string, person: Pick<Person, "email" | "password">): Promise<void> {
  await page.goto(serviceUrl + "/sign-in");
  // A click that lands while the page is still settling its session can be lost; the email form
  // is asked for again rather than waited on for the whole time-out.
  const email = page.getByLabel("Email", { exact: true });
  for (let attempt = 0; attempt < 3 && !(await email.isVisible()); attempt++) {
    await page.getByRole("button", { name: "Continue with email" }).click();
    await email.waitFor({ timeout: 10_000 }).catch(() => undefined);
  }
  await email.fill(person.email);
  await page.getByLabel("Password", { exact: true }).fill(person.password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL((url) => url.pathname === "/chats", { timeout: 15_000 });
  await page.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });
}

/** Calls the service from the page, with the page's own session; a refusal throws. */
export async function pageApi<T>(page: Page, method: string, path: string, body?: unknown): Promise<T> {
  return page.evaluate(
    async ([m, p, b]) => {
      const r = await fetch(p as string, { method: m as string, headers: { "Content-Type": "application/json", Accept: "application/json" }, body: b === undefined ? undefined : JSON.stringify(b) });
      if (!r.ok) throw new Error(`${m} ${p}: ${r.status}`);
      return r.status === 204 ? null : r.json();
    },
    [method, path, body] as const,
  ) as Promise<T>;
}

export const myId = (page: Page) => page.evaluate(() => (JSON.parse(localStorage.getItem("tovel.me") ?? "null") as { id: string }).id);

/** A direct chat made between two signed-in pages through the service, open on both with the composer ready; answers its id. */
export async function directChatOnBoth(serviceUrl: string, a: Page, b: Page): Promise<string> {
  const chat = await pageApi<{ id: string }>(a, "POST", "/api/chats", { kind: "direct", user_id: await myId(b) });
  for (const p of [a, b]) {
    await p.goto(`${serviceUrl}/chats/${chat.id}`);
    await p.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  }
  return chat.id;
}

export const bubble = (scope: Page | Locator, text: string) => scope.locator("article.bubble", { hasText: text });

/** The texts of the shown bubbles, in order. */
export const texts = (page: Page) => page.locator("article.bubble .body").allInnerTexts();

/**
 * The texts of every bubble in the open chat, in order, read by scrolling its timeline from the top
 * to the end as a reader would: only the rows near the view are drawn.
 */
export async function everyText(page: Page): Promise<string[]> {
  const timeline = page.getByTestId("timeline");
  const seen: string[] = [];
  await timeline.evaluate((el) => (el.scrollTop = 0));
  for (let step = 0; step < 200; step++) {
    await page.waitForTimeout(100);
    const { shown, end } = await timeline.evaluate((el) => {
      const shown = Array.from(el.querySelectorAll("article.bubble .body")).map((b) => b.textContent ?? "");
      const end = el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
      el.scrollTop += el.clientHeight / 2;
      return { shown, end };
    });
    for (const t of shown) if (!seen.includes(t)) seen.push(t);
    if (end) break;
  }
  return seen;
}

/** Writes in the open chat's composer and sends with Enter. */
export async function send(page: Page, text: string): Promise<void> {
  await page.getByLabel("Message", { exact: true }).fill(text);
  await page.keyboard.press("Enter");
}
