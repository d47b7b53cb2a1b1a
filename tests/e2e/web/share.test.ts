// Sharing to the installed web app: the service worker takes the POST to /share, keeps the files
// on the device, and the share page shows what arrived.
import { afterAll, beforeAll, expect, test } from "vitest";
import { openBrowser, type TestBrowser } from "./browser";
import { TestService } from "./service";

let service: TestService;
let browser: TestBrowser;

beforeAll(async () => {
  service = await TestService.start();
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  await service?.stop();
});

test("a shared text, link and files arrive on the share page and leave the inbox once read", async () => {
  const email = "sam@example.test";
  const password = "share share share";
  const post = (path: string, body: unknown) =>
    fetch(service.url + path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  await post("/auth/password/register", { email, password, first_name: "Sam" });
  const mail = await service.waitForMessage(email, "verify_email");
  await post("/auth/verify-email", { token: new URL(mail.link!).searchParams.get("token") });

  const { page, errors } = browser;
  await page.goto(service.url + "/sign-in");
  await page.getByRole("button", { name: "Continue with email", exact: true }).click();
  await page.getByLabel("Email", { exact: true }).fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator('.frame[data-connection="online"]').waitFor({ timeout: 15_000 });
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
  // The worker controls pages loaded after it activated.
  await page.reload();
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 10_000 });

  // What another app's share does: a multipart form POST to /share on this origin.
  await page.evaluate(() => {
    const form = document.createElement("form");
    form.method = "POST";
    form.action = "/share";
    form.enctype = "multipart/form-data";
    for (const [name, value] of [["title", "A title"], ["text", "Look at this"], ["url", "https://example.org/x"]]) {
      const input = document.createElement("input");
      input.name = name!;
      input.value = value!;
      form.append(input);
    }
    const files = document.createElement("input");
    files.type = "file";
    files.name = "files";
    files.multiple = true;
    const transfer = new DataTransfer();
    transfer.items.add(new File(["hello"], "notes äö.txt", { type: "text/plain" }));
    transfer.items.add(new File([new Uint8Array([1, 2, 3])], "photo.jpg", { type: "image/jpeg" }));
    files.files = transfer.files;
    form.append(files);
    document.body.append(form);
    form.submit();
  });
  await page.waitForURL((u) => u.pathname === "/share" && u.searchParams.has("inbox"), { timeout: 15_000 });
  const url = new URL(page.url());
  expect(url.searchParams.get("title")).toBe("A title");
  await page.getByText("Look at this").waitFor();
  await page.getByText("https://example.org/x").waitFor();
  await page.getByText("notes äö.txt").waitFor();
  await page.getByText("photo.jpg").waitFor();
  await page.getByText("It is end-to-end encrypted when you send it.").waitFor();
  const left = await page.evaluate(async () => (await (await caches.open("tovel-share-v1")).keys()).length);
  expect(left).toBe(0);
  expect(errors).toEqual([]);
});
