// The composer in Chromium against the reference service: formatting, a list and a mention that
// reach the other person (and the service's mention record), editing with Arrow Up, a draft that
// survives a reload, link cards from a local fixture site but never from loopback or private
// addresses, and hostile message bodies that only ever show as text.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { bubble, pageApi, seedFile, signInPerson, type Person } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE: Person[] = [
  { email: "ann.composer@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.composer@example.test", password: PASSWORD, display_name: "Bob Baker" },
];

let service: TestService;
let site: Server;
let sitePort: number;
let closedPort: number;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  site = createServer((req, res) => {
    if (req.url === "/to-loopback") return res.writeHead(302, { Location: `http://127.0.0.1:${closedPort}/page` }).end();
    if (req.url === "/to-private") return res.writeHead(302, { Location: "http://10.9.8.7/page" }).end();
    res.setHeader("Content-Type", "text/html");
    res.end(`<html><head><title>Fixture</title><meta property="og:title" content="Lunch plans"><meta property="og:description" content="Where we eat on Friday"><meta property="og:site_name" content="Fixture site"></head></html>`);
  });
  sitePort = await new Promise<number>((r) => site.listen(0, "127.0.0.1", () => r((site.address() as AddressInfo).port)));
  // A port nothing listens on: a preview there would have to connect to loopback.
  const probe = createServer();
  closedPort = await new Promise<number>((r) => probe.listen(0, "127.0.0.1", () => r((probe.address() as AddressInfo).port)));
  await new Promise((r) => probe.close(r));
  service = await TestService.start(["--seed", seedFile(PEOPLE), "--preview-allow", `127.0.0.1:${sitePort}`]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
  await new Promise((r) => site.close(r));
});

const composer = (page: Page) => page.getByRole("textbox", { name: "Message", exact: true });

async function openDirectChat(ann: Page, bob: Page, email: string): Promise<string> {
  await ann.getByRole("button", { name: "New chat" }).click();
  await ann.getByLabel("Email address").fill(email);
  await ann.getByRole("button", { name: "Start chat" }).click();
  await ann.waitForURL((url) => /^\/chats\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: 20_000 });
  const id = new URL(ann.url()).pathname.split("/")[2]!;
  await composer(ann).waitFor({ timeout: 20_000 });
  await bob.locator(`a[data-chat-id="${id}"]`).waitFor({ timeout: 20_000 });
  return id;
}

