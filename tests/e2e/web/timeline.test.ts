// Long chats in Chromium through the reference service: hundreds of messages arriving in an open
// chat keep the frame, the list and the composer in the window and the newest message in view;
// nothing is marked read while the page is hidden or unfocused, and afterwards only what is on
// screen; older pages load near the top without moving the view.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { myId, pageApi, seedFile, send, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.timeline@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.timeline@example.test", password: PASSWORD, display_name: "Bob Baker" },
];

let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

/**
 * Sends `prefix 1` to `prefix n` from the open chat, and waits until the last is stored. The
 * composer is found by its attribute: finding it by its label scans every element of a long page.
 */
async function sendMany(page: Page, prefix: string, n: number): Promise<void> {
  const composer = page.getByRole("textbox", { name: "Message", exact: true });
  for (let i = 1; i <= n; i++) {
    await composer.fill(`${prefix} ${i}`);
    await composer.press("Enter");
  }
  await page.waitForFunction((last) => Array.from(document.querySelectorAll("article.bubble")).some((a) => a.querySelector(".body")?.textContent === last && Number(a.getAttribute("data-seq")) > 0), `${prefix} ${n}`, { timeout: 120_000 });
}

/**
 * Where a message's bubble (found by its text, or by its sequence number) stands against the
 * timeline: its sequence number, its top and whether it is wholly in view.
 */
function place(page: Page, body: string | number) {
  return page.evaluate((which) => {
    const bubble = Array.from(document.querySelectorAll<HTMLElement>("article.bubble")).find((a) =>
      typeof which === "number" ? a.dataset.seq === String(which) : a.querySelector(".body")?.textContent === which,
    );
    const timeline = document.querySelector('[data-testid="timeline"]')!.getBoundingClientRect();
    if (!bubble) return null;
    const r = bubble.getBoundingClientRect();
    return { seq: Number(bubble.dataset.seq), top: r.top - timeline.top, inView: r.top >= timeline.top - 1 && r.bottom <= timeline.bottom + 1 && r.bottom <= innerHeight };
  }, body);
}

/**
 * Scrolls the timeline to its top as a reader would and says where a message stands right then,
 * before anything can load. Rows are drawn as they come into view, so the view first stops short of
 * the edge where older pages load (80 pixels) and then goes the rest of the way.
 */
async function toTop(page: Page, body: string) {
  await page.getByTestId("timeline").evaluate((el) => (el.scrollTop = 160));
  await page.waitForTimeout(300);
  return page.getByTestId("timeline").evaluate((el, text) => {
    el.scrollTop = 0;
    const bubble = Array.from(el.querySelectorAll<HTMLElement>("article.bubble")).find((a) => a.querySelector(".body")?.textContent === text);
    return bubble ? bubble.getBoundingClientRect().top - el.getBoundingClientRect().top : null;
  }, body);
}

/**
 * The state of every bubble whose text matches, found by scrolling the timeline up from its end as
 * a reader would (rows far from the view are not drawn), until `count` were seen; the view then
 * goes back to the newest message.
 */
async function statesUpFromEnd(page: Page, pattern: RegExp, count: number): Promise<Map<string, string>> {
  const found = new Map<string, string>();
  const timeline = page.getByTestId("timeline");
  for (let step = 0; step < 80 && found.size < count; step++) {
    const seen = await timeline.evaluate((el, source) => {
      const re = new RegExp(source);
      const shown = Array.from(el.querySelectorAll<HTMLElement>("article.bubble")).flatMap((a) => {
        const body = a.querySelector(".body")?.textContent ?? "";
        return re.test(body) ? [[body, a.dataset.status ?? ""] as const] : [];
      });
      el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight / 2);
      return shown;
    }, pattern.source);
    for (const [body, state] of seen) found.set(body, state);
    await page.waitForTimeout(150);
  }
  await timeline.evaluate((el) => (el.scrollTop = el.scrollHeight));
  return found;
}

/** The sender's bubble of a message, once it shows as read. */
const readBubble = (page: Page, body: string) => page.locator('article.bubble.mine[data-status="read"]').filter({ has: page.locator(".body", { hasText: new RegExp(`^${body}$`) }) });

