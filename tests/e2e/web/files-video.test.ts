// A file and a video between two people in Chromium through the reference service: the file
// arrives and is saved byte for byte through the browser's download; the video plays in place
// through the media service worker and seeks past its middle, each range answered by the worker
// being exactly those bytes of the sent file; a file changed in storage is refused.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { directChatOnBoth, myId, pageApi, seedFile, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.files@example.test", password: PASSWORD, display_name: "Ann Files" },
  { email: "bob.files@example.test", password: PASSWORD, display_name: "Bob Files" },
];

let service: TestService;
const browsers: TestBrowser[] = [];
let ann: TestBrowser;
let bob: TestBrowser;
let folder: string;
let video: Buffer;
let direct: string;

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "tovel-files-"));
  // Ten seconds of noise at a high bitrate: several chunks of the chunked format, with cues so
  // the player can seek by byte range.
  const path = join(folder, "clip.webm");
  execFileSync("gst-launch-1.0", ["-q", "videotestsrc", "num-buffers=240", "pattern=snow", "!", "video/x-raw,width=320,height=240,framerate=24/1", "!", "vp8enc", "target-bitrate=4000000", "deadline=1", "!", "webmmux", "!", "filesink", `location=${path}`]);
  video = readFileSync(path);
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
  ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
  bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
  direct = await directChatOnBoth(service.url, ann.page, bob.page);
}, 120_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

async function send(input: string, file: { name: string; mimeType: string; buffer: Buffer }, caption: string): Promise<void> {
  await ann.page.locator(`input[aria-label="${input}"]`).setInputFiles([file]);
  const tray = ann.page.getByRole("dialog", { name: "Send files" });
  await tray.getByLabel("Caption").fill(caption);
  await tray.getByRole("button", { name: "Send" }).click({ timeout: 20_000 });
  await tray.waitFor({ state: "detached" });
}

