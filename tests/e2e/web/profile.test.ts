// Profile photos and privacy, seen from the other side: a photo with a location arrives at
// another person without it, a file that is no picture is refused, and with "Last seen" hidden the
// other person's client never receives the time, on its socket or in any answer.
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import exifr from "exifr";
import piexif from "piexifjs";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { myId, pageApi, seedFile, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const CARA = { email: "cara.profile@example.test", password: PASSWORD, display_name: "Cara Moss" };
const DAN = { email: "dan.profile@example.test", password: PASSWORD, display_name: "Dan Reed" };

let service: TestService;
const browsers: TestBrowser[] = [];
let cara: Page;
let dan: Page;

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile([CARA, DAN])]);
  cara = (await signInPerson(service.url, CARA, browsers)).page;
  dan = (await signInPerson(service.url, DAN, browsers)).page;
  await pageApi(dan, "POST", "/api/chats", { kind: "direct", user_id: await myId(cara) });
}, 90_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

/** A 1600 × 1200 JPEG drawn in the page, with a GPS position and a camera written into its EXIF. */
async function photoWithLocation(page: Page): Promise<string> {
  const base64 = await page.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = 1600;
    c.height = 1200;
    const g = c.getContext("2d")!;
    g.fillStyle = "#2f6f5e";
    g.fillRect(0, 0, 1600, 1200);
    g.fillStyle = "#f8f7f3";
    g.fillRect(400, 300, 800, 600);
    return c.toDataURL("image/jpeg", 0.9).split(",")[1]!;
  });
  const exif = piexif.dump({
    "0th": { [piexif.ImageIFD.Make]: "Fieldcam", [piexif.ImageIFD.Model]: "FC-1" },
    GPS: {
      [piexif.GPSIFD.GPSLatitudeRef]: "N",
      [piexif.GPSIFD.GPSLatitude]: [[52, 1], [31, 1], [1200, 100]],
      [piexif.GPSIFD.GPSLongitudeRef]: "E",
      [piexif.GPSIFD.GPSLongitude]: [[13, 1], [24, 1], [3600, 100]],
    },
  });
  const withExif = piexif.insert(exif, Buffer.from(base64, "base64").toString("binary"));
  const file = join(tmpdir(), `tovel-photo-gps-${process.pid}.jpg`);
  writeFileSync(file, Buffer.from(withExif, "binary"));
  return file;
}

/** The bytes of a person's photo as another person's page fetches them. */
async function photoBytesSeenBy(page: Page, userId: string): Promise<Buffer> {
  const user = await pageApi<{ avatar_url: string | null }>(page, "GET", `/api/users/${userId}`);
  expect(user.avatar_url).toBeTruthy();
  const base64 = await page.evaluate(async (url) => {
    const r = await fetch(url);
    const bytes = new Uint8Array(await r.arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  }, user.avatar_url!);
  return Buffer.from(base64, "base64");
}

describe("profile photo", () => {
  test("a photo with a location reaches another person upright-sized and without any of its metadata; a file that is no picture is refused", { timeout: 120_000 }, async () => {
    const file = photoWithLocation(cara);
    const fixture = await file;
    // The fixture does carry what must not arrive, so the check below can fail.
    const original = await exifr.parse(fixture, { gps: true });
    expect(original.latitude).toBeCloseTo(52.52, 2);
    expect(original.Make).toBe("Fieldcam");

    await cara.goto(service.url + "/you");
    await cara.getByLabel("Profile photo file").setInputFiles(fixture);
    await cara.locator('nav.rail a[href="/you"] img').waitFor({ timeout: 20_000 });
    const shot = join(tmpdir(), "tovel-profile-photo.png");
    writeFileSync(shot, await cara.screenshot());
    console.log(`Screenshot: ${shot}`);

    const bytes = await photoBytesSeenBy(dan, await myId(cara));
    const seen = await exifr.parse(bytes, { gps: true, tiff: true, xmp: true, icc: false }).catch(() => undefined);
    expect(seen?.latitude).toBeUndefined();
    expect(seen?.Make).toBeUndefined();
    expect(bytes.subarray(0, 2).toString("hex")).toBe("ffd8");
    const size = await dan.evaluate(async (b64) => {
      const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/jpeg" }));
      return [bitmap.width, bitmap.height];
    }, bytes.toString("base64"));
    expect(size).toEqual([1024, 768]);

    // A file that does not decode is refused with a sentence, and the photo stays as it was.
    const before = (await pageApi<{ avatar_url: string }>(cara, "GET", "/api/me")).avatar_url;
    const junk = join(tmpdir(), `tovel-not-a-photo-${process.pid}.jpg`);
    writeFileSync(junk, "this is not a picture");
    await cara.getByLabel("Profile photo file").setInputFiles(junk);
    await cara.getByText("The photo could not be read.").waitFor({ timeout: 10_000 });
    expect((await pageApi<{ avatar_url: string }>(cara, "GET", "/api/me")).avatar_url).toBe(before);
  });
});

describe("last seen", () => {
  test("with \"Last seen and online\" set to Nobody, the other person's socket and answers never carry the time", { timeout: 150_000 }, async () => {
    const caraId = await myId(cara);
    const frames: string[] = [];
    dan.on("websocket", (ws) => ws.on("framereceived", (f) => frames.push(typeof f.payload === "string" ? f.payload : f.payload.toString())));
    const answers: string[] = [];
    dan.on("response", (r) => {
      if (r.url().includes("/api/")) void r.text().then((t) => answers.push(t), () => undefined);
    });
    await dan.reload();
    await dan.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });
    const aboutCara = () => frames.filter((f) => f.includes(caraId) && f.includes("presence"));

    // First the control: with everyone allowed, Cara going offline reaches Dan with her time.
    await browsers.find((b) => b.page === cara)!.close();
    await expect.poll(() => aboutCara().some((f) => /"last_seen":"\d{4}-/.test(f)), { timeout: 15_000 }).toBe(true);

    const again = await signInPerson(service.url, CARA, browsers);
    await again.page.goto(service.url + "/you");
    const row = again.page.getByRole("group", { name: "Last seen and online" });
    await row.getByLabel("Nobody").check();
    await expect.poll(async () => (await pageApi<{ last_seen_visibility: string }>(again.page, "GET", "/api/me/privacy")).last_seen_visibility).toBe("nobody");
    frames.length = 0;
    answers.length = 0;

    await again.close();
    await dan.waitForTimeout(3_000);
    await dan.reload();
    await dan.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });
    await dan.waitForTimeout(2_000);
    expect(aboutCara()).toEqual([]);
    const leaks = answers.filter((a) => a.includes(caraId) && /"last_seen":"\d{4}-/.test(a));
    expect(leaks).toEqual([]);
    expect(await dan.locator("body").innerText()).not.toMatch(/last seen/i);
  });
});
