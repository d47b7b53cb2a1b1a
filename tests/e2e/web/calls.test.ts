// Calls in Chromium with fake camera and microphone, through the reference service and a real
// LiveKit media server on loopback: a video call that rings on both of the callee's devices, is
// answered on one (the other stops ringing), carries live video both ways, and ends with its line
// in the chat; a declined call with its outcome; and a participant with a wrong call key, who
// receives only frames it cannot decode while the others are told their call key does not match.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { TestBrowser } from "./browser";
import { MediaServer } from "./mediaServer";
import { bubble, pageApi, seedFile, send, signInPerson } from "./people";
import { REPO, TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.calls@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.calls@example.test", password: PASSWORD, display_name: "Bob Baker" },
  { email: "cat.calls@example.test", password: PASSWORD, display_name: "Cat Cooper" },
];
/** Fake devices that need no prompt, and peer connections allowed on loopback. */
const CALL_FLAGS = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--allow-loopback-in-peer-connection"];

let media: MediaServer;
let service: TestService;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  media = await MediaServer.start();
  service = await TestService.start(["--seed", seedFile(PEOPLE), "--media-url", media.url], { env: media.env });
}, 60_000);

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
  await media?.stop();
});

/** How many pixels of a video element change over 700 ms, drawn at a fixed size (simulcast changes its size). */
function changingPixels(page: Page, label: string): Promise<{ width: number; changed: number }> {
  return page.evaluate(async (name) => {
    const video = document.querySelector<HTMLVideoElement>(`video[aria-label="${name}"]`)!;
    const canvas = document.createElement("canvas");
    canvas.width = 160;
    canvas.height = 90;
    const g = canvas.getContext("2d", { willReadFrequently: true })!;
    g.drawImage(video, 0, 0, 160, 90);
    const a = g.getImageData(0, 0, 160, 90).data;
    await new Promise((r) => setTimeout(r, 700));
    g.drawImage(video, 0, 0, 160, 90);
    const b = g.getImageData(0, 0, 160, 90).data;
    let changed = 0;
    for (let i = 0; i < a.length; i += 4) if (Math.abs(a[i]! - b[i]!) > 8) changed++;
    return { width: video.videoWidth, changed };
  }, label);
}

async function openDirectChat(ann: Page, bob: Page, bobEmail: string): Promise<string> {
  await ann.getByRole("button", { name: "New chat" }).click();
  await ann.getByLabel("Email address").fill(bobEmail);
  await ann.getByRole("button", { name: "Start chat" }).click();
  await ann.waitForURL((url) => /^\/chats\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: 20_000 });
  const chatId = new URL(ann.url()).pathname.split("/")[2]!;
  await ann.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  await send(ann, "Can we talk?");
  await bob.locator(`a[data-chat-id="${chatId}"]`).click({ timeout: 20_000 });
  await bubble(bob, "Can we talk?").waitFor({ timeout: 20_000 });
  return chatId;
}

/** Goes to a chat the way a person does, from the chat list (no reload). */
async function openChat(page: Page, chatId: string): Promise<void> {
  await page.getByRole("navigation", { name: "Tovel" }).getByRole("link", { name: /^Chats/ }).click();
  await page.locator(`a[data-chat-id="${chatId}"]`).click({ timeout: 20_000 });
}

