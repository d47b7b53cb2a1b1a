// Photos between two people in Chromium through the reference service: a photo taken with its
// location and camera in the file arrives with the right pixels and without them, with its
// caption; several photos sent together arrive as one album; a file that cannot be sent says why.
import exifr from "exifr";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { CAMERA_MAKE, withExif } from "../../../apps/web/src/media/prepare/testing/exifFixture";
import type { TestBrowser } from "./browser";
import { directChatOnBoth, seedFile, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.photos@example.test", password: PASSWORD, display_name: "Ann Photo" },
  { email: "bob.photos@example.test", password: PASSWORD, display_name: "Bob Photo" },
];

let service: TestService;
const browsers: TestBrowser[] = [];
let ann: TestBrowser;
let bob: TestBrowser;
let chatId: string;

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
  ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
  bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
  chatId = await directChatOnBoth(service.url, ann.page, bob.page);
}, 120_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

/** A JPEG drawn in the page: the left half one colour, the right half another. */
async function drawnJpeg(page: Page, left: string, right: string): Promise<Buffer> {
  const bytes = await page.evaluate(
    async ([l, r]) => {
      const c = document.createElement("canvas");
      c.width = 64;
      c.height = 48;
      const g = c.getContext("2d")!;
      g.fillStyle = l!;
      g.fillRect(0, 0, 32, 48);
      g.fillStyle = r!;
      g.fillRect(32, 0, 32, 48);
      const blob = await new Promise<Blob>((resolve) => c.toBlob((b) => resolve(b!), "image/jpeg", 0.95));
      return [...new Uint8Array(await blob.arrayBuffer())];
    },
    [left, right] as const,
  );
  return Buffer.from(bytes);
}

async function attach(page: Page, files: { name: string; buffer: Buffer }[], caption?: string): Promise<void> {
  await page.locator('input[aria-label="Photos or videos to send"]').setInputFiles(files.map((f) => ({ ...f, mimeType: "image/jpeg" })));
  const tray = page.getByRole("dialog", { name: "Send files" });
  await tray.waitFor();
  if (caption) await tray.getByLabel("Caption").fill(caption);
  await tray.getByRole("button", { name: "Send" }).click({ timeout: 20_000 });
  await tray.waitFor({ state: "detached" });
}

/** The full picture a bubble shows: its bytes and the colour at two points. */
async function shownPicture(page: Page, bubbleText: string) {
  const img = page.locator("article.bubble", { hasText: bubbleText }).locator("img.full");
  await img.waitFor({ timeout: 30_000 });
  return img.evaluate(async (el: HTMLImageElement) => {
    await el.decode();
    const bytes = [...new Uint8Array(await (await fetch(el.src)).arrayBuffer())];
    const c = document.createElement("canvas");
    c.width = el.naturalWidth;
    c.height = el.naturalHeight;
    const g = c.getContext("2d")!;
    g.drawImage(el, 0, 0);
    const at = (x: number, y: number) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
    return { bytes, width: el.naturalWidth, height: el.naturalHeight, left: at(8, 24), right: at(56, 24) };
  });
}

const near = (rgb: number[], want: number[]) => rgb.every((v, i) => Math.abs(v - want[i]!) <= 24);

describe("photos", () => {
  test("a photo with its location and caption arrives with its pixels and without where it was taken", async () => {
    const original = withExif(new Uint8Array(await drawnJpeg(ann.page, "#ff0000", "#0000ff")));
    // The file as the camera wrote it holds the location and the camera's make.
    const before = await exifr.parse(Buffer.from(original), { gps: true, tiff: true });
    expect(before.GPSLatitude).toEqual([48, 51, 29]);
    expect(before.Make).toBe(CAMERA_MAKE);

    await attach(ann.page, [{ name: "holiday.jpg", buffer: Buffer.from(original) }], "Sunset at the harbour");
    // Ann's own copy shows at once from the device, then the message is stored.
    await ann.page.locator('article.bubble[data-status="sent"], article.bubble[data-status="delivered"], article.bubble[data-status="read"]', { hasText: "Sunset at the harbour" }).waitFor({ timeout: 30_000 });

    const seen = await shownPicture(bob.page, "Sunset at the harbour");
    expect([seen.width, seen.height]).toEqual([64, 48]);
    expect(near(seen.left, [255, 0, 0])).toBe(true);
    expect(near(seen.right, [0, 0, 255])).toBe(true);
    const received = Buffer.from(seen.bytes);
    const after = await exifr.parse(received, { gps: true, tiff: true }).catch(() => undefined);
    expect(after?.GPSLatitude).toBeUndefined();
    expect(after?.Make ?? "").not.toContain(CAMERA_MAKE);
    expect(received.includes(Buffer.from(CAMERA_MAKE))).toBe(false);
    // Only the metadata changed: the picture data is byte for byte the sent one.
    expect(received.length).toBe(original.length);
    expect(received.subarray(-200)).toEqual(Buffer.from(original).subarray(-200));

    // The viewer opens the photo large.
    await bob.page.locator("article.bubble", { hasText: "Sunset at the harbour" }).locator("button.photo-tile").click();
    await bob.page.getByRole("dialog", { name: "Photo" }).locator("img").waitFor();
    await bob.page.getByRole("dialog", { name: "Photo" }).getByRole("button", { name: "Close" }).click();
  }, 120_000);

  test("photos sent together arrive as one album", async () => {
    const colours = ["#00ff00", "#ffff00", "#00ffff"];
    const files = await Promise.all(colours.map(async (c, i) => ({ name: `album-${i}.jpg`, buffer: await drawnJpeg(ann.page, c, c) })));
    await attach(ann.page, files);
    const album = bob.page.locator("article.bubble.album");
    await album.waitFor({ timeout: 30_000 });
    await expect.poll(() => album.locator(".album-grid > li").count(), { timeout: 30_000 }).toBe(3);
    await expect.poll(() => album.locator("img.full").count(), { timeout: 30_000 }).toBe(3);
    expect(await bob.page.locator("article.bubble.album").count()).toBe(1);
  }, 120_000);

  test("an empty file and a picture that does not decode are refused with a sentence", async () => {
    await ann.page.locator('input[aria-label="Files to send"]').setInputFiles([{ name: "empty.txt", mimeType: "text/plain", buffer: Buffer.alloc(0) }]);
    await ann.page.getByText("This file is empty, so there is nothing to send.").waitFor();
    await ann.page.getByRole("dialog", { name: "Send files" }).getByRole("button", { name: "Close" }).click();
    await ann.page.locator('input[aria-label="Photos or videos to send"]').setInputFiles([{ name: "broken.heic", mimeType: "image/heic", buffer: Buffer.from("not a picture at all") }]);
    const tray = ann.page.getByRole("dialog", { name: "Send files" });
    await tray.getByText("This photo could not be sent without where it was taken. Try another copy of it.").waitFor({ timeout: 20_000 });
    expect(await tray.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
    await tray.getByRole("button", { name: "Cancel" }).click();
  }, 60_000);
});