describe("files and videos", () => {
  test("a file arrives and is saved byte for byte", async () => {
    const content = Buffer.from(Array.from({ length: 300_000 }, (_, i) => (i * 31 + 7) % 256));
    await send("Files to send", { name: "report.bin", mimeType: "application/octet-stream", buffer: content }, "The quarterly numbers");
    const bubble = bob.page.locator("article.bubble", { hasText: "The quarterly numbers" });
    await bubble.locator(".file-row", { hasText: "report.bin" }).waitFor({ timeout: 30_000 });
    const [download] = await Promise.all([bob.page.waitForEvent("download", { timeout: 30_000 }), bubble.getByRole("button", { name: "Save file" }).click()]);
    expect(download.suggestedFilename()).toBe("report.bin");
    const saved = readFileSync((await download.path())!);
    expect(saved.equals(content)).toBe(true);
  }, 120_000);

  test("a file changed in storage is refused with a sentence, nothing is saved, and the chat goes on", async () => {
    await send("Files to send", { name: "tampered.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(150_000, 7) }, "This one gets changed");
    const bubble = bob.page.locator("article.bubble", { hasText: "This one gets changed" });
    await bubble.locator(".file-row").waitFor({ timeout: 30_000 });
    // The newest stored object is this file's; one byte of its ciphertext changes on the service's disk.
    const stored = join(service.folder, "media");
    const newest = readdirSync(stored, { recursive: true, encoding: "utf8" })
      .map((f) => join(stored, f))
      .filter((f) => statSync(f).isFile())
      .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs)[0]!;
    const bytes = readFileSync(newest);
    bytes[Math.floor(bytes.length / 2)]! ^= 0x01;
    writeFileSync(newest, bytes);

    let downloads = 0;
    bob.page.on("download", () => (downloads += 1));
    await bubble.getByRole("button", { name: "Save file" }).click();
    await bob.page.locator(".save-list [role=alert]", { hasText: "This file did not match what the sender sent, so it was not opened." }).waitFor({ timeout: 30_000 });
    expect(downloads).toBe(0);

    await ann.page.getByLabel("Message", { exact: true }).fill("Still talking");
    await ann.page.keyboard.press("Enter");
    await bob.page.locator("article.bubble", { hasText: "Still talking" }).waitFor({ timeout: 30_000 });
  }, 120_000);

  test("a file pasted into the composer goes to the tray once and is sent as a reply in its thread", async () => {
    const paste = (selector: string, name: string) =>
      ann.page.locator(selector).evaluate((el, fileName) => {
        const data = new DataTransfer();
        data.items.add(new File(["pasted text file"], fileName, { type: "text/plain" }));
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, name);
    const tray = ann.page.getByRole("dialog", { name: "Send files" });
    await paste('[role=textbox][aria-label="Message"]', "pasted.txt");
    await tray.waitFor();
    expect(await tray.locator(".tray-items > li").count()).toBe(1);
    expect(await ann.page.getByText("Tovel cannot send files yet.").count()).toBe(0);
    await tray.getByRole("button", { name: "Cancel" }).click();

    // In a group's thread the file goes out as a reply there.
    const group = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "group", title: "Files", member_ids: [await myId(bob.page)] });
    for (const p of [ann.page, bob.page]) {
      await p.goto(`${service.url}/chats/${group.id}`);
      await p.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    }
    await ann.page.getByLabel("Message", { exact: true }).fill("Thread root for files");
    await ann.page.keyboard.press("Enter");
    const root = ann.page.locator('main article.bubble:not([data-seq="0"])', { hasText: "Thread root for files" });
    await root.hover({ timeout: 20_000 });
    await root.getByRole("button", { name: "Reply in thread" }).click();
    await paste('aside.thread-panel [role=textbox][aria-label="Reply in thread"]', "in-thread.txt");
    await tray.getByRole("button", { name: "Send" }).click({ timeout: 20_000 });
    await tray.waitFor({ state: "detached" });
    const summary = bob.page.locator("article.bubble", { hasText: "Thread root for files" }).locator(".thread-summary");
    await summary.filter({ hasText: /^1 reply/ }).click({ timeout: 30_000 });
    await bob.page.locator("aside.thread-panel .file-row", { hasText: "in-thread.txt" }).waitFor({ timeout: 30_000 });
    expect(await bob.page.locator("main .file-row", { hasText: "in-thread.txt" }).count()).toBe(0);
    await bob.page.goto(`${service.url}/chats/${direct}`);
    await ann.page.goto(`${service.url}/chats/${direct}`);
    await bob.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  }, 120_000);

  test("a video plays in place and seeks past its middle through the media worker", async () => {
    await send("Photos or videos to send", { name: "clip.webm", mimeType: "video/webm", buffer: video }, "Watch this");
    const bubble = bob.page.locator("article.bubble", { hasText: "Watch this" });
    await bubble.getByRole("button", { name: "Play video" }).click({ timeout: 30_000 });
    const player = bubble.locator("video.video-player");
    await player.waitFor({ timeout: 30_000 });
    expect(await player.getAttribute("data-mode")).toBe("stream");
    expect(await player.getAttribute("src")).toMatch(/\/__media\/[0-9a-f]{32}$/);

    const seek = await player.evaluate(async (el: HTMLVideoElement) => {
      if (el.readyState < 1) await new Promise((resolve) => el.addEventListener("loadedmetadata", resolve, { once: true }));
      el.muted = true;
      const target = el.duration * 0.75;
      el.currentTime = target;
      await new Promise((resolve, reject) => {
        el.addEventListener("seeked", resolve, { once: true });
        el.addEventListener("error", () => reject(new Error(`media error ${el.error?.code}`)), { once: true });
      });
      if (el.readyState < 2) await new Promise((resolve) => el.addEventListener("canplay", resolve, { once: true }));
      return { duration: el.duration, at: el.currentTime, width: el.videoWidth, target };
    });
    expect(seek.duration).toBeGreaterThan(9);
    expect(Math.abs(seek.at - seek.target)).toBeLessThan(1);
    expect(seek.width).toBe(320);

    // The worker answers byte ranges with exactly those bytes of the sent file, across chunk
    // boundaries, and the whole file from byte 0.
    const size = video.length;
    const ranges: [number, number][] = [[0, 99], [1_048_500, 1_048_700], [Math.floor(size / 2), size - 1]];
    const answers = await player.evaluate(async (el: HTMLVideoElement, asked: [number, number][]) => {
      const out: { status: number; range: string | null; type: string | null; sniff: string | null; bytes: number[] }[] = [];
      for (const [from, to] of asked) {
        const res = await fetch(el.src, { headers: { Range: `bytes=${from}-${to}` } });
        out.push({ status: res.status, range: res.headers.get("content-range"), type: res.headers.get("content-type"), sniff: res.headers.get("x-content-type-options"), bytes: [...new Uint8Array(await res.arrayBuffer())] });
      }
      return out;
    }, ranges);
    answers.forEach((a, i) => {
      const [from, to] = ranges[i]!;
      expect([a.status, a.range]).toEqual([206, `bytes ${from}-${to}/${size}`]);
      expect(Buffer.from(a.bytes).equals(video.subarray(from, to + 1))).toBe(true);
      expect(a.type).toBe("video/webm");
      expect(a.sniff).toBe("nosniff");
    });
    expect(bob.errors).toEqual([]);
  }, 120_000);
});
