// The cost of an incoming message in the web client, in Debian's Chromium against the reference
// service: the CPU of the page's renderer for each message that arrives while a chat holding 2,000
// messages is open and scrolled to the newest, against the same arrivals in a chat holding 50 (the
// reference, measured in the same run), less what the page spends idle over the same time; and the
// growth of the page's JavaScript heap and of its DOM over the arrivals. Goals: under 20 ms a
// message with 2,000 messages in the open chat, and memory flat (the heap after a full collection
// grows less than 10% over the arrivals). The senders are engines of the web client running here
// in Node, so every message is really encrypted for the page's device and decrypted by it.
// Usage: incoming.ts [ARRIVALS] [--web-root DIR] (DIR: another build of the client to measure, for a
// before-and-after comparison on one machine).
import type { CDPSession, Page } from "playwright-core";
import { ApiClient } from "../apps/web/src/api/client";
import type { ChatRecord } from "../apps/web/src/api/types";
import { initCrypto } from "../apps/web/src/crypto/module";
import { engineDevice, stopEngines, type EngineDevice } from "../apps/web/src/crypto/engine/testing/devices";
import { MemoryKv } from "../apps/web/src/store/kv";
import { SealedStore } from "../apps/web/src/store/sealed";
import { Messaging } from "../apps/web/src/chat/engine";
import type { MessageCrypto } from "../apps/web/src/chat/types";
import type { TestBrowser } from "../tests/e2e/web/browser";
import { myId, seedFile, signInPerson } from "../tests/e2e/web/people";
import { TestService } from "../tests/e2e/web/service";
import { rendererCpu } from "./rendererCpu";

const PASSWORD = "correct horse battery";
const READER = { email: "reader.bench@example.test", password: PASSWORD, display_name: "Rae Reader" };
const BIG_SENDER = { email: "big.bench@example.test", password: PASSWORD, display_name: "Bea Busy" };
const SMALL_SENDER = { email: "small.bench@example.test", password: PASSWORD, display_name: "Sol Small" };
const BIG = 2000;
const SMALL = 50;
const args = process.argv.slice(2);
const webRootAt = args.indexOf("--web-root");
const WEB_ROOT = webRootAt >= 0 ? args.splice(webRootAt, 2)[1] : undefined;
const ARRIVALS = Number(args[0] ?? 30);
/** One message every this many ms: slower than the page needs, so each is handled on its own. */
const GAP_MS = 500;
const GOAL_MS = 20;
/** Memory counts as flat when the heap grows by less than this share over the arrivals. */
const FLAT_SHARE = 0.1;

interface Sender {
  device: EngineDevice;
  chat: ChatRecord;
  post(body: string): Promise<void>;
}

