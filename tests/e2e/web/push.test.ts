// Web push in Debian's Chromium: pushes are delivered to the app's real service worker through the
// browser's own delivery path (the DevTools protocol stands in for the push service, which is not
// reachable here), and the notifications the worker shows are read back from the browser.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { CDPSession } from "playwright-core";
import { openBrowser, type TestBrowser } from "./browser";
import { TestService } from "./service";

let svc: TestService;
let browser: TestBrowser;

beforeAll(async () => {
  svc = await TestService.start();
  browser = await openBrowser();
  await browser.context.grantPermissions(["notifications"], { origin: svc.url });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await svc?.stop();
});

async function workerOf(cdp: CDPSession): Promise<string> {
  const found = new Promise<string>((resolve) =>
    cdp.on("ServiceWorker.workerRegistrationUpdated", (e) => {
      const r = e.registrations.find((x) => x.scopeURL.startsWith(svc.url) && !x.isDeleted);
      if (r) resolve(r.registrationId);
    }),
  );
  await cdp.send("ServiceWorker.enable");
  return found;
}

test("pushes show the service's words under their tags, a missed call offers its actions, and a call answered elsewhere stops ringing", async () => {
  const { page, context } = browser;
  await page.goto(svc.url + "/");
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
  const cdp = await context.newCDPSession(page);
  const registrationId = await workerOf(cdp);
  const push = (data: Record<string, string>) => cdp.send("ServiceWorker.deliverPushMessage", { origin: svc.url, registrationId, data: JSON.stringify(data) });
  const shown = () =>
    page.evaluate(async () =>
      (await (await navigator.serviceWorker.ready).getNotifications())
        .map((n) => ({ title: n.title, body: n.body, tag: n.tag, actions: ((n as unknown as { actions: { title: string }[] }).actions ?? []).map((a) => a.title) }))
        .sort((a, b) => a.tag.localeCompare(b.tag)),
    );

  await push({ type: "message", chat_id: "c1", title: "Ada", body: "New message from Ada" });
  await expect.poll(shown, { timeout: 15_000 }).toEqual([{ title: "Ada", body: "New message from Ada", tag: "c1", actions: [] }]);

  // A second message of the same chat replaces the first rather than stacking.
  await push({ type: "message", chat_id: "c1", title: "Ada" });
  await expect.poll(shown, { timeout: 15_000 }).toEqual([{ title: "Ada", body: "You have a new message", tag: "c1", actions: [] }]);

  // A ring, then the call ends unanswered: the ring goes and a missed call stays with its actions,
  // as many of them as the browser shows (Chromium shows two).
  const most = await page.evaluate(() => (Notification as unknown as { maxActions: number }).maxActions);
  const actions = ["Call back", "Message", "Voice message", "Video message"].slice(0, most);
  await push({ type: "call", chat_id: "c2", call_id: "k2", title: "Ben", body: "Incoming voice call" });
  await expect.poll(async () => (await shown()).map((n) => n.tag), { timeout: 15_000 }).toEqual(["c1", "call:k2"]);
  await push({ type: "call_end", chat_id: "c2", call_id: "k2", reason: "missed", caller: "Ben", media: "video" });
  await expect
    .poll(shown, { timeout: 15_000 })
    .toEqual([
      { title: "Ada", body: "You have a new message", tag: "c1", actions: [] },
      { title: "Ben", body: "Missed video call", tag: "missed:c2", actions },
    ]);

  // A call answered on another device while this window is visible leaves nothing behind.
  await push({ type: "call", chat_id: "c3", call_id: "k3", title: "Cy" });
  await expect.poll(async () => (await shown()).map((n) => n.tag), { timeout: 15_000 }).toContain("call:k3");
  await push({ type: "call_end", chat_id: "c3", call_id: "k3", reason: "answered_elsewhere", caller: "Cy" });
  await expect.poll(async () => (await shown()).map((n) => n.tag), { timeout: 15_000 }).toEqual(["c1", "missed:c2"]);

  // A payload that is not JSON still tells the user something arrived.
  await cdp.send("ServiceWorker.deliverPushMessage", { origin: svc.url, registrationId, data: "{not json" });
  await expect.poll(async () => (await shown()).find((n) => n.tag === "tovel")?.body, { timeout: 15_000 }).toBe("You have a new message");
  expect(browser.errors).toEqual([]);
});
