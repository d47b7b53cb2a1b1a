// A newcomer's first minute: on a fresh data folder the development start's sample-people step makes
// two people and writes their conversation through real clients, and prints how to sign in. Fresh
// browsers sign in with exactly what it printed (one by email and password, one by phone with the
// code the development service prints) and read the whole conversation through the key backup. A
// second start finds the people made and leaves them as they are.
import { execFile } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, test } from "vitest";
import { openBrowser, type TestBrowser } from "./browser";
import { signInWithEmail } from "./people";
import { REPO, TestService } from "./service";

const run = promisify(execFile);
const sampleStep = async (...args: string[]) => (await run("bash", [join(REPO, "scripts/sample-people.sh"), ...args], { timeout: 240_000 })).stdout;

const CONVERSATION = [
  "Hi Theo! Welcome to Tovel.",
  "Hi Mira! Is this chat really end-to-end encrypted?",
  "It is. Only our devices hold the keys; the server keeps nothing it can read.",
  "And if I sign in on a new laptop, is this conversation gone?",
  "No: your key backup brings the history along, so a new device reads it at once.",
  "Nice. Then write me something from the other window and watch it arrive.",
];

interface Printed {
  name: string;
  email: string;
  password?: string;
  phone: string;
}

/** The people rows of what the step printed: name, email, password (when shown) and phone. */
function printedPeople(text: string): Printed[] {
  const rows = [...text.matchAll(/^ {2}(\S.*?\S) {3,}email (\S+)\s+(?:password (\S+)\s+)?or phone (\+[\d ]+)$/gm)];
  return rows.map((m) => ({ name: m[1]!, email: m[2]!, password: m[3], phone: m[4]!.trim() }));
}

let service: TestService | null = null;
const browsers: TestBrowser[] = [];

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

async function expectConversation(page: Page, serviceUrl: string, other: string): Promise<void> {
  await page.goto(serviceUrl + "/chats");
  await page.locator("a[data-chat-id]", { hasText: other }).click({ timeout: 30_000 });
  await page.locator("article.bubble .body", { hasText: CONVERSATION.at(-1)! }).waitFor({ timeout: 60_000 });
  await expect.poll(() => page.locator("article.bubble .body").allInnerTexts(), { timeout: 30_000 }).toEqual(CONVERSATION);
}

describe("the first start of a development service", () => {
  test("prints sign-ins that work and lead to the sample conversation, once per data folder", { timeout: 360_000 }, async () => {
    const folder = mkdtempSync(join(tmpdir(), "tovel-first-run-"));
    const seed = (await sampleStep("accounts", folder)).trim();
    expect(seed).not.toBe("");
    service = await TestService.start(["--seed", seed, "--print-outbox"], { folder });
    const printed = await sampleStep("converse", folder, service.url);
    const people = printedPeople(printed);
    expect(people.map((p) => p.name)).toEqual(["Mira Okafor", "Theo Lindqvist"]);
    for (const p of people) expect(p.password).toMatch(/^[a-z2-9]{4}(-[a-z2-9]{4}){3}$/);
    expect(printed).toContain("./tovel run --browser also opens Theo Lindqvist in Chromium.");
    const [mira, theo] = people as [Printed, Printed];

    // Mira, by email and password, on a browser that never saw the conversation.
    const first = await openBrowser();
    browsers.push(first);
    await signInWithEmail(first.page, service.url, { email: mira.email, password: mira.password! });
    await expectConversation(first.page, service.url, theo.name);
    await first.page.screenshot({ path: join(tmpdir(), "tovel-first-run-mira.png") });

    // Theo, by phone, with the code the service printed in its terminal.
    const second = await openBrowser();
    browsers.push(second);
    const page = second.page;
    await page.goto(service.url + "/sign-in");
    await page.getByLabel("Phone number").fill(theo.phone);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Enter the code" }).waitFor();
    const codeLine = new RegExp(`^Text message to \\${theo.phone.replace(/ /g, "")}: Your Tovel code is (\\d{6})\\.`, "m");
    await expect.poll(() => codeLine.test(service!.output()), { timeout: 10_000 }).toBe(true);
    const code = codeLine.exec(service.output())![1]!;
    await page.locator('input[name="code"]').fill(code);
    await page.waitForURL((url) => url.pathname === "/chats", { timeout: 15_000 });
    await expectConversation(page, service.url, mira.name);
    for (const b of browsers) expect(b.errors).toEqual([]);

    // A second start of the same folder makes nobody and shows no password again.
    expect((await sampleStep("accounts", folder)).trim()).toBe("");
    const again = await sampleStep("help", folder);
    expect(printedPeople(again)).toEqual(people.map(({ password: _, ...p }) => ({ ...p, password: undefined })));
  });
});
