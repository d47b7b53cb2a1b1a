// Message sounds in Chromium against the reference service: the page's audio output is wrapped so
// the test hears which tone starts (each by its length in samples at 24 kHz). A new message in
// another chat plays the message tone, one in the open chat a tick, the user's own message the
// sent sound, and a chat whose own tone is "None" stays silent.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { TestBrowser } from "./browser";
import { bubble, seedFile, send, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.sounds@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.sounds@example.test", password: PASSWORD, display_name: "Bob Baker" },
];
/** Tone lengths in samples: the two-note message bell (0.42 s), the tick (0.08 s), the sent glide (0.16 s). */
const MESSAGE = 10_080;
const TICK = 1_920;
const SENT = 3_840;

let service: TestService;
const browsers: TestBrowser[] = [];
beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
}, 60_000);
afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

/** Records the length of every buffer the page starts playing. */
function recordAudio(): void {
  const played: number[] = [];
  (window as unknown as { __played: number[] }).__played = played;
  const Real = window.AudioContext;
  class Recording extends Real {
    createBufferSource(): AudioBufferSourceNode {
      const source = super.createBufferSource();
      const start = source.start.bind(source);
      source.start = (...args: number[]) => {
        played.push(source.buffer?.length ?? -1);
        start(...args);
      };
      return source;
    }
  }
  window.AudioContext = Recording as typeof AudioContext;
}

const played = (page: Page) => page.evaluate(() => (window as unknown as { __played: number[] }).__played);

describe("message sounds", () => {
  test("the chat's tone in the list, a tick in the open chat, the sent sound, and silence for a chat set to None", async () => {
    const ann = (await signInPerson(service.url, PEOPLE[0]!, browsers)).page;
    const bob = (await signInPerson(service.url, PEOPLE[1]!, browsers)).page;
    await bob.addInitScript(recordAudio);
    await bob.reload();
    await bob.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });

    await ann.getByRole("button", { name: "New chat" }).click();
    await ann.getByLabel("Email address").fill(PEOPLE[1]!.email);
    await ann.getByRole("button", { name: "Start chat" }).click();
    await ann.waitForURL((url) => /^\/chats\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: 20_000 });
    const chatId = new URL(ann.url()).pathname.split("/")[2]!;
    await ann.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });

    // Bob looks at his chat list: the new chat's first message plays the message tone.
    await bob.bringToFront();
    await send(ann, "First");
    await bob.locator(`a[data-chat-id="${chatId}"]`).waitFor({ timeout: 20_000 });
    await expect.poll(() => played(bob), { timeout: 5000 }).toEqual([MESSAGE]);

    // In the open chat the next one only ticks, and Bob's own answer plays the sent sound once.
    await bob.locator(`a[data-chat-id="${chatId}"]`).click();
    await bubble(bob, "First").waitFor({ timeout: 20_000 });
    await bob.waitForTimeout(1300);
    await send(ann, "Second");
    await bubble(bob, "Second").waitFor({ timeout: 20_000 });
    await expect.poll(() => played(bob), { timeout: 5000 }).toEqual([MESSAGE, TICK]);
    await bob.waitForTimeout(1300);
    await send(bob, "Okay then");
    await bubble(ann, "Okay then").waitFor({ timeout: 20_000 });
    await expect.poll(() => played(bob), { timeout: 5000 }).toEqual([MESSAGE, TICK, SENT]);

    // Bob gives this chat the tone "None" (hearing nothing as he picks it); its messages are silent.
    await bob.goto(`${service.url}/chats/${chatId}/info`);
    const tone = bob.locator('section[aria-label="Sounds"]').getByLabel("Message tone");
    await tone.waitFor({ timeout: 20_000 });
    await bob.evaluate(() => ((window as unknown as { __played: number[] }).__played.length = 0));
    await tone.selectOption("none");
    await bob.getByRole("navigation", { name: "Tovel" }).getByRole("link", { name: /^Chats/ }).click();
    await bob.waitForTimeout(1300);
    await send(ann, "Third");
    await bob.locator(`a[data-chat-id="${chatId}"]`, { hasText: "Third" }).waitFor({ timeout: 20_000 });
    await bob.waitForTimeout(3500);
    expect(await played(bob)).toEqual([]);
    for (const b of browsers) expect(b.errors).toEqual([]);
  }, 120_000);
});
