// Spaces, scheduled messages, pins and stars in Chromium against the reference service, with
// three people: a space with two channels, a member and a guest who sees only the channel she is
// invited to, the space's photo reaching a member's rail, the user's own order of spaces, links on the service's origin, a channel shared
// with another space and taken back, a removal that takes the space away; a message held by
// the service across a restart that goes out once at its time (the service's clock moved
// forward); a pin that ends after its duration; stars that survive a reload and filter the chat.
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { bubble, seedFile, send, signInPerson, type Person } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE: Person[] = [
  { email: "ann.spaces@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.spaces@example.test", password: PASSWORD, display_name: "Bob Baker" },
  { email: "cat.spaces@example.test", password: PASSWORD, display_name: "Cat Cole" },
];

let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE), "--test-clock"]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

const rail = (page: Page) => page.getByRole("navigation", { name: "Spaces" });
const railNames = (page: Page) => rail(page).locator(".space-name").allInnerTexts();
const channelRows = (page: Page) => page.locator(".channel-list a").allInnerTexts();

async function moveClock(ms: number): Promise<void> {
  const res = await fetch(service.url + "/test/clock", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ advance_ms: ms }) });
  expect(res.status).toBeLessThan(300);
}

async function newSpace(page: Page, name: string): Promise<string> {
  await page.goto(service.url + "/spaces");
  await rail(page).getByRole("button", { name: "New space" }).click();
  await page.getByRole("dialog", { name: "New space" }).getByLabel("Name").fill(name);
  await page.getByRole("button", { name: "Create space" }).click();
  await page.waitForURL((url) => /^\/spaces\/[^/]+$/.test(url.pathname), { timeout: 15_000 });
  return new URL(page.url()).pathname.split("/")[2]!;
}

async function newChannel(page: Page, name: string, shown: string): Promise<void> {
  const form = page.getByRole("form", { name: "New channel" });
  await form.getByLabel("Channel name").fill(name);
  await page.getByText(`It shows as ${shown}.`).waitFor();
  await form.getByRole("button", { name: "Create channel" }).click();
  await page.getByRole("listitem", { name: shown }).waitFor({ timeout: 15_000 });
}

/** A 1600 x 1200 PNG of one colour, drawn in the page and written to a file to pick. */
async function solidPicture(page: Page, colour: string): Promise<string> {
  const base64 = await page.evaluate((fill) => {
    const c = document.createElement("canvas");
    c.width = 1600;
    c.height = 1200;
    const g = c.getContext("2d")!;
    g.fillStyle = fill;
    g.fillRect(0, 0, 1600, 1200);
    return c.toDataURL("image/png").split(",")[1]!;
  }, colour);
  const file = join(tmpdir(), `tovel-space-photo-${process.pid}.png`);
  writeFileSync(file, Buffer.from(base64, "base64"));
  return file;
}

async function openChannel(page: Page, title: string): Promise<void> {
  await page.locator(".channel-list a", { hasText: title }).click();
  await page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
}

