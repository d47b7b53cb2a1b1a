// Accessibility in Chromium: axe-core on every main screen (sign-in, the chat list, an open chat,
// the chat's details, settings) in the light and the dark theme, failing on any serious or critical
// finding; and one person who uses the keyboard alone: signing in, opening a chat, sending,
// replying, reacting and going back to the list without a pointer.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { openBrowser, type TestBrowser } from "./browser";
import { bubble, myId, pageApi, seedFile, send, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.access@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.access@example.test", password: PASSWORD, display_name: "Bob Baker" },
];

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

/** The serious and critical findings of axe on the page as it is, one line each. */
async function findings(page: Page): Promise<string[]> {
  // Evaluated through the debugging protocol, so the page's script policy does not stand in the way.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: object): Promise<{ violations: { id: string; impact: string | null; help: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | ")}`);
  });
}

/** Checks the page in both themes; the theme follows the system while the user has not chosen one. */
async function checkBothThemes(page: Page, screen: string, seen: Record<string, string[]>): Promise<void> {
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
    // Transitions end before colours are measured.
    await page.waitForTimeout(450);
    seen[`${screen} (${scheme})`] = await findings(page);
  }
  await page.emulateMedia({ colorScheme: "light" });
}

/**
 * Presses Tab (or Shift+Tab) until the focused element matches the selector (and has exactly the
 * text, when given), and fails after `limit` presses.
 */
async function tabTo(page: Page, selector: string, { back = false, limit = 60, text = "" } = {}): Promise<void> {
  for (let i = 0; i < limit; i++) {
    const at = await page.evaluate(([sel, t]) => {
      const el = document.activeElement;
      return !!el && el.matches(sel!) && (!t || el.textContent?.trim() === t);
    }, [selector, text] as const);
    if (at) return;
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200));
  throw new Error(`The keyboard did not reach ${selector} in ${limit} presses; the focus is on ${at}`);
}

/** Whether the focused element draws a visible focus ring (an outline or a box shadow). */
const focusShows = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return false;
    const own = getComputedStyle(el);
    const ring = (s: CSSStyleDeclaration) => (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
    // The composer's field draws its ring on the box around it.
    return ring(own) || (el.parentElement !== null && ring(getComputedStyle(el.parentElement)));
  });

let chatId = "";
let bobPage: Page | null = null;