/**
 * Waits until a message has reached the page, wherever the view stands: the chat's row in the
 * list shows it as the newest (rows far from the view are not drawn).
 */
const arrived = (page: Page, chatId: string, body: string, timeout = 60_000) =>
  page.locator(`a[data-chat-id="${chatId}"]`).filter({ hasText: body }).waitFor({ timeout });

/**
 * Waits until the page before has arrived: a message as old as `body` or older is drawn. The view
 * may already stand above `body` when that page came early, and rows off screen are not drawn, so
 * `body`'s own bubble need not be in the page.
 */
const loadedFrom = (page: Page, body: string, timeout: number) =>
  page.waitForFunction(
    (text) => {
      const [prefix, n] = [text.replace(/ \d+$/, ""), Number(text.split(" ").pop())];
      return Array.from(document.querySelectorAll("article.bubble .body")).some((b) => {
        const m = (b.textContent ?? "").match(/^(.*) (\d+)$/);
        return !!m && m[1] === prefix && Number(m[2]) <= n;
      });
    },
    body,
    { timeout },
  );

const hasBubble = (page: Page, body: string, timeout = 60_000) =>
  page.waitForFunction((text) => Array.from(document.querySelectorAll("article.bubble .body")).some((b) => b.textContent === text), body, { timeout });

