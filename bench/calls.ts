// Calls on loopback, in Debian's Chromium with fake camera and microphone, against the reference
// service and a real LiveKit media server:
// - set-up: from pressing "Video call" to the callee's ring, and from the callee's "Accept" to the
//   first frame of the caller's camera on the callee's screen, through the whole web client (the
//   service's call record and grant, the key from the chat, the encrypted room). The reference,
//   measured in the same run against the same server, is the bare media client library connecting
//   a second participant to a room where the first already sends video, up to its first frame.
// - the encryption worker's cost: the renderer CPU of a one-to-one video call between two pages
//   of the bare library with end-to-end encryption, against the same call without it.
// Prints each figure with its goal. The figures are medians: the machine's other work shows in single rounds.
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import type { Page } from "playwright-core";
import { openBrowser, type TestBrowser } from "../tests/e2e/web/browser";
import { MediaServer } from "../tests/e2e/web/mediaServer";
import { bubble, seedFile, send, signInPerson } from "../tests/e2e/web/people";
import { REPO, TestService } from "../tests/e2e/web/service";
import { rendererCpu } from "./rendererCpu";

const PASSWORD = "correct horse battery";
const ANN = { email: "ann.bench@example.test", password: PASSWORD, display_name: "Ann Archer" };
const BOB = { email: "bob.bench@example.test", password: PASSWORD, display_name: "Bob Baker" };
const CALL_FLAGS = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--allow-loopback-in-peer-connection"];
const ROUNDS = 7;
const CPU_WINDOW_MS = 8_000;
/** Calls with and without encryption take turns, so a busy moment of the machine falls on both. */
const CPU_TURNS = 3;

const GOAL_RING_MS = 1000;
const GOAL_SETUP_RATIO = 2;
const GOAL_CPU_RATIO = 1.3;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const ms = (x: number) => `${Math.round(x)} ms`;

/** Access tokens for a room, minted here with the server library the reference service uses. */
async function tokenMaker(media: MediaServer): Promise<(room: string, identity: string) => Promise<string>> {
  const require = createRequire(join(REPO, "apps/service/package.json"));
  const sdk = (await import(pathToFileURL(require.resolve("livekit-server-sdk")).href)) as {
    AccessToken: new (key: string, secret: string, options: { identity: string }) => { addGrant(grant: Record<string, unknown>): void; toJwt(): Promise<string> };
  };
  return async (room, identity) => {
    const token = new sdk.AccessToken(media.env.TOVEL_LIVEKIT_API_KEY, media.env.TOVEL_LIVEKIT_API_SECRET, { identity });
    token.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true });
    return token.toJwt();
  };
}

/** A page of the service's origin with the media library (and its encryption worker) loaded. */
async function barePage(service: TestService, opened: TestBrowser[]): Promise<Page> {
  const b = await openBrowser(CALL_FLAGS);
  opened.push(b);
  if (process.env.TOVEL_BENCH_DEBUG) b.page.on("console", (m) => console.error("page:", m.text()));
  const lib = join(REPO, "apps/web/node_modules/livekit-client/dist");
  await b.page.route("**/__bench/livekit.mjs", (r) => r.fulfill({ path: join(lib, "livekit-client.esm.mjs"), contentType: "text/javascript" }));
  await b.page.route("**/__bench/e2ee-worker.mjs", (r) => r.fulfill({ path: join(lib, "livekit-client.e2ee.worker.mjs"), contentType: "text/javascript" }));
  // A page the service itself serves: Chromium lets only a page from a loopback address reach the
  // media server on loopback.
  await b.page.goto(`${service.url}/status`);
  await b.page.addScriptTag({ type: "module", content: 'import * as lk from "/__bench/livekit.mjs"; window.__lk = lk;' });
  await b.page.waitForFunction(() => "__lk" in window);
  return b.page;
}

/**
 * Joins a room from a bare page: with `key`, encrypted as the app does (the 32 bytes as the
 * shared key, 256-bit frame keys); with `send`, publishing camera and microphone; with `watch`,
 * resolving with the ms from the start of joining to the first frame of someone else's camera.
 */
