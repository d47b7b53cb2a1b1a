// An upload survives a restart of the page in Chromium: the file waits in the page's own sealed
// spool (IndexedDB), the new page resumes from the parts the service already holds, so fewer bytes
// go out the second time than the whole file, and the message arrives once with the right bytes.
import { readFileSync } from "node:fs";
import type { Page, Request } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { myId, pageApi, seedFile, signInPerson } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.resume@example.test", password: PASSWORD, display_name: "Ann Resume" },
  { email: "bob.resume@example.test", password: PASSWORD, display_name: "Bob Resume" },
];
const SIZE = 30 * 1048576;

let service: TestService;
const browsers: TestBrowser[] = [];
let ann: TestBrowser;
let bob: TestBrowser;
let chatUrl: string;

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile(PEOPLE)]);
  ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
  bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
  const chat = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "direct", user_id: await myId(bob.page) });
  chatUrl = `${service.url}/chats/${chat.id}`;
  for (const p of [ann.page, bob.page]) {
    await p.goto(chatUrl);
    await p.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  }
}, 120_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

/** Counts the body bytes of finished storage uploads from a page. */
function storagePuts(page: Page) {
  const counted = { bytes: 0, parts: 0 };
  const onFinished = async (request: Request) => {
    if (request.method() !== "PUT" || !new URL(request.url()).pathname.startsWith("/storage/")) return;
    const response = await request.response();
    if (!response?.ok()) return;
    counted.bytes += (await request.sizes()).requestBodySize;
    counted.parts += 1;
  };
  page.on("requestfinished", (r) => void onFinished(r));
  return { counted, stop: () => page.removeAllListeners("requestfinished") };
}

/** Whether the page's upload spool (IndexedDB) holds a complete sealed copy: its manifest is written last. */
const spooled = (page: Page) =>
  page.evaluate(async () => {
    const names = (await indexedDB.databases()).map((d) => d.name ?? "").filter((n) => n.startsWith("tovel-uploads-"));
    for (const name of names) {
      const db = await new Promise<IDBDatabase>((resolve, reject) => {
        const open = indexedDB.open(name);
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      const keys = await new Promise<IDBValidKey[]>((resolve, reject) => {
        const all = db.transaction("files").objectStore("files").getAllKeys();
        all.onsuccess = () => resolve(all.result);
        all.onerror = () => reject(all.error);
      });
      db.close();
      if (keys.some((k) => String(k).endsWith("-s"))) return true;
    }
    return false;
  });

test("an upload interrupted by a restart resumes from the stored parts and the message arrives once", async () => {
  const content = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i += 4) content.writeUInt32LE((i * 2654435761) >>> 0, i);

  // Storage is slow, so the page can be restarted with parts still to send.
  await ann.page.context().route("**/storage/**", async (route) => {
    if (route.request().method() === "PUT") await new Promise((r) => setTimeout(r, 2500));
    await route.continue();
  });
  const before = storagePuts(ann.page);
  await ann.page.locator('input[aria-label="Files to send"]').setInputFiles([{ name: "archive.bin", mimeType: "application/octet-stream", buffer: content }]);
  const tray = ann.page.getByRole("dialog", { name: "Send files" });
  await tray.getByLabel("Caption").fill("The whole archive");
  await tray.getByRole("button", { name: "Send" }).click({ timeout: 30_000 });
  await expect.poll(() => spooled(ann.page), { timeout: 60_000, interval: 200 }).toBe(true);
  await expect.poll(() => before.counted.parts, { timeout: 60_000, interval: 100 }).toBeGreaterThan(0);
  // The page goes away in the middle of the upload, as a closed window or a crash does.
  await ann.page.reload();
  before.stop();
  expect(before.counted.bytes).toBeLessThan(SIZE);

  const after = storagePuts(ann.page);
  const bubble = bob.page.locator("article.bubble", { hasText: "The whole archive" });
  await bubble.locator(".file-row", { hasText: "archive.bin" }).waitFor({ timeout: 90_000 });
  after.stop();
  expect(after.counted.bytes).toBeGreaterThan(0);
  expect(after.counted.bytes).toBeLessThan(SIZE);

  // Once, on both sides, also a while later.
  await bob.page.waitForTimeout(2000);
  expect(await bubble.count()).toBe(1);
  await ann.page.locator("article.bubble", { hasText: "The whole archive" }).first().waitFor({ timeout: 30_000 });
  expect(await ann.page.locator("article.bubble", { hasText: "The whole archive" }).count()).toBe(1);

  const [download] = await Promise.all([bob.page.waitForEvent("download", { timeout: 60_000 }), bubble.getByRole("button", { name: "Save file" }).click()]);
  expect(readFileSync((await download.path())!).equals(content)).toBe(true);
}, 240_000);
