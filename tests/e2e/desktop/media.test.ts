// Attachments in the real desktop host against the reference service, with a person in Chromium on
// the other side: a video sent from Chromium plays in the host's web view through the host's media
// stream server and seeks past its middle, without WebKit keeping the decrypted video in a file;
// the host saves it under the chosen name with the sent bytes; a file sent from the host arrives in
// Chromium byte for byte.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { DesktopHost, freshFolders, startLoginSession, type Folders, type LoginSession } from "../lib/desktop";
import { signInOnDesktop } from "../lib/desktopPage";
import type { TestBrowser } from "../web/browser";
import { pageApi, seedFile, signInPerson } from "../web/people";
import { TestService } from "../web/service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "dora.media@example.test", password: PASSWORD, display_name: "Dora Media" },
  { email: "walt.media@example.test", password: PASSWORD, display_name: "Walt Media" },
];

let service: TestService;
let folders: Folders;
let login: LoginSession | null = null;
let host: DesktopHost | null = null;
const browsers: TestBrowser[] = [];
let walt: TestBrowser;
let chatId: string;
let scratch: string;
let video: Buffer;

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "tovel-media-e2e-"));
  const clip = join(scratch, "clip.webm");
  execFileSync("gst-launch-1.0", ["-q", "videotestsrc", "num-buffers=240", "pattern=snow", "!", "video/x-raw,width=320,height=240,framerate=24/1", "!", "vp8enc", "target-bitrate=4000000", "deadline=1", "!", "webmmux", "!", "filesink", `location=${clip}`]);
  video = readFileSync(clip);
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
  folders = freshFolders();
  login = await startLoginSession(folders);
  host = await DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: login.address } });
  await signInOnDesktop(host, PEOPLE[0]!.email, PASSWORD);
  walt = await signInPerson(service.url, PEOPLE[1]!, browsers);
  const dora = await host.execute<string>('return JSON.parse(localStorage.getItem("tovel.me")).id');
  chatId = (await pageApi<{ id: string }>(walt.page, "POST", "/api/chats", { kind: "direct", user_id: dora })).id;
  await walt.page.goto(`${service.url}/chats/${chatId}`);
  await walt.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  await host.waitFor("the chat in the list", () => host!.execute<boolean>(`return !!document.querySelector('a[data-chat-id="${chatId}"]')`), 30_000);
  await host.execute(`document.querySelector('a[data-chat-id="${chatId}"]').click(); return true;`);
  await host.waitFor("the composer", () => host!.execute<boolean>('return !!document.querySelector("[role=textbox][aria-label=Message]")'), 20_000);
}, 180_000);

afterAll(async () => {
  await host?.quit();
  await login?.stop();
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

/** Files WebKit's processes hold open in the system's temporary folder for media buffering. */
function webkitMediaFiles(): string[] {
  const found: string[] = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    let fds: string[] = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
        if (target.includes("WebKit-Media")) found.push(`${pid}: ${target}`);
      } catch {
        // The descriptor closed meanwhile.
      }
    }
  }
  return found;
}

/** Clicks the button labelled `label` in the bubble holding `text`. */
const clickInBubble = (text: string, label: string) =>
  host!.execute(
    `const bubble = [...document.querySelectorAll("article.bubble")].find((a) => a.textContent.includes(arguments[0]));
     if (!bubble) throw new Error("no bubble with " + arguments[0]);
     const b = [...bubble.querySelectorAll("button")].find((e) => e.textContent.trim() === arguments[1] || e.getAttribute("aria-label") === arguments[1]);
     if (!b) throw new Error("no " + arguments[1]);
     b.click();
     return true;`,
    text,
    label,
  );

