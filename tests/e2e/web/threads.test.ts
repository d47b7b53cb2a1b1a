// Threads in Chromium through the reference service: a reply in a thread reaches the other member
// as a count on its root, the panel shows it, a link to the reply opens its thread, and message
// info tells who has the root. A reply scheduled from the thread's composer goes out into the
// thread at its time (the service's clock moved forward), and a voice message held in the panel
// (Chromium's fake microphone) arrives in the thread too.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { seedFile, signInPerson, pageApi, myId, bubble } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.threads@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.threads@example.test", password: PASSWORD, display_name: "Bob Baker" },
];

const MICROPHONE = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"];

let service: TestService;
const browsers: TestBrowser[] = [];
let ann: TestBrowser;
let bob: TestBrowser;

beforeAll(async () => {
  const seed = seedFile(PEOPLE);
  service = await TestService.start(["--seed", seed, "--test-clock"]);
  ann = await signInPerson(service.url, PEOPLE[0]!, browsers, MICROPHONE);
  bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
}, 120_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

async function moveClock(ms: number): Promise<void> {
  const res = await fetch(service.url + "/test/clock", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ advance_ms: ms }) });
  expect(res.status).toBeLessThan(300);
}

describe("threads", () => {
  test("a reply in a thread shows on the root for the other member, and a link to it opens the thread", async () => {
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

  test("a reply scheduled in the thread arrives there at its time, and a voice message held in the panel arrives there too", async () => {
    const bobId = await myId(bob.page);
    const group = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "group", title: "Plans", member_ids: [bobId] });
    await ann.page.goto(`${service.url}/chats/${group.id}`);
    await ann.page.getByLabel("Message", { exact: true }).fill("Dinner on Friday?");
    await ann.page.keyboard.press("Enter");
    const root = ann.page.locator('main article.bubble.mine:not([data-seq="0"])', { hasText: "Dinner on Friday?" });
    await root.waitFor({ timeout: 20_000 });
    await root.hover();
    await root.getByRole("button", { name: "Reply in thread" }).click();
    const annPanel = ann.page.locator("aside.thread-panel");
    await bubble(annPanel, "Dinner on Friday?").waitFor({ timeout: 20_000 });

    // Ann holds a reply for tomorrow morning: the chat's own scheduled messages do not count it.
    const reply = annPanel.getByRole("textbox", { name: "Reply in thread" });
    await reply.fill("Yes, at eight");
    await annPanel.getByRole("button", { name: "Send later" }).click();
    await ann.page.getByRole("dialog", { name: "Send later" }).getByRole("button", { name: /^Tomorrow morning/ }).click();
    await ann.page.getByRole("status").filter({ hasText: /^Scheduled for tomorrow at / }).waitFor({ timeout: 15_000 });
    expect((await reply.innerText()).trim()).toBe("");
    expect(await ann.page.getByRole("button", { name: /scheduled message/ }).count()).toBe(0);

    await bob.page.goto(`${service.url}/chats/${group.id}`);
    const bobRoot = bubble(bob.page.locator("main"), "Dinner on Friday?");
    await bobRoot.waitFor({ timeout: 20_000 });
    expect(await bobRoot.locator(".thread-summary").count()).toBe(0);

    // The service's clock passes the time: the reply goes out into the thread, not the chat.
    await moveClock(2 * 24 * 3600_000);
    const summary = bobRoot.locator(".thread-summary");
    await summary.filter({ hasText: /^1 reply/ }).waitFor({ timeout: 30_000 });
    await summary.click();
    const bobPanel = bob.page.locator("aside.thread-panel");
    await bubble(bobPanel, "Yes, at eight").waitFor({ timeout: 20_000 });
    await annPanel.locator('article.bubble.mine:not([data-seq="0"])', { hasText: "Yes, at eight" }).waitFor({ timeout: 20_000 });
    for (const p of [ann.page, bob.page]) expect(await bubble(p.locator("main"), "Yes, at eight").count()).toBe(0);

    // Ann holds the thread's microphone button; the voice message arrives in Bob's open thread.
    const mic = annPanel.getByRole("button", { name: "Record voice message" });
    await mic.hover();
    await ann.page.mouse.down();
    await annPanel.getByText(/Recording \d:\d\d/).waitFor({ timeout: 10_000 });
    await ann.page.waitForTimeout(1500);
    await ann.page.mouse.up();
    await bobPanel.locator("article.bubble .media-voice").waitFor({ timeout: 30_000 });
    expect(await bobPanel.locator(".thread-divider").textContent()).toBe("2 replies");
    expect(await bob.page.locator("main article.bubble .media-voice").count()).toBe(0);
    expect(ann.errors).toEqual([]);
    expect(bob.errors).toEqual([]);
  }, 180_000);
});
