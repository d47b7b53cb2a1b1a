// Finding people, starting a chat, blocking and unblocking, in two Chromiums against the reference
// service: what Ada and Ben each see on their own screens.
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { bubble, myId, seedFile, send, signInPerson, texts } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const ADA = { email: "ada.contacts@example.test", password: PASSWORD, display_name: "Ada Lind" };
const BEN = { email: "ben.contacts@example.test", password: PASSWORD, display_name: "Ben Brook" };

let service: TestService;
const browsers: TestBrowser[] = [];
let ada: Page;
let ben: Page;

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile([ADA, BEN])]);
  ada = (await signInPerson(service.url, ADA, browsers)).page;
  ben = (await signInPerson(service.url, BEN, browsers)).page;
}, 90_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

const shot = async (page: Page, name: string) => {
  const file = join(tmpdir(), `tovel-${name}.png`);
  writeFileSync(file, await page.screenshot());
  console.log(`Screenshot: ${file}`);
};

/** Waits until the message is stored on the sender's side (its bubble has a sequence number). */
const stored = (page: Page, text: string) => page.locator('article.bubble.mine:not([data-seq="0"])', { hasText: text }).waitFor({ timeout: 20_000 });

describe("finding people and blocking", () => {
  test("Ada finds Ben by his exact email address, sees his card first, and starts a chat", { timeout: 120_000 }, async () => {
    await ada.goto(service.url + "/contacts");
    await ada.getByText("You have no contacts yet.", { exact: false }).waitFor();
    await ada.getByRole("button", { name: "Add a contact" }).click();
    const sheet = ada.getByRole("dialog", { name: "Add a contact" });
    await sheet.getByLabel("Email address").first().check();
    const address = sheet.getByRole("textbox", { name: "Email address" });
    // What does not parse, and an address nobody uses, each get their sentence and find nobody.
    await address.fill("ben at example");
    await sheet.getByRole("button", { name: "Look up" }).click();
    await sheet.getByText("Check the address. It does not look like an email address.").waitFor();
    await address.fill("ben.contact@example.test");
    await sheet.getByRole("button", { name: "Look up" }).click();
    await sheet.getByText("No one on Tovel uses that email address. Check it and try again.").waitFor();

    await address.fill("  BEN.Contacts@Example.test ");
    await sheet.getByRole("button", { name: "Look up" }).click();
    await sheet.getByRole("heading", { name: "Ben Brook" }).waitFor();
    await shot(ada, "contacts-card");
    // Nothing was created by looking: Ben has no chat yet.
    expect(await ben.locator("a[data-chat-id]").count()).toBe(0);

    await sheet.getByRole("button", { name: "Add to contacts" }).click();
    await sheet.getByText("Ben Brook is in your contacts.").waitFor();
    await sheet.getByRole("button", { name: "Message Ben" }).click();
    await ada.waitForURL(/\/chats\/[0-9a-f-]{36}$/);
    await ada.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await send(ada, "hello Ben");
    await stored(ada, "hello Ben");
    const chatId = new URL(ada.url()).pathname.split("/").pop()!;
    await ben.goto(`${service.url}/chats/${chatId}`);
    await bubble(ben, "hello Ben").waitFor({ timeout: 20_000 });
    // Ada started the chat and is not in Ben's contacts: his chat asks what to make of her.
    const band = ben.getByRole("region", { name: "Unknown sender" });
    await band.getByText("This person is not in your contacts").waitFor();
    expect(await band.getByRole("button").allInnerTexts()).toEqual(["Block", "Report", "Add"]);
    await shot(ben, "contacts-unknown-sender");
  });

  test("a blocked Ben's next message never reaches Ada, Ben sees it sent and never delivered, and unblocking restores it", { timeout: 150_000 }, async () => {
    const benId = await myId(ben);
    await ada.goto(`${service.url}/contacts/${benId}`);
    await ada.getByRole("button", { name: "Block Ben…" }).click();
    const confirm = ada.getByRole("dialog", { name: "Block Ben Brook?" });
    await confirm.getByText("They cannot message or call you. They are not told.").waitFor();
    await confirm.getByRole("button", { name: "Block", exact: true }).click();
    await ada.getByText("Ben is blocked.").waitFor();
    expect(await ada.getByRole("button", { name: "Message Ben" }).isDisabled()).toBe(true);
    await shot(ada, "contacts-blocked");

    await send(ben, "are you there?");
    await stored(ben, "are you there?");
    // Ben is not told: no refusal, the message shows sent with one tick, and it stays that way.
    const mark = ben.locator("article.bubble.mine", { hasText: "are you there?" }).locator(".ticks");
    await expect.poll(() => mark.getAttribute("aria-label"), { timeout: 5_000 }).toBe("sent");
    await ben.waitForTimeout(2_000);
    expect(await mark.getAttribute("aria-label")).toBe("sent");
    await shot(ben, "contacts-blocked-sender");

    await ada.goto(`${service.url}/chats/${new URL(ben.url()).pathname.split("/").pop()}`);
    await bubble(ada, "hello Ben").waitFor({ timeout: 20_000 });
    expect(await texts(ada)).not.toContain("are you there?");

    await ada.goto(`${service.url}/contacts/${benId}`);
    await ada.getByRole("button", { name: "Unblock Ben" }).click();
    await ada.getByText("Ben is unblocked.").waitFor();
    await ada.goBack();
    await bubble(ada, "hello Ben").waitFor({ timeout: 20_000 });
    await send(ben, "back again");
    await stored(ben, "back again");
    await bubble(ada, "back again").waitFor({ timeout: 20_000 });
    expect(await texts(ada)).not.toContain("are you there?");
  });
});