async function sender(service: TestService, person: typeof READER, readerId: string): Promise<Sender> {
  const anon = new ApiClient({ baseUrl: service.url, token: () => null });
  const answer = await anon.request<{ token: string; user: { id: string } }>("POST", "/auth/password/login", { email: person.email, password: PASSWORD, client: "native" });
  const who = { userId: answer.user.id, email: person.email, token: answer.token, api: new ApiClient({ baseUrl: service.url, token: () => answer.token }) };
  const device = await engineDevice(who, "Bench sender");
  const store = new SealedStore(new MemoryKv(), async () => device.pickleKey);
  const m = new Messaging({ api: who.api, store, me: who.userId, crypto: device.manager as unknown as MessageCrypto, setTimer: () => 0, clearTimer: () => undefined });
  const created = await m.createDirect(readerId);
  await m.refreshChats();
  const chat = m.getSnapshot().chats.get(created.id)!;
  m.stop();
  return {
    device,
    chat,
    async post(body) {
      const envelope = await device.manager.encrypt(chat as never, { type: "text", body });
      await who.api.request("POST", `/api/chats/${chat.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope });
    },
  };
}

async function metrics(cdp: CDPSession): Promise<Record<string, number>> {
  const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

/**
 * The page's heap after a full collection, in bytes, and its DOM nodes. The collection is work this
 * benchmark asks for, so it always falls outside the intervals whose CPU is counted.
 */
async function memory(cdp: CDPSession): Promise<{ heap: number; nodes: number }> {
  await cdp.send("HeapProfiler.collectGarbage");
  const m = await metrics(cdp);
  return { heap: m.JSHeapUsedSize ?? 0, nodes: m.Nodes ?? 0 };
}

const timeline = (page: Page) => page.getByTestId("timeline");
const lastBody = (page: Page) => timeline(page).evaluate((el) => [...el.querySelectorAll("article.bubble .body")].at(-1)?.textContent ?? "");

const drawn = (page: Page, text: string) => page.evaluate((t) => [...document.querySelectorAll("article.bubble .body")].some((b) => b.textContent === t), text);

/**
 * Opens a chat, scrolls up until its first message is loaded and then to its end, where the view
 * follows arrivals; answers the message rows in the page.
 */
async function openWhole(page: Page, url: string, chat: ChatRecord, first: string, last: string): Promise<number> {
  await page.goto(`${url}/chats/${chat.id}`);
  await page.locator("article.bubble").first().waitFor({ timeout: 60_000 });
  const until = Date.now() + 300_000;
  // Older pages load when the view comes near its top; a scroll that does not move fires nothing,
  // so the view steps away from the top and back each time.
  while ((await timeline(page).evaluate((el) => el.querySelector("article.bubble .body")?.textContent)) !== first) {
    if (Date.now() > until) throw new Error(`the first message of ${chat.id} was never loaded`);
    await timeline(page).evaluate((el) => (el.scrollTop = 40));
    await timeline(page).evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(300);
  }
  // Rows may be drawn only near the view, so the end is reached in steps as they are measured.
  while (!(await drawn(page, last))) {
    if (Date.now() > until) throw new Error(`the last message of ${chat.id} never came into view`);
    await timeline(page).evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForTimeout(200);
  }
  await timeline(page).evaluate((el) => (el.scrollTop = el.scrollHeight));
  return timeline(page).evaluate((el) => el.querySelectorAll("article.bubble").length);
}

/** Page CPU a message over ARRIVALS arrivals, less the page's idle CPU over the same time. */
async function arrivals(page: Page, cdp: CDPSession, from: Sender, label: string) {
  // The page settles after opening the chat (and the collection of what loading it left behind)
  // before anything is counted.
  await memory(cdp);
  await page.waitForTimeout(3000);
  const idle0 = rendererCpu();
  await page.waitForTimeout(ARRIVALS * GAP_MS);
  const idle1 = rendererCpu();
  const before = await memory(cdp);
  const busy0 = rendererCpu();
  const t0 = performance.now();
  for (let i = 1; i <= ARRIVALS; i++) {
    await from.post(`${label} arrival ${i}`);
    const due = t0 + i * GAP_MS;
    await new Promise((r) => setTimeout(r, Math.max(0, due - performance.now())));
  }
  const expected = `${label} arrival ${ARRIVALS}`;
  await page.waitForFunction((text) => [...document.querySelectorAll("article.bubble .body")].some((b) => b.textContent === text), expected, { timeout: 60_000, polling: 500 });
  const busy1 = rendererCpu();
  const elapsed = performance.now() - t0;
  const after = await memory(cdp);
  const idlePerMs = (idle1 - idle0) / (ARRIVALS * GAP_MS);
  const perMessage = (busy1 - busy0 - idlePerMs * elapsed) / ARRIVALS;
  return { perMessage, idlePerSecond: idlePerMs * 1000, heapGrowth: after.heap - before.heap, heap: after.heap, nodes: after.nodes, nodesBefore: before.nodes, last: await lastBody(page) };
}

async function main() {
  await initCrypto();
  const service = await TestService.start(["--seed", seedFile([READER, BIG_SENDER, SMALL_SENDER]), ...(WEB_ROOT ? ["--web-root", WEB_ROOT] : [])]);
  const opened: TestBrowser[] = [];
  try {
    const reader = await signInPerson(service.url, READER, opened);
    const page = reader.page;
    const readerId = await myId(page);
    const big = await sender(service, BIG_SENDER, readerId);
    const small = await sender(service, SMALL_SENDER, readerId);
    for (let i = 1; i <= BIG; i++) await big.post(`earlier message ${i} of the long chat`);
    for (let i = 1; i <= SMALL; i++) await small.post(`earlier message ${i} of the short chat`);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");

    const smallRows = await openWhole(page, service.url, small.chat, "earlier message 1 of the short chat", `earlier message ${SMALL} of the short chat`);
    const ref = await arrivals(page, cdp, small, "short");
    const bigRows = await openWhole(page, service.url, big.chat, "earlier message 1 of the long chat", `earlier message ${BIG} of the long chat`);
    const long = await arrivals(page, cdp, big, "long");
    if (reader.errors.length) throw new Error(`the page failed: ${reader.errors.join("; ")}`);

    const mb = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MB`;
    const line = (name: string, r: typeof ref, rows: number) =>
      `${name}: ${r.perMessage.toFixed(1)} ms of the page's CPU a message (idle ${r.idlePerSecond.toFixed(1)} ms a second, ${rows} message rows in the page, DOM nodes ${r.nodesBefore} -> ${r.nodes}); ` +
      `heap ${mb(r.heap)}, grew ${mb(r.heapGrowth)} over ${ARRIVALS} arrivals`;
    console.log(`incoming messages in Chromium, one every ${GAP_MS} ms${WEB_ROOT ? ` (client from ${WEB_ROOT})` : ""}`);
    console.log(`  ${line(`chat of ${SMALL}`, ref, smallRows)}`);
    console.log(`  ${line(`chat of ${BIG}`, long, bigRows)}`);
    console.log(
      `  ratio ${BIG}/${SMALL}: ${(long.perMessage / Math.max(0.1, ref.perMessage)).toFixed(2)}; ` +
        `goal under ${GOAL_MS} ms a message with ${BIG} in the chat: ${long.perMessage < GOAL_MS ? "met" : "not met"}`,
    );
    const growth = long.heapGrowth / Math.max(1, long.heap - long.heapGrowth);
    console.log(
      `  heap growth over ${ARRIVALS} arrivals with ${BIG} in the chat: ${(growth * 100).toFixed(1)}% (${mb(long.heapGrowth / ARRIVALS)} a message); ` +
        `goal flat, under ${FLAT_SHARE * 100}%: ${growth < FLAT_SHARE ? "met" : "not met"}`,
    );
  } finally {
    for (const b of opened) await b.close().catch(() => undefined);
    stopEngines();
    await service.stop();
  }
}

await main();
