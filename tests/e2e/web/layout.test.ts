// Awkward input lays out in Chromium without overlap, in the light and the dark theme: very long
// names and titles, a message with no place to break, right-to-left names and text, a message of
// emoji alone and an unread count in the hundred thousands. Each screen is also saved as a picture
// (the paths are printed) for a person to look at.
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { bubble, myId, pageApi, seedFile, send, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const LONG_NAME = "Maximiliana Theodora Wilhelmina von Hohenzollern-Sigmaringen";
const RTL_NAME = "سارة عبد الرحمن المنصوري";
const PEOPLE = [
  { email: "ann.layout@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "max.layout@example.test", password: PASSWORD, display_name: LONG_NAME },
  { email: "sara.layout@example.test", password: PASSWORD, display_name: RTL_NAME },
];
const LONG_TITLE = "The committee for planning the annual neighbourhood summer festival and its many subcommittees";
const UNBROKEN = "Supercalifragilisticexpialidocious".repeat(9);
const RTL_TEXT = "مرحبا آن! هل ما زلنا على موعد الغداء يوم الخميس عند الساعة الثانية عشرة؟";
const EMOJI = "🎉🥳🎂";

let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

type Box = { x: number; y: number; width: number; height: number; name: string };

/** Pairs of the given parts of each match of `scope` whose boxes overlap, and parts that stick out of it. */
function clashes(page: Page, scope: string, parts: string[]): Promise<string[]> {
  return page.evaluate(
    ([scopeSel, partSels]) => {
      const found: string[] = [];
      const box = (el: Element, name: string) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height, name };
      };
      const overlap = (a: Box, b: Box) => a.x + 0.5 < b.x + b.width && b.x + 0.5 < a.x + a.width && a.y + 0.5 < b.y + b.height && b.y + 0.5 < a.y + a.height;
      for (const root of document.querySelectorAll(scopeSel!)) {
        const outer = box(root, scopeSel!);
        const boxes = (partSels as string[])
          .map((sel) => [sel, root.querySelector(sel) ?? root.parentElement?.querySelector(`:scope > ${sel}`)] as const)
          .filter(([, el]) => el && el.getBoundingClientRect().width > 0)
          .map(([sel, el]) => box(el!, sel));
        for (let i = 0; i < boxes.length; i++) {
          const a = boxes[i]!;
          if (a.x < outer.x - 0.5 || a.x + a.width > outer.x + outer.width + 0.5) found.push(`${a.name} sticks out of ${scopeSel}`);
          for (const b of boxes.slice(i + 1)) if (overlap(a, b)) found.push(`${a.name} overlaps ${b.name} in ${(root.textContent ?? "").slice(0, 40)}`);
        }
      }
      return found;
    },
    [scope, parts] as const,
  );
}

async function shot(page: Page, name: string): Promise<void> {
  const file = join(tmpdir(), `tovel-layout-${name}.png`);
  writeFileSync(file, await page.screenshot());
  console.log(`Screenshot: ${file}`);
}

describe("awkward input", () => {
  test("long names, unbroken and right-to-left text, emoji and huge counts keep their rows and bubbles whole", { timeout: 180_000 }, async () => {
    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
    const max = await signInPerson(service.url, PEOPLE[1]!, browsers);
    const sara = await signInPerson(service.url, PEOPLE[2]!, browsers);
    const annId = await myId(ann.page);
    const fromMax = await pageApi<{ id: string }>(max.page, "POST", "/api/chats", { kind: "direct", user_id: annId });
    const fromSara = await pageApi<{ id: string }>(sara.page, "POST", "/api/chats", { kind: "direct", user_id: annId });
    const group = await pageApi<{ id: string }>(max.page, "POST", "/api/chats", { kind: "group", title: LONG_TITLE, member_ids: [annId, await myId(sara.page)] });

    for (const [who, chat, texts] of [
      [max, fromMax.id, [UNBROKEN, "A long message that wraps over several lines of the bubble, because people do write paragraphs like this one when they have a lot to say about the plans."]],
      [sara, fromSara.id, [RTL_TEXT, EMOJI]],
      [max, group.id, ["Who brings the lemonade?"]],
    ] as const) {
      await who.page.goto(`${service.url}/chats/${chat}`);
      for (const text of texts) {
        await send(who.page, text);
        await who.page.locator('article.bubble.mine:not([data-seq="0"])', { hasText: text.slice(0, 20) }).waitFor({ timeout: 20_000 });
      }
    }

    // The count the service keeps for a chat can be far above anything a person would scroll
    // through; the list is given such a count for the group as it loads.
    await ann.page.route("**/api/chats", async (route) => {
      const response = await route.fetch();
      const chats = (await response.json()) as { id: string; unread?: number }[];
      await route.fulfill({ response, json: chats.map((c) => (c.id === group.id ? { ...c, unread: 123_456 } : c)) });
    });
    await ann.page.reload();
    await ann.page.locator(`a[data-chat-id="${group.id}"] .badge`).waitFor({ timeout: 20_000 });
    expect(await ann.page.locator(`a[data-chat-id="${group.id}"] .badge`).innerText()).toBe("99+");

    const rowParts = [".avatar", ".row-title", ".row-time", ".row-preview", ".row-flags", ".row-menu-button"];
    const problems: string[] = [];
    for (const scheme of ["light", "dark"] as const) {
      await ann.page.emulateMedia({ colorScheme: scheme });
      await ann.page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
      await ann.page.goto(`${service.url}/chats/${fromMax.id}`);
      await bubble(ann.page, "Supercalifragilistic").waitFor({ timeout: 20_000 });
      problems.push(...(await clashes(ann.page, ".chat-rows li", rowParts)));
      problems.push(...(await clashes(ann.page, ".chat-head", [".back", ".avatar", "h2", ".call-buttons", ".chat-info-link"])));
      // No message pushes the timeline sideways.
      expect(await ann.page.locator(".timeline").evaluate((t) => t.scrollWidth <= t.clientWidth)).toBe(true);
      await shot(ann.page, `long-${scheme}`);

      await ann.page.goto(`${service.url}/chats/${fromSara.id}`);
      await bubble(ann.page, EMOJI).waitFor({ timeout: 20_000 });
      problems.push(...(await clashes(ann.page, ".chat-head", [".back", ".avatar", "h2", ".call-buttons", ".chat-info-link"])));
      // Right-to-left text reads from the right of its bubble; emoji alone show large.
      expect(await bubble(ann.page, "مرحبا").locator(".body").evaluate((b) => getComputedStyle(b).direction)).toBe("rtl");
      expect(await bubble(ann.page, EMOJI).locator(".body").evaluate((b) => parseFloat(getComputedStyle(b).fontSize))).toBeGreaterThan(24);
      await shot(ann.page, `rtl-${scheme}`);
    }

    // In a narrow window the list stands alone, with the same rows.
    await ann.page.setViewportSize({ width: 420, height: 760 });
    await ann.page.goto(`${service.url}/chats`);
    await ann.page.locator(`a[data-chat-id="${group.id}"]`).waitFor();
    problems.push(...(await clashes(ann.page, ".chat-rows li", rowParts)));
    await shot(ann.page, "narrow-dark");
    expect(problems).toEqual([]);
    expect(ann.errors).toEqual([]);
  });
});
