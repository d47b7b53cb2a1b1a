// The key backup in Chromium against the reference service: a long history read on a new device
// through the account copy, the PIN (with wrong PINs counted and a pause after five) and a support
// recovery code; a device approved from another seen as approved by a third person; safety numbers
// compared and marked, and the notices when the other person's devices and number change.
import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import type { TestBrowser } from "./browser";
import { bubble, everyText, myId, pageApi, seedFile, send, signInPerson, type Person } from "./people";
import { OPERATOR_ARGS, openSettings, restoreSheet, supportRecovery, tryPin, turnOnProtection } from "./backupPeople";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const person = (first: string, last: string): Person => ({ email: `${first.toLowerCase()}.backup@example.test`, password: PASSWORD, display_name: `${first} ${last}` });
const [ANN, BOB, CAT, DAN, EVE, FAY, GUS, HAL] = [
  person("Ann", "Archer"),
  person("Bob", "Baker"),
  person("Cat", "Cooper"),
  person("Dan", "Dyer"),
  person("Eve", "Evans"),
  person("Fay", "Fisher"),
  person("Gus", "Grant"),
  person("Hal", "Harris"),
];

// Each test signs in several browsers and waits for scrypt in WebAssembly; they get room.
vi.setConfig({ testTimeout: 300_000 });

let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile([ANN, BOB, CAT, DAN, EVE, FAY, GUS, HAL]), ...OPERATOR_ARGS]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

/** A group of the first person with the others, opened in the first person's page. */
async function groupOf(owner: TestBrowser, title: string, others: TestBrowser[]): Promise<string> {
  const ids = await Promise.all(others.map((o) => myId(o.page)));
  const chat = await pageApi<{ id: string }>(owner.page, "POST", "/api/chats", { kind: "group", title, member_ids: ids });
  await owner.page.goto(`${service.url}/chats/${chat.id}`);
  await owner.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  return chat.id;
}

/** Sends lines from alternating pages and waits until the last one is stored. */
async function history(chatId: string, writers: TestBrowser[], count: number): Promise<string[]> {
  const lines: string[] = [];
  for (const w of writers) {
    if (!w.page.url().endsWith(chatId)) await w.page.goto(`${service.url}/chats/${chatId}`);
    await w.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  }
  for (let i = 0; i < count; i++) {
    const line = `history line ${i + 1} of ${count} in ${chatId.slice(0, 8)}`;
    const writer = writers[i % writers.length]!;
    await send(writer.page, line);
    await bubble(writer.page, line).and(writer.page.locator(':not([data-seq="0"])')).waitFor({ timeout: 30_000 });
    lines.push(line);
  }
  return lines;
}

async function expectHistory(page: TestBrowser["page"], chatId: string, lines: string[]): Promise<void> {
  await page.goto(`${service.url}/chats/${chatId}`);
  await bubble(page, lines[lines.length - 1]!).waitFor({ timeout: 60_000 });
  // Only the rows near the view are drawn, so the whole chat is read by scrolling through it.
  await expect.poll(async () => (await everyText(page)).filter((t) => t.startsWith("history line")), { timeout: 60_000 }).toEqual(lines);
}