/** The boxes of the frame's fixed parts, and how tall the page itself is. */
function frame(page: Page) {
  return page.evaluate(() => {
    const box = (selector: string) => {
      const el = document.querySelector(selector);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    return {
      width: innerWidth,
      height: innerHeight,
      pageHeight: document.documentElement.scrollHeight,
      pageScroll: scrollY,
      composer: box("form.composer"),
      rail: box("nav.rail"),
      list: box(".chat-list"),
    };
  });
}

type Box = { top: number; bottom: number; left: number; right: number } | null;
const inWindow = (b: Box, f: { width: number; height: number }) => !!b && b.top >= 0 && b.left >= 0 && b.bottom <= f.height && b.right <= f.width && b.bottom > b.top;

/** The reader's read marker as the service keeps it. */
async function readSeq(page: Page, chatId: string): Promise<number> {
  return (await pageApi<{ read_seq: number }>(page, "GET", `/api/chats/${chatId}`)).read_seq;
}

/**
 * Hides the page or shows it again, as the browser would on minimising the window: Playwright
 * cannot truly hide a headless page, so the page's own visibility is overridden and the event the
 * browser sends is dispatched.
 */
async function setHidden(page: Page, hidden: boolean): Promise<void> {
  await page.evaluate((hide) => {
    if (hide) {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    } else {
      delete (document as { visibilityState?: unknown }).visibilityState;
      delete (document as { hidden?: unknown }).hidden;
    }
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

/**
 * Takes the window's focus away or gives it back, as the browser does when another window is
 * chosen: a headless page cannot lose its focus for real, so the page's own answer is overridden
 * and the event the browser sends is dispatched.
 */
async function setFocused(page: Page, focused: boolean): Promise<void> {
  await page.evaluate((f) => {
    if (f) delete (document as { hasFocus?: unknown }).hasFocus;
    else document.hasFocus = () => false;
    window.dispatchEvent(new Event(f ? "focus" : "blur"));
  }, focused);
}

describe("a long chat", () => {
  test("300 arrivals keep the frame in the window and the newest in view; a hidden or unfocused page reads nothing, and then only what is on screen", async () => {
    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
    const bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
    const chat = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "direct", user_id: await myId(bob.page) });
    await ann.page.goto(`${service.url}/chats/${chat.id}`);
    await bob.page.goto(`${service.url}/chats/${chat.id}`);
    await ann.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await bob.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });

    await sendMany(ann.page, "message", 300);
    await hasBubble(bob.page, "message 300", 60_000);

    const seen = await frame(bob.page);
    expect(seen.pageHeight).toBeLessThanOrEqual(seen.height);
    expect(seen.pageScroll).toBe(0);
    expect(inWindow(seen.composer, seen)).toBe(true);
    expect(inWindow(seen.rail, seen)).toBe(true);
    expect(inWindow(seen.list, seen)).toBe(true);
    const last = (await place(bob.page, "message 300"))!;
    expect(last.inView).toBe(true);
    await expect.poll(() => readSeq(bob.page, chat.id), { timeout: 20_000 }).toBe(last.seq);
    await readBubble(ann.page, "message 300").waitFor({ timeout: 20_000 });

    // Hidden: 40 arrive and none is read, nor scrolled past unseen.
    await setHidden(bob.page, true);
    await sendMany(ann.page, "hidden", 40);
    await arrived(bob.page, chat.id, "hidden 40");
    await bob.page.waitForTimeout(1500);
    expect(await readSeq(bob.page, chat.id)).toBe(last.seq);
    const onAnnsSide = await statesUpFromEnd(ann.page, /^hidden \d+$/, 40);
    expect(onAnnsSide.size).toBe(40);
    expect([...onAnnsSide].filter(([, state]) => state === "read")).toEqual([]);
    expect((await place(bob.page, "hidden 1"))!.inView).toBe(true);

    // Shown again: what is on screen is read, the rest waits behind the button.
    await setHidden(bob.page, false);
    await expect.poll(() => readSeq(bob.page, chat.id), { timeout: 20_000 }).toBeGreaterThan(last.seq);
    await bob.page.waitForTimeout(500);
    const afterShown = await readSeq(bob.page, chat.id);
    // Rows far below the view are not drawn at all; either way the newest is not in view.
    expect((await place(bob.page, "hidden 40"))?.inView ?? false).toBe(false);
    // The marker stands at a message on screen, and the one after it is not wholly in view.
    expect((await place(bob.page, afterShown))!.inView).toBe(true);
    expect((await place(bob.page, afterShown + 1))!.inView).toBe(false);
    await bob.page.getByRole("button", { name: "40 new messages. Go to the newest" }).click();
    await expect.poll(async () => (await place(bob.page, "hidden 40"))?.inView, { timeout: 5_000 }).toBe(true);
    const newestHidden = (await place(bob.page, "hidden 40"))!;
    expect(afterShown).toBeLessThan(newestHidden.seq);
    await expect.poll(() => readSeq(bob.page, chat.id), { timeout: 20_000 }).toBe(newestHidden.seq);
    expect((await place(bob.page, "hidden 40"))!.inView).toBe(true);
    await readBubble(ann.page, "hidden 40").waitFor({ timeout: 20_000 });

    // Unfocused: the same.
    await setFocused(bob.page, false);
    await sendMany(ann.page, "away", 30);
    await arrived(bob.page, chat.id, "away 30");
    await bob.page.waitForTimeout(1500);
    expect(await readSeq(bob.page, chat.id)).toBe(newestHidden.seq);
    await setFocused(bob.page, true);
    await expect.poll(() => readSeq(bob.page, chat.id), { timeout: 20_000 }).toBeGreaterThan(newestHidden.seq);
    const beforeWheel = await readSeq(bob.page, chat.id);
    expect((await place(bob.page, "away 30"))?.inView ?? false).toBe(false);
    // Scrolling down with the wheel reads the rest.
    const timeline = bob.page.getByTestId("timeline");
    await timeline.hover();
    for (let i = 0; i < 20 && !(await place(bob.page, "away 30"))?.inView; i++) {
      await bob.page.mouse.wheel(0, 400);
      await bob.page.waitForTimeout(100);
    }
    const newestAway = (await place(bob.page, "away 30"))!;
    expect(newestAway.inView).toBe(true);
    expect(beforeWheel).toBeLessThan(newestAway.seq);
    await expect.poll(() => readSeq(bob.page, chat.id), { timeout: 20_000 }).toBe(newestAway.seq);

    // A narrow window keeps the composer in it too, and the newest message in view.
    await bob.page.setViewportSize({ width: 480, height: 700 });
    await bob.page.waitForFunction(() => !document.querySelector("nav.rail"));
    await send(ann.page, "in a narrow window");
    await hasBubble(bob.page, "in a narrow window", 20_000);
    const narrow = await frame(bob.page);
    expect(narrow.pageHeight).toBeLessThanOrEqual(narrow.height);
    expect(inWindow(narrow.composer, narrow)).toBe(true);
    await expect.poll(async () => (await place(bob.page, "in a narrow window"))!.inView, { timeout: 5_000 }).toBe(true);
    expect(ann.errors).toEqual([]);
    expect(bob.errors).toEqual([]);
  }, 400_000);

  test("older pages load near the top without moving what the reader looks at", async () => {
    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
    const bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
    const group = await pageApi<{ id: string; last_seq: number }>(ann.page, "POST", "/api/chats", { kind: "group", title: "Long ago", member_ids: [await myId(bob.page)] });
    await ann.page.goto(`${service.url}/chats/${group.id}`);
    await ann.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await sendMany(ann.page, "old", 120);

    // Bob has read it all elsewhere, and opens it here for the first time: the newest page, at its end.
    const { last_seq } = await pageApi<{ last_seq: number }>(bob.page, "GET", `/api/chats/${group.id}`);
    await pageApi(bob.page, "POST", `/api/chats/${group.id}/read`, { seq: last_seq });
    await bob.page.locator(`a[data-chat-id="${group.id}"]:not(:has(.badge))`).waitFor({ timeout: 20_000 });
    await bob.page.locator(`a[data-chat-id="${group.id}"]`).click();
    await hasBubble(bob.page, "old 120", 30_000);
    await expect.poll(async () => (await place(bob.page, "old 120"))?.inView, { timeout: 5_000 }).toBe(true);
    expect(await place(bob.page, "old 70")).toBeNull();

    // At the top, the page before arrives above (its newest message drawn just above the view), and
    // the message at the top stays where it was.
    for (const [top, older] of [
      ["old 71", "old 70"],
      ["old 21", "old 20"],
    ] as const) {
      const before = await toTop(bob.page, top);
      expect(before).not.toBeNull();
      await loadedFrom(bob.page, older, 20_000);
      await bob.page.waitForTimeout(300);
      // When the page before came early, the view went up past `top`, out of sight; only a message
      // the reader can see must stay where it is.
      const height = await bob.page.getByTestId("timeline").evaluate((el) => el.clientHeight);
      if (before! >= height) continue;
      const after = (await place(bob.page, top))!;
      expect(Math.abs(after.top - before!)).toBeLessThanOrEqual(2);
    }
    await toTop(bob.page, "old 1");
    await bob.page.getByText("Messages in this chat are end-to-end encrypted.").waitFor({ timeout: 20_000 });
    expect(bob.errors).toEqual([]);
  }, 300_000);

  test("a chat opened with more unread than fits shows the first unread, and reads only what shows", async () => {
    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
    const bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
    const group = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "group", title: "While away", member_ids: [await myId(bob.page)] });
    await ann.page.goto(`${service.url}/chats/${group.id}`);
    await ann.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await sendMany(ann.page, "unread", 30);

    await bob.page.locator(`a[data-chat-id="${group.id}"]`).click({ timeout: 20_000 });
    await hasBubble(bob.page, "unread 1", 30_000);
    await expect.poll(async () => (await place(bob.page, "unread 1"))?.inView, { timeout: 5_000 }).toBe(true);
    // Rows far below the view are not drawn at all; either way the newest is not in view.
    expect((await place(bob.page, "unread 30"))?.inView ?? false).toBe(false);
    await expect.poll(() => readSeq(bob.page, group.id), { timeout: 20_000 }).toBeGreaterThan(0);
    await bob.page.waitForTimeout(500);
    const marker = await readSeq(bob.page, group.id);
    expect((await place(bob.page, marker))!.inView).toBe(true);
    expect((await place(bob.page, marker + 1))!.inView).toBe(false);

    await bob.page.getByRole("button", { name: "30 new messages. Go to the newest" }).click();
    await expect.poll(async () => (await place(bob.page, "unread 30"))?.inView, { timeout: 5_000 }).toBe(true);
    const newest = (await place(bob.page, "unread 30"))!;
    expect(marker).toBeLessThan(newest.seq);
    await expect.poll(() => readSeq(bob.page, group.id), { timeout: 20_000 }).toBe(newest.seq);
    expect(bob.errors).toEqual([]);
  }, 200_000);
});