describe("spaces and channels", () => {
  test("a space with two channels, a member and a guest; the user's order; links on the service's origin", async () => {
    const ann = (await signInPerson(service.url, PEOPLE[0]!, browsers)).page;
    const bob = (await signInPerson(service.url, PEOPLE[1]!, browsers)).page;
    const cat = (await signInPerson(service.url, PEOPLE[2]!, browsers)).page;

    // A name over the limit is refused with the sentence, and nothing is made.
    await ann.goto(service.url + "/spaces");
    await rail(ann).getByRole("button", { name: "New space" }).click();
    await ann.getByRole("dialog", { name: "New space" }).getByLabel("Name").fill("x".repeat(81));
    await ann.getByRole("button", { name: "Create space" }).click();
    await ann.getByText("Use at most 80 characters for the space name.").waitFor();
    await ann.getByRole("button", { name: "Cancel" }).click();
    expect(await railNames(ann)).toEqual([]);

    const spaceId = await newSpace(ann, "Design");
    await ann.getByRole("link", { name: "Manage space" }).click();
    // Names are sent as people will write them.
    await newChannel(ann, "Design notes", "#design-notes");
    await newChannel(ann, "Team chat", "#team-chat");

    await ann.getByRole("button", { name: "Make invite link" }).click();
    const invite = await ann.getByLabel("Invite link").inputValue();
    expect(invite.startsWith(service.url + "/spaces/join/")).toBe(true);
    await ann.getByRole("group", { name: "Channels for guests" }).getByLabel("#team-chat").check();
    await ann.getByRole("button", { name: "Make guest link" }).click();
    const guestLink = await ann.getByLabel("Guest link", { exact: true }).inputValue();
    expect(guestLink.startsWith(service.url + "/spaces/join/")).toBe(true);

    // Bob joins as a member and joins #design-notes from Browse channels.
    await bob.goto(invite);
    await bob.getByRole("button", { name: "Join the space" }).click();
    await bob.waitForURL((url) => url.pathname === `/spaces/${spaceId}`, { timeout: 15_000 });
    await bob.getByRole("button", { name: "Browse channels" }).click();
    const browse = bob.getByRole("dialog", { name: "Browse channels" });
    await browse.getByRole("button", { name: "Join #design-notes" }).click();
    await bob.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });

    // Cat joins as a guest and sees only the channel she is invited to.
    await cat.goto(guestLink);
    await cat.getByText("You join as a guest in #team-chat. Guests see only the channels they are invited to.").waitFor({ timeout: 15_000 });
    await cat.getByRole("button", { name: "Join as a guest" }).click();
    await cat.waitForURL((url) => url.pathname === `/spaces/${spaceId}`, { timeout: 15_000 });
    await expect.poll(() => channelRows(cat), { timeout: 15_000 }).toEqual(["#team-chat"]);
    await cat.getByRole("button", { name: "Browse channels" }).click();
    await cat.getByRole("dialog", { name: "Browse channels" }).getByText("#team-chat").waitFor();
    expect(await cat.getByRole("dialog", { name: "Browse channels" }).getByText("#design-notes").count()).toBe(0);
    await cat.getByRole("button", { name: "Close" }).click();

    // A guest link that was turned off no longer works, and says so.
    await ann.getByRole("list", { name: "Guest links" }).getByRole("button", { name: "Turn off" }).click();
    await ann.getByRole("list", { name: "Guest links" }).waitFor({ state: "detached", timeout: 15_000 });
    await bob.goto(guestLink);
    await bob.getByText("This invite does not work").waitFor({ timeout: 15_000 });
    expect(await bob.getByRole("button", { name: /^Join/ }).count()).toBe(0);
    await bob.goto(`${service.url}/spaces/${spaceId}`);
    await openChannel(bob, "#design-notes");

    // A message in #design-notes reaches Bob, and nobody else's page shows it.
    await ann.goto(`${service.url}/spaces/${spaceId}`);
    await openChannel(ann, "#design-notes");
    await send(ann, "Kick-off at ten");
    await bubble(bob, "Kick-off at ten").waitFor({ timeout: 20_000 });

    // Ann gives the space a photo; Bob's rail shows it as a picture that really arrived: re-drawn
    // to 1024 pixels wide, in the colour Ann picked.
    await ann.goto(`${service.url}/spaces/${spaceId}/manage`);
    await ann.getByLabel("Space photo file").setInputFiles(await solidPicture(ann, "#2f6f5e"));
    await ann.getByRole("button", { name: "Change the space photo" }).waitFor({ timeout: 15_000 });
    const railPhoto = rail(bob).locator(`a[data-space-id="${spaceId}"] img`);
    await railPhoto.waitFor({ timeout: 15_000 });
    const seen = await railPhoto.evaluate(async (img: HTMLImageElement) => {
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext("2d")!;
      g.drawImage(img, 0, 0);
      return { width: img.naturalWidth, centre: [...g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data.slice(0, 3)] };
    });
    expect(seen.width).toBe(1024);
    [47, 111, 94].forEach((channel, i) => expect(Math.abs(seen.centre[i]! - channel)).toBeLessThanOrEqual(6));

    // Bob's own order: a second space moved up comes first, and stays first after a reload.
    await newSpace(bob, "Other");
    await expect.poll(() => railNames(bob)).toEqual(["Design", "Other"]);
    await rail(bob).getByRole("button", { name: "Move Other up" }).click();
    await expect.poll(() => railNames(bob)).toEqual(["Other", "Design"]);
    await bob.reload();
    await expect.poll(() => railNames(bob), { timeout: 15_000 }).toEqual(["Other", "Design"]);

    // The channel's link is on the service's origin and opens the channel.
    await bob.goto(`${service.url}/spaces/${spaceId}`);
    await openChannel(bob, "#design-notes");
    await bob.getByRole("button", { name: "Link to channel" }).click();
    const link = await bob.getByLabel("Channel link").inputValue();
    expect(link).toBe(`${service.url}/spaces/${spaceId}/${new URL(bob.url()).pathname.split("/")[3]}`);
    // The channel follows the space's notification setting until it gets its own.
    await bob.getByText("Follows your setting for Design.").waitFor();
    await bob.getByLabel("Notifications for this channel").selectOption("All messages");
    await bob.getByText("All messages. Set for this channel.").waitFor({ timeout: 15_000 });
    await bob.getByLabel("Notifications for this channel").selectOption("Follow space setting");
    await bob.getByText("Follows your setting for Design.").waitFor({ timeout: 15_000 });
    const fresh = (await signInPerson(service.url, PEOPLE[1]!, browsers)).page;
    await fresh.goto(link);
    await bubble(fresh, "Kick-off at ten").waitFor({ timeout: 20_000 });

    // Ann shares #design-notes; Bob, who owns "Other", adds it there; stopping the share takes it away.
    await ann.goto(`${service.url}/spaces/${spaceId}/manage`);
    await ann.getByRole("listitem", { name: "#design-notes" }).getByRole("button", { name: "Share with another space" }).click();
    const shareLink = await ann.getByLabel("Share link for #design-notes").inputValue();
    expect(shareLink.startsWith(service.url + "/spaces/share/")).toBe(true);
    await bob.goto(shareLink);
    await bob.getByLabel("Add to").selectOption({ label: "Other" });
    await bob.getByRole("button", { name: "Add channel" }).click();
    await bob.waitForURL((url) => url.pathname.startsWith("/spaces/") && !url.pathname.startsWith(`/spaces/${spaceId}`), { timeout: 15_000 });
    await bob.getByText("Shared from Design").waitFor({ timeout: 15_000 });
    const otherPath = new URL(bob.url()).pathname.split("/").slice(0, 3).join("/");
    await ann.reload();
    await ann.getByRole("button", { name: "Stop sharing with Other" }).click();
    await ann.getByRole("button", { name: "Stop sharing with Other" }).waitFor({ state: "detached", timeout: 15_000 });
    await bob.goto(service.url + otherPath);
    await expect.poll(() => channelRows(bob), { timeout: 15_000 }).not.toContain("#design-notes");

    // Removing Cat takes the space from her rail.
    await ann.goto(`${service.url}/spaces/${spaceId}/members`);
    await ann.getByRole("listitem", { name: "Cat Cole" }).getByRole("button", { name: "Remove from space" }).click();
    await ann.getByRole("button", { name: "Remove", exact: true }).click();
    await expect.poll(() => ann.getByRole("listitem", { name: "Cat Cole" }).count(), { timeout: 15_000 }).toBe(0);
    await cat.goto(service.url + "/spaces");
    await expect.poll(() => railNames(cat), { timeout: 15_000 }).toEqual([]);
  }, 240_000);
});