describe("history on a new device", () => {
  test("reads at once with the account copy", async () => {
    const ann = await signInPerson(service.url, ANN, browsers);
    const bob = await signInPerson(service.url, BOB, browsers);
    const chat = await groupOf(ann, "Long story", [bob]);
    const lines = await history(chat, [ann, bob], 24);
    await openSettings(ann.page, service.url);
    await ann.page.getByText("Your messages are backed up. Every device you sign in on can read your history.").waitFor({ timeout: 60_000 });
    // With both old devices gone, only the backup can bring the history.
    for (const b of [ann, bob]) expect(b.errors).toEqual([]);
    await ann.close();
    await bob.close();
    const again = await signInPerson(service.url, ANN, browsers);
    await expectHistory(again.page, chat, lines);
    await again.page.screenshot({ path: "/tmp/backup-history-account-copy.png" });
    expect(again.errors).toEqual([]);
  });

  test("reads after the PIN; wrong PINs count down and pause PIN entry after five", async () => {
    const dan = await signInPerson(service.url, DAN, browsers);
    const bob = await signInPerson(service.url, BOB, browsers);
    const chat = await groupOf(dan, "Protected story", [bob]);
    const lines = await history(chat, [dan, bob], 10);
    await bob.close();
    await turnOnProtection(dan.page, service.url, "24681357");
    await dan.page.getByText("Your message keys are backed up, and your backup PIN can restore them on a new device.").waitFor({ timeout: 60_000 });
    await dan.close();

    const second = await signInPerson(service.url, DAN, browsers);
    await restoreSheet(second.page).waitFor({ timeout: 60_000 });
    await second.page.getByText("This browser cannot read messages from before you signed in here.").first().waitFor();
    expect(await tryPin(second.page, "11111111")).toBe("That PIN is not right. Check it and try again.");
    await second.page.getByText("9 more wrong PINs and your backup PIN stops working for good.").waitFor();
    expect(await tryPin(second.page, "24681357")).toBeNull();
    await expectHistory(second.page, chat, lines);
    await second.close();

    const third = await signInPerson(service.url, DAN, browsers);
    await restoreSheet(third.page).waitFor({ timeout: 60_000 });
    for (let i = 1; i <= 4; i++) expect(await tryPin(third.page, `9999999${i}`)).toBe("That PIN is not right. Check it and try again.");
    expect(await tryPin(third.page, "99999995")).toMatch(/^That PIN is not right\. You can try again at \d\d:\d\d\.$/);
    expect(await tryPin(third.page, "24681357")).toMatch(/^Too many wrong PINs\. You can try again at \d\d:\d\d\.$/);
    await third.page.screenshot({ path: "/tmp/backup-pin-paused.png" });
    const escrow = await pageApi<{ attempts: number; attempts_left: number }>(third.page, "GET", "/api/keys/backup/escrow");
    expect(escrow).toMatchObject({ attempts: 5, attempts_left: 5 });
  });

  test("reads after a support recovery code when the service lost its copy", async () => {
    const eve = await signInPerson(service.url, EVE, browsers);
    const bob = await signInPerson(service.url, BOB, browsers);
    const chat = await groupOf(eve, "Support story", [bob]);
    const lines = await history(chat, [eve, bob], 8);
    await openSettings(eve.page, service.url);
    await eve.page.getByText("Your messages are backed up. Every device you sign in on can read your history.").waitFor({ timeout: 60_000 });
    // Support can recover: the operator wrap of the backup key is stored.
    await expect.poll(async () => (await pageApi<{ versions: string[] }>(eve.page, "GET", "/api/keys/escrow/operator")).versions.length, { timeout: 30_000 }).toBe(1);
    const eveId = await myId(eve.page);
    await eve.close();
    // The service loses its account copy; a new device then has only support to turn to.
    execFileSync("sqlite3", [service.folder + "/tovel.sqlite3", `DELETE FROM account_keys WHERE user_id = '${eveId}'`]);
    const code = await supportRecovery(service.url, EVE.email);
    const fresh = await signInPerson(service.url, EVE, browsers);
    const sheet = fresh.page.getByRole("dialog", { name: "Use a recovery code" });
    await sheet.waitFor({ timeout: 60_000 });
    await sheet.getByLabel("Recovery code").fill("AAAAA-AAAAA-AAAAA-AAAAA");
    await sheet.getByRole("button", { name: "Restore", exact: true }).click();
    await sheet.getByText("That code is not right. Check it and try again.").waitFor({ timeout: 60_000 });
    await sheet.getByLabel("Recovery code").fill(code.toLowerCase());
    await sheet.getByRole("button", { name: "Restore", exact: true }).click();
    await fresh.page.getByRole("dialog", { name: "Set a new backup PIN" }).waitFor({ timeout: 60_000 });
    await fresh.page.getByRole("button", { name: "Not now" }).click();
    await expectHistory(fresh.page, chat, lines);
  });
});