function join_(page: Page, args: { url: string; token: string; key: number[] | null; send: boolean; watch: boolean }): Promise<number> {
  return page.evaluate(async ({ url, token, key, send, watch }) => {
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    const w = window as any;
    const lk = w.__lk;
    const started = performance.now();
    const options: Record<string, unknown> = {};
    let keyProvider: { setKey(k: ArrayBuffer): Promise<void> } | null = null;
    if (key) {
      keyProvider = new lk.ExternalE2EEKeyProvider({ keySize: 256 });
      options.encryption = { keyProvider, worker: new Worker("/__bench/e2ee-worker.mjs", { type: "module" }) };
    }
    const room = new lk.Room(options);
    w.__rooms = [...(w.__rooms ?? []), room];
    const first = new Promise<number>((resolve) => {
      if (!watch) return resolve(0);
      room.on(lk.RoomEvent.TrackSubscribed, (track: { kind: string; attach(): HTMLVideoElement }) => {
        if (track.kind !== "video") return;
        const video = track.attach();
        video.muted = true;
        document.body.appendChild(video);
        video.requestVideoFrameCallback(() => resolve(performance.now() - started));
      });
    });
    if (keyProvider) {
      await keyProvider.setKey(new Uint8Array(key!).buffer);
      await room.setE2EEEnabled(true);
    }
    await room.connect(url, token, { rtcConfig: { iceServers: [] } });
    if (send) await room.localParticipant.enableCameraAndMicrophone();
    return first;
  }, args);
}

async function leaveAll(page: Page): Promise<void> {
  await page.evaluate(async () => {
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    const w = window as any;
    for (const room of w.__rooms ?? []) await room.disconnect();
    w.__rooms = [];
    for (const v of document.querySelectorAll("video")) v.remove();
  });
}

/** The reference: a second participant joining a room where the first already sends video, to its first frame. */
async function bareSetup(service: TestService, media: MediaServer, opened: TestBrowser[], encrypted: boolean): Promise<number[]> {
  const token = await tokenMaker(media);
  const [sender, receiver] = [await barePage(service, opened), await barePage(service, opened)];
  const key = encrypted ? [...crypto.getRandomValues(new Uint8Array(32))] : null;
  const times: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    const room = `bench-${encrypted ? "e2ee" : "plain"}-${i}`;
    await join_(sender, { url: media.url, token: await token(room, "sender"), key, send: true, watch: false });
    await new Promise((r) => setTimeout(r, 1000));
    times.push(await join_(receiver, { url: media.url, token: await token(room, "receiver"), key, send: false, watch: true }));
    await leaveAll(receiver);
    await leaveAll(sender);
  }
  return times;
}

/** The web client: Ann presses "Video call", Bob's ring, Bob's "Accept", the first frame of Ann's camera on Bob's screen. */
async function appSetup(service: TestService, opened: TestBrowser[]): Promise<{ ring: number[]; answer: number[] }> {
  const ann = (await signInPerson(service.url, ANN, opened, CALL_FLAGS)).page;
  const bob = (await signInPerson(service.url, BOB, opened, CALL_FLAGS)).page;
  await ann.getByRole("button", { name: "New chat" }).click();
  await ann.getByLabel("Email address").fill(BOB.email);
  await ann.getByRole("button", { name: "Start chat" }).click();
  await ann.waitForURL((url) => /^\/chats\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: 20_000 });
  const chatId = new URL(ann.url()).pathname.split("/")[2]!;
  await ann.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  await send(ann, "Call?");
  await bob.locator(`a[data-chat-id="${chatId}"]`).click({ timeout: 20_000 });
  await bubble(bob, "Call?").waitFor({ timeout: 20_000 });
  await ann.goto(`${service.url}/calls/${chatId}`);
  // Bob's page notes, on the shared clock, when the ring shows and when Ann's first frame is drawn.
  await bob.evaluate(() => {
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    const w = window as any;
    w.__bench = {};
    new MutationObserver(() => {
      if (!w.__bench.ring && document.querySelector('[role="dialog"][aria-label="Incoming call"]')) w.__bench.ring = Date.now();
      const video = document.querySelector<HTMLVideoElement & { watched?: boolean }>('video[aria-label="Ann Archer\'s camera"]');
      if (video && !video.watched) {
        video.watched = true;
        video.requestVideoFrameCallback(() => (w.__bench.frame ??= Date.now()));
      }
    }).observe(document.body, { subtree: true, childList: true });
  });
  const ring: number[] = [];
  const answer: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    await ann.getByRole("button", { name: "Video call" }).waitFor({ timeout: 20_000 });
    await bob.evaluate(() => ((window as unknown as { __bench: object }).__bench = {}));
    const pressed = await ann.evaluate(() => {
      const at = Date.now();
      [...document.querySelectorAll("button")].find((b) => b.textContent === "Video call")!.click();
      return at;
    });
    await bob.waitForFunction(() => !!(window as unknown as { __bench: { ring?: number } }).__bench.ring, undefined, { timeout: 20_000 });
    // Ann's camera is up before Bob answers, as it is when someone takes a moment to pick up.
    await ann.locator('video[aria-label="Your camera"]').waitFor({ timeout: 20_000 });
    const accepted = await bob.evaluate(() => {
      const at = Date.now();
      [...document.querySelectorAll('[aria-label="Incoming call"] button')].find((b) => b.textContent === "Accept")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      return at;
    });
    await bob.waitForFunction(() => !!(window as unknown as { __bench: { frame?: number } }).__bench.frame, undefined, { timeout: 30_000 });
    const marks = await bob.evaluate(() => (window as unknown as { __bench: { ring: number; frame: number } }).__bench);
    ring.push(marks.ring - pressed);
    answer.push(marks.frame - accepted);
    await ann.getByRole("button", { name: "End call" }).click();
    await bob.getByRole("button", { name: "End call" }).waitFor({ state: "detached", timeout: 20_000 });
    await new Promise((r) => setTimeout(r, 1000));
  }
  return { ring, answer };
}