describe("calls", () => {
  test("a video call rings on both devices, is answered on one, carries video both ways and ends with its line", async () => {
    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers, CALL_FLAGS);
    const bob = await signInPerson(service.url, PEOPLE[1]!, browsers, CALL_FLAGS);
    const bobElsewhere = await signInPerson(service.url, PEOPLE[1]!, browsers, CALL_FLAGS);
    const chatId = await openDirectChat(ann.page, bob.page, PEOPLE[1]!.email);

    await ann.page.getByRole("button", { name: "Video call" }).click();
    await ann.page.waitForURL((url) => url.pathname === `/calls/${chatId}`);
    for (const device of [bob, bobElsewhere]) {
      const dialog = device.page.getByRole("dialog", { name: "Incoming call" });
      await dialog.getByText("Incoming video call").waitFor({ timeout: 20_000 });
      await dialog.getByText("End-to-end encrypted").waitFor();
    }
    await bob.page.getByRole("dialog", { name: "Incoming call" }).getByRole("button", { name: "Accept" }).click();
    // Answered on one device, the other stops ringing.
    await bobElsewhere.page.getByRole("dialog", { name: "Incoming call" }).waitFor({ state: "detached", timeout: 20_000 });
    await bob.page.waitForURL((url) => url.pathname === `/calls/${chatId}`);

    // Each side sees the other's live camera, encrypted end to end, with the talk time running.
    for (const [page, other] of [
      [ann.page, "Bob Baker"],
      [bob.page, "Ann Archer"],
    ] as const) {
      await page.locator(`video[aria-label="${other}'s camera"]`).waitFor({ timeout: 30_000 }).catch(async (e) => {
        for (const b of browsers) console.log("DUMP", b.page.url(), (await b.page.locator("body").innerText()).replace(/\n+/g, " | "));
        throw e;
      });
      await page.locator(".call-status", { hasText: "Encrypted" }).waitFor({ timeout: 20_000 });
      await page.locator(".call-second", { hasText: /^\d+:\d\d$/ }).waitFor({ timeout: 10_000 });
      await page.waitForFunction((name) => (document.querySelector<HTMLVideoElement>(`video[aria-label="${name}'s camera"]`)?.videoWidth ?? 0) > 0, other, { timeout: 20_000 });
      const frames = await changingPixels(page, `${other}'s camera`);
      expect(frames.width).toBeGreaterThan(0);
      expect(frames.changed).toBeGreaterThan(100);
    }

    // Ann picks another microphone from the devices the call can use; the call carries on without a problem.
    await ann.page.getByRole("button", { name: "Choose devices" }).click();
    const devices = ann.page.getByRole("dialog", { name: "Devices" });
    await devices.getByLabel("Camera").waitFor({ timeout: 10_000 });
    const mics = await devices.getByLabel("Microphone").locator("option").evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
    expect(mics.length).toBeGreaterThan(1);
    await devices.getByLabel("Microphone").selectOption(mics[1]!);
    await ann.page.waitForTimeout(1000);
    expect(await ann.page.locator(".call-problem").count()).toBe(0);
    await devices.getByRole("button", { name: "Done" }).click();
    // One fake camera: nothing to flip to.
    expect(await ann.page.getByRole("button", { name: "Flip camera" }).count()).toBe(0);

    await ann.page.getByRole("button", { name: "End call" }).click();
    for (const page of [ann.page, bob.page]) {
      await openChat(page, chatId);
      await page.locator("article.bubble .call-line", { hasText: /^Video call · \d+:\d\d$/ }).waitFor({ timeout: 20_000 });
    }
    for (const b of browsers) expect(b.errors).toEqual([]);
  }, 180_000);

  test("a declined call shows its outcome to the caller and a missed line to the callee", async () => {
    const [ann, bob] = browsers;
    const chatId = new URL(ann!.page.url()).pathname.split("/")[2]!;
    await ann!.page.getByRole("button", { name: "Voice call" }).click();
    const dialog = bob!.page.getByRole("dialog", { name: "Incoming call" });
    await dialog.getByText("Incoming voice call").waitFor({ timeout: 20_000 });
    await dialog.getByRole("button", { name: "Decline" }).click();
    await ann!.page.locator(".call-outcome", { hasText: "Declined" }).waitFor({ timeout: 20_000 });
    await ann!.page.getByRole("button", { name: "Call again" }).waitFor();
    await openChat(ann!.page, chatId);
    await ann!.page.locator(".call-line", { hasText: "Voice call, not answered" }).waitFor({ timeout: 20_000 });
    await openChat(bob!.page, chatId);
    await bob!.page.locator(".call-line", { hasText: "Missed voice call" }).waitFor({ timeout: 20_000 });
  }, 120_000);

  test("a participant with a wrong key gets only undecodable media, and the others are told", async () => {
    const [ann, bob] = browsers;
    const cat = await signInPerson(service.url, PEOPLE[2]!, browsers, CALL_FLAGS);
    const ids = await Promise.all([bob!, cat].map((b) => b.page.evaluate(() => (JSON.parse(localStorage.getItem("tovel.me") ?? "null") as { id: string }).id)));
    const group = await pageApi<{ id: string }>(ann!.page, "POST", "/api/chats", { kind: "group", title: "Key check", member_ids: ids });
    await ann!.page.goto(`${service.url}/chats/${group.id}`);
    await ann!.page.getByRole("button", { name: "Video call" }).click();
    const ringing = bob!.page.getByRole("dialog", { name: "Incoming call" });
    await ringing.getByText("Ann Archer is starting a group video call").waitFor({ timeout: 20_000 });
    await ringing.getByRole("button", { name: "Accept" }).click();
    await ann!.page.locator('video[aria-label="Bob Baker\'s camera"]').waitFor({ timeout: 30_000 });

    // Cat takes a real grant for the call's room but encrypts and decrypts with a key of her own,
    // using the same media library the app uses, loaded into her page for this check.
    const lib = join(REPO, "apps/web/node_modules/livekit-client/dist");
    await cat.page.route("**/__check/livekit.mjs", (r) => r.fulfill({ path: join(lib, "livekit-client.esm.mjs"), contentType: "text/javascript" }));
    await cat.page.route("**/__check/e2ee-worker.mjs", (r) => r.fulfill({ path: join(lib, "livekit-client.e2ee.worker.mjs"), contentType: "text/javascript" }));
    const call = (await pageApi<{ id: string; chat_id: string }[]>(cat.page, "GET", "/api/calls")).find((c) => c.chat_id === group.id)!;
    const grant = await pageApi<{ livekit_url: string; token: string }>(cat.page, "POST", `/api/calls/${call.id}/join`);
    await cat.page.addScriptTag({ type: "module", content: 'import * as lk from "/__check/livekit.mjs"; window.__lk = lk;' });
    await cat.page.waitForFunction(() => "__lk" in window);
    const seen = await cat.page.evaluate(async ({ url, token }) => {
      // eslint-disable-next-line @typescript-eslint/no-explicit-any
      const lk = (window as any).__lk;
      const keyProvider = new lk.ExternalE2EEKeyProvider({ keySize: 256 });
      await keyProvider.setKey(crypto.getRandomValues(new Uint8Array(32)).buffer);
      const room = new lk.Room({ encryption: { keyProvider, worker: new Worker("/__check/e2ee-worker.mjs", { type: "module" }) } });
      await room.setE2EEEnabled(true);
      await room.connect(url, token, { rtcConfig: { iceServers: [] } });
      await room.localParticipant.enableCameraAndMicrophone();
      let packets = 0;
      let frames = 0;
      for (let i = 0; i < 40 && packets < 100; i++) {
        await new Promise((r) => setTimeout(r, 250));
        packets = 0;
        frames = 0;
        for (const p of room.remoteParticipants.values()) {
          for (const pub of p.videoTrackPublications.values()) {
            const stats = await pub.track?.receiver?.getStats();
            stats?.forEach((s: { type: string; packetsReceived?: number; framesDecoded?: number }) => {
              if (s.type !== "inbound-rtp") return;
              packets += s.packetsReceived ?? 0;
              frames += s.framesDecoded ?? 0;
            });
          }
        }
      }
      return { packets, frames };
    }, { url: grant.livekit_url, token: grant.token });
    // The media server relayed Ann's and Bob's video to Cat, and none of it decoded.
    expect(seen.packets).toBeGreaterThan(100);
    expect(seen.frames).toBe(0);
    // Ann is told that someone's media cannot be decrypted instead of a silent "Encrypted".
    await ann!.page.getByRole("alert").filter({ hasText: "call key does not match" }).waitFor({ timeout: 20_000 });
    // With two others in the call, Ann can keep one of them large.
    await ann!.page.getByRole("button", { name: "Show Bob Baker large" }).click();
    await ann!.page.getByRole("button", { name: "Stop showing Bob Baker large", pressed: true }).waitFor();
    await ann!.page.getByRole("button", { name: "End call" }).click();
  }, 120_000);

  test("a missed call shows on Calls until it is seen, and a page closed during a call ends it for the other at once", async () => {
    const [ann, bob] = browsers;
    const calls = (page: Page) => page.getByRole("navigation", { name: "Tovel" }).getByRole("link", { name: /^Calls/ });
    // Bob leaves the group call that is still running from the key check.
    const ending = bob!.page.getByRole("button", { name: "End call" }).first();
    if (await ending.isVisible()) await ending.click();
    const direct = (await pageApi<{ id: string; kind: string }[]>(ann!.page, "GET", "/api/chats")).find((c) => c.kind === "direct")!;
    await ann!.page.goto(`${service.url}/calls/${direct.id}`);

    // Ann rings and gives up before Bob answers: Bob has missed a call until he looks at his calls.
    const callAgain = (page: Page) => page.getByRole("button", { name: "Call again" }).or(page.getByRole("button", { name: "Voice call" })).first();
    await callAgain(ann!.page).click({ timeout: 20_000 });
    const dialog = bob!.page.getByRole("dialog", { name: "Incoming call" });
    await dialog.getByText("Incoming voice call").waitFor({ timeout: 20_000 });
    await ann!.page.getByRole("button", { name: "End call" }).click();
    await dialog.waitFor({ state: "detached", timeout: 20_000 });
    await expect.poll(() => calls(bob!.page).innerText(), { timeout: 10_000 }).toMatch(/^Calls\s*1$/);
    await calls(bob!.page).click();
    await bob!.page.getByRole("heading", { name: "Calls" }).waitFor();
    await expect.poll(() => calls(bob!.page).innerText(), { timeout: 10_000 }).toBe("Calls");
    await bob!.page.reload();
    await bob!.page.getByRole("heading", { name: "Calls" }).waitFor({ timeout: 20_000 });
    await bob!.page.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });
    expect(await calls(bob!.page).innerText()).toBe("Calls");

    // Ann calls again and Bob answers; Ann's page goes away mid-call. The service hears her leave
    // as the page unloads, so Bob's call ends rather than waiting on someone who has gone.
    await callAgain(ann!.page).click();
    await dialog.getByRole("button", { name: "Accept" }).click({ timeout: 20_000 });
    await bob!.page.locator(".call-second", { hasText: /^\d+:\d\d$/ }).waitFor({ timeout: 20_000 });
    await ann!.page.goto("about:blank");
    await bob!.page.getByRole("button", { name: "Voice call" }).waitFor({ timeout: 20_000 });
    expect(await bob!.page.getByRole("button", { name: "End call" }).count()).toBe(0);
    const ended = (await pageApi<{ chat_id: string; ended_at: string | null }[]>(bob!.page, "GET", "/api/calls")).find((c) => c.chat_id === direct.id)!;
    expect(ended.ended_at).not.toBeNull();
  }, 120_000);

  test("in a group call of three, the one who joins late with the microphone muted while connecting is still muted once in", async () => {
    // Bob's second device is the third browser; Cat came in with the key check.
    const [ann, bob, , cat] = browsers;
    // Fresh pages: Cat's still holds the media connection of the key check.
    for (const b of [ann!, bob!, cat!]) {
      await b.page.goto(`${service.url}/chats`);
      await b.page.locator('.frame[data-connection="online"]').waitFor({ timeout: 20_000 });
    }
    const ids = await Promise.all([bob!, cat!].map((b) => b.page.evaluate(() => (JSON.parse(localStorage.getItem("tovel.me") ?? "null") as { id: string }).id)));
    const group = await pageApi<{ id: string }>(ann!.page, "POST", "/api/chats", { kind: "group", title: "Late joiner", member_ids: ids });
    // The others ring once the group is in their lists, so the ring can name it.
    for (const b of [bob!, cat!]) await b.page.locator(`a[data-chat-id="${group.id}"]`).waitFor({ timeout: 20_000 });
    await ann!.page.goto(`${service.url}/chats/${group.id}`);
    await ann!.page.getByRole("button", { name: "Voice call" }).click();
    const ringing = (page: Page) => page.getByRole("dialog", { name: "Incoming call" });
    await ringing(bob!.page).getByRole("button", { name: "Accept" }).click({ timeout: 20_000 });
    await ringing(cat!.page).getByText("Ann Archer is starting a group voice call").waitFor({ timeout: 20_000 });
    await ringing(cat!.page).getByRole("button", { name: "Decline" }).click();
    // The grid holds one tile for each person (the featured one repeats a tile above it).
    const tile = (page: Page, name: string) => page.locator(`.call-grid figure.call-tile:not(.placeholder)[aria-label="${name}"]`);
    await tile(ann!.page, "Bob Baker").waitFor({ timeout: 30_000 });
    await tile(bob!.page, "Ann Archer").waitFor({ timeout: 30_000 });

    // Cat comes in later from the call screen. Her connection to the media server is held back
    // until she has pressed Mute, so the press certainly falls before she is connected.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    await cat!.page.routeWebSocket((url) => url.pathname.startsWith("/rtc"), async (ws) => {
      await held;
      ws.connectToServer();
    });
    await cat!.page.goto(`${service.url}/calls/${group.id}`);
    await cat!.page.getByRole("button", { name: "Join call" }).click({ timeout: 20_000 });
    await cat!.page.getByRole("button", { name: "Mute microphone" }).click({ timeout: 20_000 });
    await cat!.page.getByRole("button", { name: "Unmute microphone" }).waitFor();
    expect(await tile(ann!.page, "Cat Cooper").count()).toBe(0);
    release();

    // Once she is in, both others see her muted, and she is still muted herself; the others,
    // who never muted, are heard.
    for (const page of [ann!.page, bob!.page]) {
      await tile(page, "Cat Cooper").waitFor({ timeout: 30_000 });
      await expect.poll(() => tile(page, "Cat Cooper").innerText(), { timeout: 10_000 }).toContain("Muted");
    }
    await tile(cat!.page, "Ann Archer").waitFor({ timeout: 30_000 });
    await tile(cat!.page, "Bob Baker").waitFor({ timeout: 30_000 });
    await expect.poll(() => tile(cat!.page, "Ann Archer").innerText(), { timeout: 10_000 }).not.toContain("Muted");
    await expect.poll(() => tile(ann!.page, "Bob Baker").innerText(), { timeout: 10_000 }).not.toContain("Muted");
    // A while after connecting, nothing has turned her microphone back on.
    await cat!.page.waitForTimeout(1500);
    expect(await cat!.page.getByRole("button", { name: "Unmute microphone" }).count()).toBe(1);
    expect(await tile(ann!.page, "Cat Cooper").innerText()).toContain("Muted");

    // Unmuting then reaches the others.
    await cat!.page.getByRole("button", { name: "Unmute microphone" }).click();
    await expect.poll(() => tile(ann!.page, "Cat Cooper").innerText(), { timeout: 20_000 }).not.toContain("Muted");
    // The call ends for the last one in it once the other two have left.
    await ann!.page.getByRole("button", { name: "End call" }).click();
    await bob!.page.getByRole("button", { name: "End call" }).click();
    await cat!.page.getByRole("button", { name: "Join call" }).or(cat!.page.getByRole("button", { name: "Voice call" })).first().waitFor({ timeout: 20_000 });
  }, 150_000);

  test("a channel's call rings nobody; a member who opens the channel joins it from the header, and it lasts until the last one leaves", async () => {
    const [ann, bob] = browsers;
    const bobId = await bob!.page.evaluate(() => (JSON.parse(localStorage.getItem("tovel.me") ?? "null") as { id: string }).id);
    const space = await pageApi<{ id: string }>(ann!.page, "POST", "/api/spaces", { name: "Calls team", about: "" });
    const { code } = await pageApi<{ code: string }>(ann!.page, "POST", `/api/spaces/${space.id}/invite`);
    await pageApi(bob!.page, "POST", `/api/spaces/join/${encodeURIComponent(code)}`);
    const channel = await pageApi<{ id: string }>(ann!.page, "POST", `/api/spaces/${space.id}/channels`, { name: "standup", topic: "", private: false, announcement: false, everyone: false });
    await pageApi(ann!.page, "POST", `/api/spaces/${space.id}/channels/${channel.id}/members`, { user_ids: [bobId] });

    await ann!.page.goto(`${service.url}/chats/${channel.id}`);
    await ann!.page.getByRole("button", { name: "Voice call" }).click({ timeout: 20_000 });
    await ann!.page.locator(".call-status", { hasText: /Encrypted|Setting up encryption/ }).waitFor({ timeout: 30_000 });
    // Bob, whose page opens the channel after the call began, is not rung but finds it there.
    await bob!.page.goto(`${service.url}/chats/${channel.id}`);
    const join = bob!.page.locator(".call-buttons").getByRole("button", { name: "Join call" });
    await join.click({ timeout: 20_000 });
    expect(await bob!.page.getByRole("dialog", { name: "Incoming call" }).count()).toBe(0);
    const tile = (page: Page, name: string) => page.locator(`.call-grid figure.call-tile:not(.placeholder)[aria-label="${name}"]`);
    await tile(bob!.page, "Ann Archer").waitFor({ timeout: 30_000 });
    await tile(ann!.page, "Bob Baker").waitFor({ timeout: 30_000 });

    // Ann leaves and the call goes on for Bob; once he leaves too it is over, and the channel no
    // longer offers to join it.
    await ann!.page.getByRole("button", { name: "End call" }).click();
    await ann!.page.goto(`${service.url}/chats/${channel.id}`);
    await ann!.page.locator(".call-buttons").getByRole("button", { name: "Join call" }).waitFor({ timeout: 20_000 });
    await ann!.page.screenshot({ path: "/tmp/tovel-channel-call.png" });
    console.log("Screenshot: /tmp/tovel-channel-call.png");
    await bob!.page.waitForTimeout(1000);
    expect(await bob!.page.getByRole("button", { name: "End call" }).count()).toBe(1);
    await bob!.page.getByRole("button", { name: "End call" }).click();
    await ann!.page.locator(".call-buttons").getByRole("button", { name: "Join call" }).waitFor({ state: "detached", timeout: 20_000 });
    const calls = await pageApi<{ chat_id: string; huddle: boolean; ended_at: string | null }[]>(bob!.page, "GET", "/api/calls");
    expect(calls.find((c) => c.chat_id === channel.id)).toMatchObject({ huddle: true, ended_at: expect.any(String) });
  }, 150_000);
});