describe("approving a device", () => {
  test("from an old device; a third person then sees the new one as approved", async () => {
    const fay = await signInPerson(service.url, FAY, browsers);
    const cat = await signInPerson(service.url, CAT, browsers);
    const chat = await groupOf(fay, "Approvals", [cat]);
    await history(chat, [fay], 2);
    await turnOnProtection(fay.page, service.url, "13572468");
    const fresh = await signInPerson(service.url, FAY, browsers);
    const banner = fresh.page.getByRole("complementary", { name: "Approve this device to read your messages" });
    await banner.waitFor({ timeout: 60_000 });
    const code = (await banner.innerText()).match(/shows the code ((?:\d{5} ){7}\d{5})/)![1]!;
    // In a narrow window the same instructions open from the bar.
    const wideSize = fresh.page.viewportSize()!;
    await fresh.page.setViewportSize({ width: 600, height: 800 });
    await banner.getByRole("button", { name: "Show how" }).click();
    const how = fresh.page.getByRole("dialog", { name: "Approve this device" });
    expect(await how.innerText()).toContain(`Check that it shows the code ${code}.`);
    await how.getByRole("button", { name: "Close" }).click();
    await fresh.page.setViewportSize(wideSize);
    const request = fay.page.getByRole("complementary", { name: "New device" });
    await request.waitFor({ timeout: 60_000 });
    expect(await request.innerText()).toContain(`It shows the code ${code}.`);
    await fresh.page.screenshot({ path: "/tmp/backup-approve-this.png" });
    await fay.page.screenshot({ path: "/tmp/backup-new-device.png" });
    await request.getByRole("button", { name: "Approve" }).click();
    await request.waitFor({ state: "detached", timeout: 60_000 });
    await banner.waitFor({ state: "detached", timeout: 60_000 });
    await fresh.page.goto(`${service.url}/chats/${chat}`);
    await fresh.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await send(fresh.page, "from my approved device");
    await cat.page.goto(`${service.url}/chats/${chat}`);
    const line = bubble(cat.page, "from my approved device");
    await line.waitFor({ timeout: 60_000 });
    expect(await line.getByText("Not verified").count()).toBe(0);
    expect(await cat.page.getByText("has a device they have not approved").count()).toBe(0);
  });
});

describe("safety numbers", () => {
  test("match, are marked verified, and change with a notice when the other person starts over", async () => {
    const gus = await signInPerson(service.url, GUS, browsers);
    const hal = await signInPerson(service.url, HAL, browsers);
    const chat = await pageApi<{ id: string }>(gus.page, "POST", "/api/chats", { kind: "direct", user_id: await myId(hal.page) });
    const numberOf = async (page: TestBrowser["page"]) => {
      await page.goto(`${service.url}/chats/${chat.id}/info`);
      const grid = page.locator(".safety-grid").first();
      await grid.waitFor({ timeout: 60_000 });
      return grid.getAttribute("data-number");
    };
    const seenByGus = await numberOf(gus.page);
    expect(seenByGus).toMatch(/^(\d{5} ){11}\d{5}$/);
    expect(await numberOf(hal.page)).toBe(seenByGus);
    await gus.page.getByRole("button", { name: "Mark as verified" }).click();
    await gus.page.locator(".safety-verified", { hasText: "Verified" }).waitFor();
    await gus.page.screenshot({ path: "/tmp/backup-safety-verified.png" });
    // Hal's contact page shows the same number and the same mark.
    await gus.page.goto(`${service.url}/contacts/${await myId(hal.page)}`);
    await expect.poll(() => gus.page.locator(".safety-grid").first().getAttribute("data-number"), { timeout: 60_000 }).toBe(seenByGus);
    await gus.page.locator(".safety-verified", { hasText: "Verified" }).waitFor();

    // Hal adds a device that is not approved: Gus sees the notice when he writes.
    await turnOnProtection(hal.page, service.url, "86420975");
    const halNew = await signInPerson(service.url, HAL, browsers);
    await halNew.page.getByRole("complementary", { name: "Approve this device to read your messages" }).waitFor({ timeout: 60_000 });
    await gus.page.goto(`${service.url}/chats/${chat.id}`);
    await gus.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await send(gus.page, "are you there?");
    await gus.page.getByText("Hal Harris has a device they have not approved").waitFor({ timeout: 60_000 });

    // Hal's old device signs out; his new one starts over, and his number changes.
    await openSettings(hal.page, service.url);
    await hal.page.getByRole("button", { name: "Sign out" }).click();
    await hal.page.waitForURL((u) => u.pathname === "/sign-in", { timeout: 30_000 });
    await halNew.page.getByRole("button", { name: "I have no other device" }).click();
    await halNew.page.getByRole("button", { name: "Start over" }).click();
    await halNew.page.getByRole("complementary", { name: "Approve this device to read your messages" }).waitFor({ state: "detached", timeout: 60_000 });
    await send(gus.page, "still there?");
    await gus.page.getByText("Hal Harris's safety number changed.").waitFor({ timeout: 60_000 });
    const changed = await numberOf(gus.page);
    expect(changed).not.toBe(seenByGus);
    expect(await gus.page.locator(".safety-verified").count()).toBe(0);
    await gus.page.screenshot({ path: "/tmp/backup-safety-changed.png" });
  });
});