describe("accessibility", () => {
  test("axe finds nothing serious or critical on the main screens, light or dark", { timeout: 180_000 }, async () => {
    const seen: Record<string, string[]> = {};
    const fresh = await openBrowser();
    browsers.push(fresh);
    await fresh.page.goto(service.url + "/sign-in");
    await fresh.page.getByRole("button", { name: "Continue with email" }).waitFor();
    await checkBothThemes(fresh.page, "sign-in", seen);

    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
    const bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
    bobPage = bob.page;
    const chat = await pageApi<{ id: string }>(bob.page, "POST", "/api/chats", { kind: "direct", user_id: await myId(ann.page) });
    chatId = chat.id;
    await bob.page.goto(`${service.url}/chats/${chatId}`);
    await send(bob.page, "Morning Ann, are we still on for lunch?");
    await bubble(bob.page, "Morning Ann").locator(".ticks").waitFor({ timeout: 20_000 });

    await ann.page.locator(`a[data-chat-id="${chatId}"]`).waitFor({ timeout: 20_000 });
    await checkBothThemes(ann.page, "chat list", seen);

    await ann.page.locator(`a[data-chat-id="${chatId}"]`).click();
    await bubble(ann.page, "Morning Ann").waitFor({ timeout: 20_000 });
    await send(ann.page, "Yes, see you at noon");
    await ann.page.locator('article.bubble.mine:not([data-seq="0"])', { hasText: "see you at noon" }).waitFor({ timeout: 20_000 });
    await checkBothThemes(ann.page, "open chat", seen);
    // The composer's menu, open.
    await ann.page.getByRole("button", { name: "Attach" }).click();
    await ann.page.getByRole("menu", { name: "Attach" }).waitFor();
    seen["composer menu"] = await findings(ann.page);
    await ann.page.keyboard.press("Escape");

    await ann.page.getByRole("link", { name: "Info" }).click();
    await ann.page.waitForURL((url) => url.pathname.endsWith("/info"));
    await ann.page.locator(".chat-info").waitFor();
    await checkBothThemes(ann.page, "chat details", seen);

    await ann.page.getByRole("link", { name: "Settings" }).click();
    await ann.page.waitForURL((url) => url.pathname === "/you");
    await ann.page.getByRole("heading").first().waitFor();
    await checkBothThemes(ann.page, "settings", seen);

    const failing = Object.entries(seen).filter(([, list]) => list.length > 0);
    expect(failing, failing.map(([screen, list]) => `${screen}:\n  ${list.join("\n  ")}`).join("\n")).toEqual([]);
    expect(Object.keys(seen)).toHaveLength(11);
  });

  test("a person with the keyboard alone signs in, opens a chat, sends, replies, reacts and goes back", { timeout: 120_000 }, async () => {
    expect(chatId).not.toBe("");
    // A narrow window, where the chat fills it and the way back is the chat's Back button.
    const b = await openBrowser();
    browsers.push(b);
    const { page } = b;
    await page.setViewportSize({ width: 560, height: 820 });
    await page.goto(service.url + "/sign-in");
    await page.getByRole("button", { name: "Continue with email" }).waitFor();

    await tabTo(page, "button", { text: "Continue with email" });
    expect(await focusShows(page)).toBe(true);
    await page.keyboard.press("Enter");
    await tabTo(page, "input[name=email]");
    await page.keyboard.type(PEOPLE[0]!.email);
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.name)).toBe("password");
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press("Enter");
    await page.waitForURL((url) => url.pathname === "/chats", { timeout: 15_000 });
    await page.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });

    // The chat opens from its row, and the keyboard goes on in its composer.
    const row = `a[data-chat-id="${chatId}"]`;
    await page.locator(row).waitFor({ timeout: 20_000 });
    await tabTo(page, row);
    expect(await focusShows(page)).toBe(true);
    await page.keyboard.press("Enter");
    await page.waitForURL((url) => url.pathname === `/chats/${chatId}`);
    const composer = '[role="textbox"][aria-label="Message"]';
    await page.waitForFunction((sel) => document.activeElement?.matches(sel) ?? false, composer, { timeout: 20_000 });
    expect(await focusShows(page)).toBe(true);
    await page.keyboard.type("Typed without a mouse");
    await page.keyboard.press("Enter");
    await page.locator('article.bubble.mine:not([data-seq="0"])', { hasText: "Typed without a mouse" }).waitFor({ timeout: 20_000 });

    // Back from the composer to Bob's message, into its actions: Reply goes on to writing the reply.
    // Bob's is the one message from someone else in the chat.
    const theirs = "article.bubble.theirs";
    await tabTo(page, theirs, { back: true });
    expect(await focusShows(page)).toBe(true);
    await tabTo(page, `${theirs} .message-actions button`, { text: "Reply" });
    await page.keyboard.press("Enter");
    await page.waitForFunction((sel) => document.activeElement?.matches(sel) ?? false, composer);
    await page.getByText("Replying to Bob Baker").waitFor();
    await page.keyboard.type("Noon works");
    await page.keyboard.press("Enter");
    const reply = page.locator("article.bubble.mine", { hasText: "Noon works" });
    await reply.locator(".quote", { hasText: "Morning Ann" }).waitFor({ timeout: 20_000 });

    // A reaction, from the same message's actions.
    await tabTo(page, theirs, { back: true });
    await tabTo(page, `${theirs} button[aria-label^="React "]`);
    const reaction = await page.evaluate(() => document.activeElement?.textContent ?? "");
    await page.keyboard.press("Enter");
    await page.locator(theirs).locator(".reactions", { hasText: reaction }).waitFor({ timeout: 20_000 });

    // A message that arrives while the chat is open is read out, with who wrote it.
    await send(bobPage!, "One more thing");
    await page.getByTestId("announce-polite").filter({ hasText: "Bob Baker: One more thing" }).waitFor({ timeout: 20_000 });

    // Back to the list, which takes the focus on the chat's own row.
    await tabTo(page, '.chat-head button[aria-label="Back"]', { back: true });
    await page.keyboard.press("Enter");
    await page.waitForURL((url) => url.pathname === "/chats");
    await page.waitForFunction((sel) => document.activeElement?.matches(sel) ?? false, row);
    expect(b.errors).toEqual([]);
  });
});
