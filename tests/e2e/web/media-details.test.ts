// Voice messages, the chat's "Media and files", a smaller copy of a photo and document facts, in
// Chromium through the reference service. Ann records with Chromium's fake microphone by holding
// the button; Bob sees the waveform, plays the message at another speed, finds the chat's photos
// and files in its details, opens a photo and plays a video there and saves a file through the
// save-file picker (backed here by the page's private file system, whose writable files are the
// picker's own kind).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { directChatOnBoth, seedFile, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.details@example.test", password: PASSWORD, display_name: "Ann Details" },
  { email: "bob.details@example.test", password: PASSWORD, display_name: "Bob Details" },
];
const MICROPHONE = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"];

let service: TestService;
const browsers: TestBrowser[] = [];
let ann: TestBrowser;
let bob: TestBrowser;
let chatId: string;
let folder: string;

/** A two-page PDF with a title, written by hand. */
const PDF = Buffer.from(
  "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n" +
    "2 0 obj << /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >> endobj\n" +
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n" +
    "4 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n" +
    "5 0 obj << /Title (Meeting minutes) >> endobj\n" +
    "trailer << /Root 1 0 R /Info 5 0 R >>\n%%EOF\n",
  "latin1",
);

function jpeg(name: string, width: number, height: number): Buffer {
  const path = join(folder, name);
  execFileSync("gst-launch-1.0", ["-q", "videotestsrc", "num-buffers=1", "!", `video/x-raw,width=${width},height=${height}`, "!", "jpegenc", "quality=95", "!", "filesink", `location=${path}`]);
  return readFileSync(path);
}

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "tovel-details-"));
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
  ann = await signInPerson(service.url, PEOPLE[0]!, browsers, MICROPHONE);
  bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
  // Bob's save-file picker hands out files of the page's private file system and notes each name.
  await bob.context.addInitScript(() => {
    const w = window as unknown as { showSaveFilePicker: unknown; picked: string[] };
    w.picked = [];
    w.showSaveFilePicker = async ({ suggestedName }: { suggestedName: string }) => {
      w.picked.push(suggestedName);
      return (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });
    };
  });
  chatId = await directChatOnBoth(service.url, ann.page, bob.page);
}, 120_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

async function hold(page: Page, ms: number): Promise<void> {
  await page.getByRole("button", { name: "Record voice message" }).hover();
  await page.mouse.down();
  if (ms > 0) {
    await page.getByText(/Recording \d:\d\d/).waitFor({ timeout: 10_000 });
    await page.waitForTimeout(ms);
  }
  await page.mouse.up();
}

async function attach(page: Page, input: string, file: { name: string; mimeType: string; buffer: Buffer }, caption: string, smaller = false): Promise<void> {
  await page.locator(`input[aria-label="${input}"]`).setInputFiles([file]);
  const tray = page.getByRole("dialog", { name: "Send files" });
  if (smaller) await tray.getByLabel("Send a smaller copy").check();
  await tray.getByLabel("Caption").fill(caption);
  await tray.getByRole("button", { name: "Send" }).click({ timeout: 20_000 });
  await tray.waitFor({ state: "detached" });
}

/** The file of that name in Bob's private file system, where his picker put it. */
const savedFile = (name: string) =>
  bob.page.evaluate(async (n) => {
    const file = await (await (await navigator.storage.getDirectory()).getFileHandle(n)).getFile();
    return Array.from(new Uint8Array(await file.arrayBuffer()));
  }, name);

describe("voice messages", () => {
  test("a tap is too short and sends nothing; holding records a message that arrives with its waveform and plays", async () => {
    await hold(ann.page, 0);
    await ann.page.getByText("Hold to record, release to send.").waitFor({ timeout: 10_000 });

    await hold(ann.page, 2000);
    const voice = bob.page.locator("article.bubble .media-voice").first();
    await voice.waitFor({ timeout: 30_000 });
    expect(await bob.page.locator("article.bubble .media-voice").count()).toBe(1);
    const bars = await voice.locator(".waveform i").evaluateAll((els) => els.map((e) => (e as HTMLElement).style.height));
    expect(bars).toHaveLength(40);
    // The fake microphone beeps: the bars follow the sound, not the flat bars of a message without one.
    expect(new Set(bars).size).toBeGreaterThan(1);
    expect(bars).toContain("100%");
    expect(await voice.locator(".duration").textContent()).toMatch(/^0:0[1-3]$/);

    await voice.getByRole("button", { name: "Play voice message" }).click();
    const audio = voice.locator("audio");
    await audio.waitFor({ timeout: 30_000 });
    const played = await audio.evaluate(async (el: HTMLAudioElement) => {
      el.muted = true;
      await el.play().catch(() => undefined);
      await new Promise<void>((resolve) => {
        const check = () => (el.currentTime > 0.2 ? resolve() : setTimeout(check, 50));
        check();
      });
      return { time: el.currentTime, duration: el.duration };
    });
    expect(played.time).toBeGreaterThan(0.2);
    await voice.getByRole("button", { name: "1×" }).click();
    await voice.getByRole("button", { name: "1.5×" }).waitFor();
    expect(await audio.evaluate((el: HTMLAudioElement) => el.playbackRate)).toBe(1.5);
  }, 120_000);

  test("a link that opens the chat to record a voice message puts the keyboard on Voice; holding Space records", async () => {
    await ann.page.goto(`${service.url}/chats/${chatId}?compose=voice`);
    const button = ann.page.getByRole("button", { name: "Record voice message" });
    await expect.poll(() => button.evaluate((el) => el === document.activeElement), { timeout: 20_000 }).toBe(true);
    await ann.page.keyboard.down(" ");
    await ann.page.getByText(/Recording \d:\d\d/).waitFor({ timeout: 10_000 });
    await ann.page.waitForTimeout(1200);
    await ann.page.keyboard.up(" ");
    await expect.poll(() => bob.page.locator("article.bubble .media-voice").count(), { timeout: 30_000 }).toBe(2);
  }, 120_000);

  test("without a microphone, holding the button says so and sends nothing", async () => {
    await hold(bob.page, 0);
    await bob.page.getByRole("alert").filter({ hasText: "Tovel found no microphone. Connect one and try again." }).waitFor({ timeout: 10_000 });
    await ann.page.waitForTimeout(1500);
    expect(await ann.page.locator("article.bubble .media-voice").count()).toBe(2);
  }, 60_000);
});