test("a video plays in the host through its media stream server, seeks, keeps nothing on disk, and saves whole", async () => {
  await walt.page.locator('input[aria-label="Photos or videos to send"]').setInputFiles([{ name: "clip.webm", mimeType: "video/webm", buffer: video }]);
  const tray = walt.page.getByRole("dialog", { name: "Send files" });
  await tray.getByLabel("Caption").fill("A clip for the desktop");
  await tray.getByRole("button", { name: "Send" }).click({ timeout: 20_000 });
  await tray.waitFor({ state: "detached" });

  const h = host!;
  await h.waitFor("the video in the host", () => h.execute<boolean>(`return [...document.querySelectorAll("article.bubble")].some((a) => a.textContent.includes("A clip for the desktop") && a.querySelector("button.play"))`), 30_000);
  await clickInBubble("A clip for the desktop", "Play video");
  const src = await h.waitFor("the player", () => h.execute<string | null>('return document.querySelector("video.video-player")?.getAttribute("src") ?? null'), 30_000);
  expect(src).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
  expect(await h.execute<string>('return document.querySelector("video.video-player").dataset.mode')).toBe("stream");

  const seek = await h.run<{ duration: number; at: number; target: number; width: number; error: number | null }>(`
    const el = document.querySelector("video.video-player");
    el.muted = true;
    if (el.readyState < 1) await new Promise((r) => el.addEventListener("loadedmetadata", r, { once: true }));
    const target = el.duration * 0.75;
    el.currentTime = target;
    await new Promise((r) => { el.addEventListener("seeked", r, { once: true }); el.addEventListener("error", r, { once: true }); });
    await el.play().catch(() => undefined);
    await new Promise((r) => setTimeout(r, 1500));
    return { duration: el.duration, at: el.currentTime, target, width: el.videoWidth, error: el.error ? el.error.code : null };
  `);
  expect(seek.error).toBeNull();
  expect(seek.duration).toBeGreaterThan(9);
  expect(seek.at).toBeGreaterThanOrEqual(seek.target - 0.5);
  expect(seek.width).toBe(320);
  // While it plays, no WebKit process holds a buffer file of the decrypted video.
  expect(webkitMediaFiles()).toEqual([]);

  // Saving asks where (the test answers the dialog) and writes the sent bytes under that name.
  const target = join(scratch, "saved clip.webm");
  await h.run(`return await tovelHost.invoke("test_save_answer", { path: arguments[0] });`, target);
  await clickInBubble("A clip for the desktop", "Save video");
  await h.waitFor("the save to finish", () => h.execute<boolean>('return !!document.querySelector(".save-list li[data-state=saved]")'), 60_000);
  expect(readFileSync(target).equals(video)).toBe(true);
  expect(readdirSync(scratch).sort()).toEqual(["clip.webm", "saved clip.webm"]);
}, 180_000);

test("a file sent from the host arrives in Chromium byte for byte", async () => {
  const content = Array.from({ length: 200_000 }, (_, i) => (i * 13 + 5) % 256);
  const h = host!;
  await h.execute(
    `const input = document.querySelector('input[aria-label="Files to send"]');
     const data = new DataTransfer();
     data.items.add(new File([new Uint8Array(arguments[0])], "ledger.bin", { type: "application/octet-stream" }));
     input.files = data.files;
     input.dispatchEvent(new Event("change", { bubbles: true }));
     return true;`,
    content,
  );
  await h.waitFor("Send to be ready", () => h.execute<boolean>(`const b = [...document.querySelectorAll("[role=dialog] button")].find((e) => e.textContent.trim() === "Send"); return !!b && !b.disabled;`), 20_000);
  await h.execute(`[...document.querySelectorAll("[role=dialog] button")].find((e) => e.textContent.trim() === "Send").click(); return true;`);

  const bubble = walt.page.locator("article.bubble", { hasText: "ledger.bin" });
  await bubble.locator(".file-row").waitFor({ timeout: 30_000 });
  const [download] = await Promise.all([walt.page.waitForEvent("download", { timeout: 30_000 }), bubble.getByRole("button", { name: "Save file" }).click()]);
  expect(readFileSync((await download.path())!).equals(Buffer.from(content))).toBe(true);
}, 120_000);