/** Renderer CPU, in % of one core, of a one-to-one video call between two bare pages. */
async function callCpu(service: TestService, media: MediaServer, encrypted: boolean): Promise<number> {
  const opened: TestBrowser[] = [];
  try {
    const token = await tokenMaker(media);
    const [a, b] = [await barePage(service, opened), await barePage(service, opened)];
    const key = encrypted ? [...crypto.getRandomValues(new Uint8Array(32))] : null;
    const room = `bench-cpu-${encrypted ? "e2ee" : "plain"}-${crypto.randomUUID()}`;
    await join_(a, { url: media.url, token: await token(room, "a"), key, send: true, watch: false });
    await join_(b, { url: media.url, token: await token(room, "b"), key, send: true, watch: true });
    await new Promise((r) => setTimeout(r, 3000));
    const before = rendererCpu();
    const started = performance.now();
    await new Promise((r) => setTimeout(r, CPU_WINDOW_MS));
    const used = rendererCpu() - before;
    return (used / (performance.now() - started)) * 100;
  } finally {
    for (const b of opened) await b.close().catch(() => undefined);
  }
}

async function main(): Promise<void> {
  const media = await MediaServer.start();
  const service = await TestService.start(["--seed", seedFile([ANN, BOB]), "--media-url", media.url], { env: media.env });
  const opened: TestBrowser[] = [];
  try {
    const app = await appSetup(service, opened);
    for (const b of opened.splice(0)) await b.close();
    const bare = await bareSetup(service, media, opened, false);
    const bareEncrypted = await bareSetup(service, media, opened, true);
    for (const b of opened.splice(0)) await b.close();
    const plain: number[] = [];
    const encrypted: number[] = [];
    for (let i = 0; i < CPU_TURNS; i++) {
      plain.push(await callCpu(service, media, false));
      encrypted.push(await callCpu(service, media, true));
    }
    const plainCpu = median(plain);
    const encryptedCpu = median(encrypted);

    const ring = median(app.ring);
    const answer = median(app.answer);
    const reference = median(bare);
    console.log(`Calls on loopback, ${ROUNDS} rounds each (medians):`);
    console.log(`  press "Video call" → callee's ring:             ${ms(ring)}  (goal: under ${GOAL_RING_MS} ms) ${ring <= GOAL_RING_MS ? "met" : "MISSED"}`);
    console.log(`  "Accept" → first remote frame, Tovel:           ${ms(answer)}  (rounds: ${app.answer.map(ms).join(", ")})`);
    console.log(`  join → first remote frame, bare library:        ${ms(reference)}  (rounds: ${bare.map(ms).join(", ")})`);
    console.log(`  join → first remote frame, bare library + E2EE: ${ms(median(bareEncrypted))}`);
    console.log(`  set-up ratio Tovel / bare library: ${(answer / reference).toFixed(2)}  (goal: at most ${GOAL_SETUP_RATIO}) ${answer / reference <= GOAL_SETUP_RATIO ? "met" : "MISSED"}`);
    console.log(`  set-up ratio Tovel / bare library with the same encryption: ${(answer / median(bareEncrypted)).toFixed(2)}  (for reading the one above)`);
    console.log(`One-to-one video call, renderer CPU over ${CPU_WINDOW_MS / 1000} s (% of one core, both pages; median of ${CPU_TURNS} turns):`);
    console.log(`  without encryption: ${plainCpu.toFixed(1)} %  (turns: ${plain.map((x) => x.toFixed(1)).join(", ")})`);
    console.log(`  with encryption:    ${encryptedCpu.toFixed(1)} %  (turns: ${encrypted.map((x) => x.toFixed(1)).join(", ")})`);
    const cpuRatio = encryptedCpu / plainCpu;
    console.log(`  encryption worker ratio: ${cpuRatio.toFixed(2)}  (goal: at most ${GOAL_CPU_RATIO}) ${cpuRatio <= GOAL_CPU_RATIO ? "met" : "MISSED"}`);
  } finally {
    for (const b of opened) await b.close().catch(() => undefined);
    await service.stop();
    await media.stop();
  }
}

await main();