describe("the composer", () => {
  test("formatting, a list and a mention reach the other person; Arrow Up edits; a draft survives a reload; link cards", async () => {
    const ann = (await signInPerson(service.url, PEOPLE[0]!, browsers)).page;
    const bob = (await signInPerson(service.url, PEOPLE[1]!, browsers)).page;
    const chatId = await openDirectChat(ann, bob, PEOPLE[1]!.email);

    // Bold with the key, a bulleted list from the toolbar, then a mention chosen from the suggestions.
    await composer(ann).click();
    await ann.keyboard.press("Control+b");
    await ann.keyboard.type("Agenda");
    await ann.keyboard.press("Control+b");
    await ann.keyboard.type(" for _today_");
    await ann.keyboard.press("Shift+Enter");
    await ann.getByRole("button", { name: "Bulleted list" }).click();
    await ann.keyboard.type("first point");
    await ann.keyboard.press("Shift+Enter");
    await ann.keyboard.type("second point");
    await ann.keyboard.press("Shift+Enter");
    await ann.keyboard.press("Shift+Enter");
    await ann.keyboard.type("ask @Bo");
    await ann.getByRole("option", { name: /Bob Baker/ }).waitFor();
    await ann.keyboard.press("Enter");
    await ann.keyboard.type("please");
    await ann.keyboard.press("Enter");

    const sent = bubble(ann, "Agenda");
    await sent.waitFor();
    await ann.waitForFunction(() => Number(document.querySelector("article.bubble")?.getAttribute("data-seq")) > 0, undefined, { timeout: 20_000 });
    // Before Bob opens the chat, the service's record says he was mentioned.
    await expect
      .poll(async () => (await pageApi<{ id: string; mentioned?: boolean }[]>(bob, "GET", "/api/chats")).find((c) => c.id === chatId)?.mentioned, { timeout: 20_000 })
      .toBe(true);

    await bob.locator(`a[data-chat-id="${chatId}"]`).click();
    const received = bubble(bob, "Agenda");
    await received.waitFor({ timeout: 20_000 });
    expect(await received.locator(".body strong").innerText()).toBe("Agenda");
    expect(await received.locator(".body em").innerText()).toBe("today");
    expect(await received.locator(".body ul > li").allInnerTexts()).toEqual(["first point", "second point"]);
    expect(await received.locator(".body .mention").innerText()).toBe("@Bob Baker");
    expect(await received.locator(".body p").last().innerText()).toBe("ask @Bob Baker please");

    // Arrow Up in the empty composer edits the last message; Escape leaves without a change.
    await composer(ann).click();
    await ann.keyboard.press("ArrowUp");
    await ann.getByText("Editing your message").waitFor();
    await ann.keyboard.press("Escape");
    await ann.getByText("Editing your message").waitFor({ state: "detached" });
    await ann.keyboard.press("ArrowUp");
    await ann.getByText("Editing your message").waitFor();
    await ann.keyboard.press("Control+End");
    await ann.keyboard.type(" now");
    await ann.keyboard.press("Enter");
    await bob.locator("article.bubble .body p", { hasText: "ask @Bob Baker please now" }).waitFor({ timeout: 20_000 });
    expect(await bubble(bob, "Agenda").locator(".edited").count()).toBe(1);
    expect(await bubble(bob, "Agenda").locator(".body strong").innerText()).toBe("Agenda");

    // A draft is kept across a reload and shows in the chat list.
    await composer(ann).click();
    await ann.keyboard.type("unfinished *thought*");
    await ann.waitForTimeout(700);
    await ann.reload();
    await composer(ann).waitFor({ timeout: 20_000 });
    await expect.poll(() => composer(ann).innerText(), { timeout: 10_000 }).toBe("unfinished thought");
    expect(await composer(ann).locator("strong").innerText()).toBe("thought");
    await ann.goto(service.url + "/chats");
    const row = ann.locator(`a[data-chat-id="${chatId}"]`);
    await row.locator(".row-draft").waitFor({ timeout: 20_000 });
    expect(await row.locator(".row-draft").innerText()).toBe("Draft: unfinished thought");
    await row.click();
    await expect.poll(() => composer(ann).innerText(), { timeout: 10_000 }).toBe("unfinished thought");
    await composer(ann).click();
    await ann.keyboard.press("Control+a");
    await ann.keyboard.press("Backspace");

    // Link cards: only with the setting on, and only for the page the test serves.
    await ann.goto(service.url + "/you");
    await ann.getByLabel("Link previews").check();
    await ann.goto(service.url + `/chats/${chatId}`);
    await composer(ann).waitFor({ timeout: 20_000 });
    await composer(ann).fill(`lunch? http://127.0.0.1:${sitePort}/page`);
    await ann.keyboard.press("Enter");
    const withCard = bubble(bob, "lunch?");
    await withCard.locator('[data-testid="link-card"]').waitFor({ timeout: 20_000 });
    expect(await withCard.locator(".link-card-title").innerText()).toBe("Lunch plans");
    expect(await withCard.locator(".link-card-site").innerText()).toBe("Fixture site");

    for (const [word, address] of [
      ["loopback", `http://127.0.0.1:${closedPort}/page`],
      ["redirected", `http://127.0.0.1:${sitePort}/to-loopback`],
      ["private", `http://127.0.0.1:${sitePort}/to-private`],
      ["direct-private", "http://10.9.8.7/page"],
    ]) {
      await composer(ann).fill(`${word} ${address}`);
      await ann.keyboard.press("Enter");
      const plain = bubble(bob, word!);
      await plain.waitFor({ timeout: 20_000 });
      expect(await plain.locator('[data-testid="link-card"]').count(), word).toBe(0);
    }
  });

  test("hostile bodies show as text", async () => {
    const ann = browsers[0]!.page;
    const bob = browsers[1]!.page;
    const chatId = new URL(ann.url()).pathname.split("/")[2]!;
    await bob.goto(service.url + `/chats/${chatId}`);
    const hostile = [
      `<img src=x onerror="window.__hacked=1">`,
      `<script>window.__hacked=1</script>`,
      `[click me](javascript:window.__hacked=1)`,
      `javascript:window.__hacked=1`,
      `"><svg onload=window.__hacked=1>`,
      `abc\u202Eexe.txt\u202C [x](https://e.org/\u202Eevil)`,
    ];
    for (const body of hostile) {
      await composer(ann).fill(body);
      await ann.keyboard.press("Enter");
    }
    const last = bubble(bob, "abc");
    await last.waitFor({ timeout: 20_000 }).catch(async (e: unknown) => {
      await bob.screenshot({ path: "/tmp/composer-hostile-bob.png" });
      await ann.screenshot({ path: "/tmp/composer-hostile-ann.png" });
      throw e;
    });
    for (const body of hostile) {
      const shown = bob.locator("article.bubble .body", { hasText: body.slice(0, 12) });
      await shown.first().waitFor({ timeout: 20_000 }).catch(async (e: unknown) => {
        await bob.screenshot({ path: "/tmp/composer-hostile-bob.png" });
        throw e;
      });
    }
    const bodies = bob.locator("article.bubble .body");
    expect(await bodies.locator("script, img, svg, iframe").count()).toBe(0);
    expect(await bob.locator('article.bubble a[href^="javascript"]').count()).toBe(0);
    expect(await bob.evaluate(() => (window as unknown as { __hacked?: number }).__hacked)).toBeUndefined();
    expect(await bob.locator("article.bubble .body", { hasText: "<script>" }).count()).toBe(1);
    // An address holding a direction control is no link.
    expect(await last.locator("a").count()).toBe(0);
  });
});