describe("later", () => {
  test("a scheduled message survives a restart and goes out once; pins end; stars filter and survive a reload", async () => {
    const ann = (await signInPerson(service.url, PEOPLE[0]!, browsers)).page;
    const bob = (await signInPerson(service.url, PEOPLE[1]!, browsers)).page;
    await ann.getByRole("button", { name: "New chat" }).click();
    await ann.getByLabel("Email address").fill(PEOPLE[1]!.email);
    await ann.getByRole("button", { name: "Start chat" }).click();
    await ann.waitForURL((url) => /^\/chats\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: 20_000 });
    const chatId = new URL(ann.url()).pathname.split("/")[2]!;
    await send(ann, "Plain hello");
    await bob.locator(`a[data-chat-id="${chatId}"]`).click({ timeout: 20_000 });
    await bubble(bob, "Plain hello").waitFor({ timeout: 20_000 });

    // A custom time under a minute ahead is refused and keeps the text.
    const composer = ann.getByLabel("Message", { exact: true });
    await composer.fill("Held until later");
    await ann.getByRole("button", { name: "Attach" }).click();
    await ann.getByRole("menuitem", { name: "Send later" }).click();
    const sheet = ann.getByRole("dialog", { name: "Send later" });
    await sheet.getByRole("button", { name: "Pick a time…" }).click();
    const local = (ms: number) => ann.evaluate((t) => {
      const d = new Date(Date.now() + t);
      const two = (n: number) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    }, ms);
    await sheet.getByLabel("Date and time").fill(await local(0));
    await sheet.getByRole("button", { name: "Set time" }).click();
    await sheet.getByText("Pick a time at least a minute from now.").waitFor();
    await sheet.getByLabel("Date and time").fill(await local(3 * 60_000));
    await sheet.getByRole("button", { name: "Set time" }).click();
    await ann.getByRole("status").filter({ hasText: /^Scheduled for / }).waitFor({ timeout: 15_000 });
    expect((await composer.innerText()).trim()).toBe("");
    await ann.getByRole("button", { name: "1 scheduled message" }).waitFor();

    // The service restarts before the time; at the time it sends the message once.
    await service.stop();
    service = await service.startAgain(["--seed", seedFile(PEOPLE), "--test-clock"]);
    await ann.locator('.frame[data-connection="online"]').waitFor({ timeout: 30_000 });
    await bob.locator('.frame[data-connection="online"]').waitFor({ timeout: 30_000 });
    expect(await bubble(bob, "Held until later").count()).toBe(0);
    await moveClock(5 * 60_000);
    await bubble(bob, "Held until later").waitFor({ timeout: 30_000 });
    await ann.getByRole("button", { name: "1 scheduled message" }).waitFor({ state: "detached", timeout: 20_000 });
    await new Promise((r) => setTimeout(r, 1500));
    expect(await bubble(bob, "Held until later").count()).toBe(1);
    // A reminder on a message shows on the Later screen (before the service's clock moves a day on).
    await bubble(bob, "Plain hello").hover();
    await bubble(bob, "Plain hello").getByRole("button", { name: "Remind me" }).click();
    await bob.getByRole("dialog", { name: "Remind me" }).getByRole("button", { name: /^In 1 hour/ }).click();
    await bob.getByRole("status").filter({ hasText: /^Reminder set for / }).waitFor();
    await bob.getByRole("link", { name: /^Later/ }).click();
    await bob.getByRole("list", { name: "Reminders" }).getByText("Plain hello").waitFor({ timeout: 15_000 });
    await bob.goBack();
    await bubble(bob, "Plain hello").waitFor({ timeout: 20_000 });

    // A pin for 24 hours shows in Bob's pinned bar and ends when the clock passes it.
    await bubble(ann, "Plain hello").hover();
    await bubble(ann, "Plain hello").getByRole("button", { name: "Pin for everyone" }).click();
    await ann.getByRole("dialog", { name: "Pin for everyone" }).getByRole("button", { name: "24 hours" }).click();
    await ann.getByText("Pinned for everyone in this chat for 24 hours.").waitFor();
    const bar = bob.getByRole("region", { name: "Pinned" });
    await bar.getByText("Pinned: Plain hello").waitFor({ timeout: 20_000 });
    await moveClock(25 * 3600_000);
    await bar.waitFor({ state: "detached", timeout: 30_000 });

    // Bob stars one message: after a reload the Starred filter shows it alone.
    await bubble(bob, "Held until later").hover();
    await bubble(bob, "Held until later").getByRole("button", { name: "Star", exact: true }).click();
    await bob.reload();
    await bubble(bob, "Plain hello").waitFor({ timeout: 20_000 });
    await bob.getByRole("button", { name: "Starred messages" }).click();
    await expect.poll(() => bob.locator("article.bubble .body").allInnerTexts(), { timeout: 15_000 }).toEqual(["Held until later"]);
  }, 240_000);
});
