// Threads in Chromium through the reference service: a reply in a thread reaches the other member
// as a count on its root, the panel shows it, a link to the reply opens its thread, and message
// info tells who has the root.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { seedFile, signInPerson, pageApi, myId, bubble } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.threads@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.threads@example.test", password: PASSWORD, display_name: "Bob Baker" },
];

let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  const seed = seedFile(PEOPLE);
  service = await TestService.start(["--seed", seed]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});




describe("threads", () => {
  test("a reply in a thread shows on the root for the other member, and a link to it opens the thread", async () => {
    const [ann, bob] = [await signInPerson(service.url, PEOPLE[0]!, browsers), await signInPerson(service.url, PEOPLE[1]!, browsers)];
    const bobId = await myId(bob.page);
    const group = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "group", title: "Pair", member_ids: [bobId] });
    await ann.page.goto(`${service.url}/chats/${group.id}`);
    await ann.page.getByLabel("Message", { exact: true }).fill("Where do we meet?");
    await ann.page.keyboard.press("Enter");
    await ann.page.locator('article.bubble.mine:not([data-seq="0"])').waitFor({ timeout: 20_000 });
    const rootId = (await bubble(ann.page, "Where do we meet?").getAttribute("data-id"))!;

    await bob.page.goto(`${service.url}/chats/${group.id}`);
    await bubble(bob.page, "Where do we meet?").hover({ timeout: 20_000 });
    await bubble(bob.page, "Where do we meet?").getByRole("button", { name: "Reply in thread" }).click();
    const bobPanel = bob.page.locator("aside.thread-panel");
    await bubble(bobPanel, "Where do we meet?").waitFor({ timeout: 20_000 });
    await bob.page.getByLabel("Reply in thread").fill("At the station");
    await bob.page.keyboard.press("Enter");
    await bobPanel.locator('article.bubble.mine:not([data-seq="0"])', { hasText: "At the station" }).waitFor({ timeout: 20_000 });
    expect(await bobPanel.locator(".thread-divider").textContent()).toBe("1 reply");

    // Ann sees the count arrive on her root and opens the thread from it.
    const summary = bubble(ann.page, "Where do we meet?").locator(".thread-summary");
    await summary.filter({ hasText: /^1 reply · last at \d\d:\d\d$/ }).waitFor({ timeout: 20_000 });
    await summary.click();
    const annPanel = ann.page.locator("aside.thread-panel");
    await bubble(annPanel, "At the station").waitFor({ timeout: 20_000 });
    expect(await ann.page.locator("main article.bubble", { hasText: "At the station" }).count()).toBe(0);
    await annPanel.getByRole("button", { name: "Close thread" }).click();
    await annPanel.waitFor({ state: "detached" });

    // A link to the reply opens the thread that holds it, with the reply highlighted.
    const [reply] = await pageApi<{ id: string }[]>(ann.page, "GET", `/api/chats/${group.id}/messages?thread=${rootId}&after=0`);
    await ann.page.goto(`${service.url}/m/${group.id}/${reply!.id}`);
    await annPanel.locator("article.bubble.highlighted", { hasText: "At the station" }).waitFor({ timeout: 20_000 });
    expect(new URL(ann.page.url()).searchParams.get("thread")).toBe(rootId);

    // Message info on Ann's root: Bob has it, and has read it.
    const root = bubble(ann.page.locator("main"), "Where do we meet?");
    await root.hover();
    await root.getByRole("button", { name: "Info" }).click();
    const dialog = ann.page.getByRole("dialog", { name: "Message info" });
    await dialog.locator("li", { hasText: "Bob Baker" }).filter({ hasText: /Read (today|yesterday) at \d\d:\d\d/ }).waitFor({ timeout: 20_000 });
    expect(await dialog.textContent()).toMatch(/Sent (today|yesterday) at \d\d:\d\d/);
    expect(ann.errors).toEqual([]);
    expect(bob.errors).toEqual([]);
  });
});