describe("photos and documents", () => {
  test("a smaller copy of a large photo arrives at 1600 pixels", async () => {
    const big = jpeg("big.jpg", 2400, 1800);
    await attach(ann.page, "Photos or videos to send", { name: "big.jpg", mimeType: "image/jpeg", buffer: big }, "Smaller please", true);
    const full = bob.page.locator("article.bubble", { hasText: "Smaller please" }).locator("img.full");
    await full.waitFor({ timeout: 30_000 });
    await expect.poll(() => full.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight]), { timeout: 20_000 }).toEqual([1600, 1200]);
  }, 120_000);

  test("a PDF shows its pages; the chat's details list its media and files, open a photo, play a video and save a file through the picker", async () => {
    await attach(ann.page, "Photos or videos to send", { name: "small.jpg", mimeType: "image/jpeg", buffer: jpeg("small.jpg", 64, 48) }, "A small one");
    const clip = join(folder, "clip.webm");
    execFileSync("gst-launch-1.0", ["-q", "videotestsrc", "num-buffers=48", "!", "video/x-raw,width=160,height=120,framerate=24/1", "!", "vp8enc", "!", "webmmux", "!", "filesink", `location=${clip}`]);
    await attach(ann.page, "Photos or videos to send", { name: "clip.webm", mimeType: "video/webm", buffer: readFileSync(clip) }, "A short clip");
    await attach(ann.page, "Files to send", { name: "minutes.pdf", mimeType: "application/pdf", buffer: PDF }, "The minutes");
    const row = bob.page.locator("article.bubble", { hasText: "The minutes" }).locator(".file-row");
    await row.getByText(`2 pages · PDF · ${PDF.length} B`).waitFor({ timeout: 30_000 });

    await bob.page.locator(".chat-info-link").click();
    const block = bob.page.getByRole("region", { name: "Media and files" });
    await block.getByText("From the messages on this device.").waitFor({ timeout: 20_000 });
    // Newest first: the clip, the small photo, then the smaller copy from before.
    const tiles = block.getByRole("list", { name: "Photos and videos" }).getByRole("button");
    expect(await tiles.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual(["Play clip.webm", "Open small.jpg", "Open big.jpg"]);
    const files = block.getByRole("list", { name: "Files" }).locator("li");
    const voiceRow = expect.stringMatching(/^Voice message\.webmVoice message · \d+(\.\d)? KBSave voice message$/);
    expect(await files.allTextContents()).toEqual([`minutes.pdf2 pages · PDF · ${PDF.length} BSave file`, voiceRow, voiceRow]);

    // The clip plays in the viewer, streamed by the media worker.
    await tiles.first().click();
    const player = bob.page.getByRole("dialog", { name: "Video" }).locator("video");
    await player.waitFor({ timeout: 30_000 });
    expect(await player.getAttribute("data-mode")).toBe("stream");
    await expect.poll(() => player.evaluate((v: HTMLVideoElement) => [v.videoWidth, v.duration > 1.5]), { timeout: 30_000 }).toEqual([160, true]);
    await bob.page.getByRole("dialog", { name: "Video" }).getByRole("button", { name: "Close" }).click();

    await tiles.nth(1).click();
    const viewer = bob.page.getByRole("dialog", { name: "Photo" });
    await expect.poll(() => viewer.locator("img").evaluate((img: HTMLImageElement) => img.naturalWidth), { timeout: 20_000 }).toBe(64);
    await viewer.getByRole("button", { name: "Close" }).click();

    await files.first().getByRole("button", { name: "Save file" }).click();
    await bob.page.locator(".save-list li[data-state=saved]", { hasText: "minutes.pdf" }).waitFor({ timeout: 20_000 });
    expect(await bob.page.evaluate(() => (window as unknown as { picked: string[] }).picked)).toEqual(["minutes.pdf"]);
    expect(Buffer.from(await savedFile("minutes.pdf")).equals(PDF)).toBe(true);
    expect(bob.errors).toEqual([]);
  }, 120_000);
});
