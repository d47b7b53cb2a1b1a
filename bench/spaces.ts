// A space of 200 channels and 2,000 members against 200 plain chats, in the same run:
//  1. the reference service's answer to the space listing (GET /api/spaces and the space's channel
//     directory, GET /api/spaces/{id}/channels), and to the chat list of the space's owner, who is
//     in its 200 channels, each against the chat list of a user with 200 direct chats;
//  2. in Debian's Chromium, the rail and the space view with its 200 channels opening from the
//     app's cache (a reload with the cache warm), against the chat list with 200 direct chats
//     opening the same way. While the pages open, the service's answers to the lists are held
//     back, so what they show first can only come from the cache.
// Each figure is a median over several rounds that alternate between the two sides.
// Usage: spaces.ts [ROUNDS]
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { TestBrowser } from "../tests/e2e/web/browser";
import { signInPerson } from "../tests/e2e/web/people";
import { REPO, TestService } from "../tests/e2e/web/service";

const CHANNELS = 200;
const MEMBERS = 2000;
const PLAIN_CHATS = 200;
/** Members of each channel besides the general one, which everyone is in. */
const CHANNEL_MEMBERS = 50;
const SERVICE_ROUNDS = 40;
const SERVICE_WARM_UP = 5;
const PAGE_ROUNDS = Number(process.argv[2] ?? 5);
/** How long the service's answers to the lists are held back while a page opens from its cache. */
const HOLD_MS = 3000;
const PASSWORD = "correct horse battery";
const OWNER = { email: "owner.spaces-bench@example.test", password: PASSWORD, display_name: "Sam Spaces" };
const PLAIN = { email: "plain.spaces-bench@example.test", password: PASSWORD, display_name: "Pat Plain" };

// ---- Seeding through the service's database layer ----

// Signing up 2,000 people through the API costs two password hashes each (about 0.1 s of a core
// apiece) and would take minutes before anything is measured. So the people, and their places in
// the space and its channels, are written through the service's own database layer while it is
// stopped; everything else (the space, its channels, the direct chats) goes through its API. The
// service's modules are loaded by path, so the benchmark's type check does not follow them into
// the service's own settings.
interface ServiceDb {
  run(sql: string, ...params: (string | number | null)[]): unknown;
  column<T>(sql: string, ...params: (string | number | null)[]): T[];
  tx<T>(work: () => T): T;
  started(): Promise<void>;
  close(): Promise<void>;
}
interface ServiceModules {
  Db: new (file: string) => ServiceDb;
  createUser(ctx: { db: ServiceDb }, fields: { email: string; passwordHash: string; displayName: string; handleWish: string; verified: boolean }): { id: string };
  addMember(ctx: { db: ServiceDb }, chatId: string, userId: string, role: string): boolean;
  hashPassword(secret: string): Promise<string>;
}

async function serviceModules(): Promise<ServiceModules> {
  const src = join(REPO, "apps/service/src");
  const load = (path: string) => import(join(src, path)) as Promise<Record<string, unknown>>;
  const [open, accounts, chats, secrets] = await Promise.all([load("db/open.ts"), load("model/accounts.ts"), load("model/chats.ts"), load("lib/secrets.ts")]);
  return { Db: open.Db, createUser: accounts.createUser, addMember: chats.addMember, hashPassword: secrets.hashPassword } as ServiceModules;
}

/** Creates the owner, the plain user and the members, all with one password; answers their ids. */
async function seedPeople(mods: ServiceModules, file: string): Promise<{ members: string[] }> {
  const db = new mods.Db(file);
  await db.started();
  const ctx = { db };
  const passwordHash = await mods.hashPassword(PASSWORD);
  const members = db.tx(() => {
    for (const p of [OWNER, PLAIN]) mods.createUser(ctx, { email: p.email, passwordHash, displayName: p.display_name, handleWish: p.email.split("@")[0]!, verified: true });
    return Array.from({ length: MEMBERS }, (_, i) => mods.createUser(ctx, { email: `member${i}.spaces-bench@example.test`, passwordHash, displayName: `Member ${i}`, handleWish: `member${i}`, verified: true }).id);
  });
  await db.close();
  return { members };
}

/** Puts every member into the space and its general channel, and a run of them into each other channel. */
async function seedMemberships(mods: ServiceModules, file: string, spaceId: string, general: string, others: string[], members: string[]): Promise<void> {
  const db = new mods.Db(file);
  await db.started();
  const ctx = { db };
  db.tx(() => {
    const joined = new Date().toISOString();
    for (const id of members) {
      db.run("INSERT INTO space_members (space_id, user_id, role, joined_at) VALUES (?, ?, 'member', ?)", spaceId, id, joined);
      mods.addMember(ctx, general, id, "member");
    }
    others.forEach((channelId, i) => {
      for (let k = 0; k < CHANNEL_MEMBERS; k++) mods.addMember(ctx, channelId, members[(i * 10 + k) % members.length]!, "member");
    });
  });
  await db.close();
}

// ---- The API ----

async function call<T>(service: TestService, token: string | null, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(service.url + path, {
    method,
    headers: { Accept: "application/json", ...(body === undefined ? {} : { "Content-Type": "application/json" }), ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path} answered ${res.status}: ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

const signIn = async (service: TestService, who: typeof OWNER) =>
  (await call<{ token: string }>(service, null, "POST", "/auth/password/login", { email: who.email, password: who.password, client: "native" })).token;

/** The space with its channels, and the plain user's direct chats, made through the API. */
async function seedThroughApi(service: TestService, members: string[]) {
  const owner = await signIn(service, OWNER);
  const plain = await signIn(service, PLAIN);
  const space = await call<{ id: string }>(service, owner, "POST", "/api/spaces", { name: "Bench space", about: "A space of many channels" });
  for (let i = 1; i < CHANNELS; i++) {
    await call(service, owner, "POST", `/api/spaces/${space.id}/channels`, { name: `team-${String(i).padStart(3, "0")}`, topic: `What team ${i} works on` });
  }
  const channels = await call<{ id: string; name: string }[]>(service, owner, "GET", `/api/spaces/${space.id}/channels`);
  if (channels.length !== CHANNELS) throw new Error(`the space has ${channels.length} channels, not ${CHANNELS}`);
  for (let i = 0; i < PLAIN_CHATS; i++) await call(service, plain, "POST", "/api/chats", { kind: "direct", user_id: members[i] });
  const general = channels.find((c) => c.name === "general")!.id;
  return { spaceId: space.id, general, others: channels.filter((c) => c.id !== general).map((c) => c.id) };
}

// ---- Measuring ----

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const ms = (t: number) => `${t.toFixed(1)} ms`;

async function timed(service: TestService, token: string, path: string, expect: (body: unknown) => boolean): Promise<number> {
  const t0 = performance.now();
  const body = await call<unknown>(service, token, "GET", path);
  const t = performance.now() - t0;
  if (!expect(body)) throw new Error(`GET ${path} did not answer what the benchmark seeded`);
  return t;
}

/** Whether an answer lists exactly `n` entries (of the kind, when one is given). */
const count = (n: number, kind?: string) => (body: unknown) => Array.isArray(body) && body.filter((x: { kind?: string }) => !kind || x.kind === kind).length === n;

async function serviceFigures(service: TestService, spaceId: string) {
  const owner = await signIn(service, OWNER);
  const plain = await signIn(service, PLAIN);
  const asks = {
    spaces: () => timed(service, owner, "/api/spaces", (b) => count(1)(b) && (b as { member_count: number }[])[0]!.member_count === MEMBERS + 1),
    directory: () => timed(service, owner, `/api/spaces/${spaceId}/channels`, count(CHANNELS)),
    ownerChats: () => timed(service, owner, "/api/chats", count(CHANNELS, "channel")),
    plainChats: () => timed(service, plain, "/api/chats", count(PLAIN_CHATS, "direct")),
  };
  const names = Object.keys(asks) as (keyof typeof asks)[];
  const times = Object.fromEntries(names.map((n) => [n, [] as number[]])) as Record<keyof typeof asks, number[]>;
  for (let round = 0; round < SERVICE_WARM_UP + SERVICE_ROUNDS; round++) {
    // Each round starts with another of the four, so that none always follows the heaviest
    // answer and pays for the memory it left behind.
    for (let k = 0; k < names.length; k++) {
      const name = names[(round + k) % names.length]!;
      const t = await asks[name]();
      if (round >= SERVICE_WARM_UP) times[name].push(t);
    }
  }
  return { spaces: median(times.spaces), directory: median(times.directory), ownerChats: median(times.ownerChats), plainChats: median(times.plainChats) };
}

/**
 * Before the page's own scripts run, starts watching the document: the first frame in which
 * `selector` matches `n` elements (and, when given, `also` matches one) is noted as milliseconds
 * since navigation. The script goes as text: a function passed instead would be rewritten by the
 * TypeScript runner with helpers the page does not have.
 */
async function watchFor(page: Page, selector: string, n: number, also = ""): Promise<void> {
  const args = JSON.stringify([selector, n, also]);
  await page.addInitScript({
    content: `(() => {
      const [selector, n, also] = ${args};
      function frame() {
        if (document.querySelectorAll(selector).length >= n && (!also || document.querySelector(also))) window.__benchShown = performance.now();
        else requestAnimationFrame(frame);
      }
      requestAnimationFrame(frame);
    })();`,
  });
}

/** Holds back the service's answers to the lists while `held` is on. */
async function holdLists(page: Page, held: { on: boolean }): Promise<void> {
  await page.route(
    (url) => url.pathname === "/api/chats" || url.pathname === "/api/spaces" || /^\/api\/spaces\/[^/]+\/channels$/.test(url.pathname),
    async (route) => {
      if (held.on && route.request().method() === "GET") await new Promise((r) => setTimeout(r, HOLD_MS));
      await route.continue();
    },
  );
}

/** Waits until the watched rows are shown; a page that never shows them says what it shows. */
async function waitShown(page: Page): Promise<void> {
  try {
    await page.waitForFunction(() => (window as unknown as { __benchShown?: number }).__benchShown !== undefined, undefined, { timeout: 60_000, polling: 100 });
  } catch (error) {
    const seen = await page.evaluate(() => ({
      url: location.pathname,
      channels: document.querySelectorAll(".channel-list a[data-chat-id]").length,
      chats: document.querySelectorAll("a.chat-row[data-chat-id]").length,
      rail: document.querySelectorAll(".space-rail a[data-space-id]").length,
      text: document.body.innerText.slice(0, 300),
    }));
    throw new Error(`the rows were not shown: ${JSON.stringify(seen)}`, { cause: error });
  }
}

/** One reload with the cache warm: when the rows were shown, in ms since navigation. */
async function reloadShown(page: Page): Promise<number> {
  await page.reload();
  await waitShown(page);
  const shown = await page.evaluate(() => (window as unknown as { __benchShown: number }).__benchShown);
  // The held answers come in and the page settles before the next round.
  await page.waitForTimeout(HOLD_MS + 1000);
  return shown;
}

async function main() {
  const mods = await serviceModules();
  let service = await TestService.start();
  const file = join(service.folder, "tovel.sqlite3");
  const opened: TestBrowser[] = [];
  try {
    // The data file is made by the first start; the people go in while the service is stopped.
    await service.stop();
    const { members } = await seedPeople(mods, file);
    service = await service.startAgain();
    const { spaceId, general, others } = await seedThroughApi(service, members);
    await service.stop();
    await seedMemberships(mods, file, spaceId, general, others, members);
    service = await service.startAgain();

    const s = await serviceFigures(service, spaceId);
    console.log(`spaces: a space of ${CHANNELS} channels and ${MEMBERS.toLocaleString("en")} members against ${PLAIN_CHATS} direct chats, reference service on loopback`);
    console.log(`  service, median of ${SERVICE_ROUNDS} answers; reference: GET /api/chats with ${PLAIN_CHATS} direct chats ${ms(s.plainChats)}`);
    const ratio = (t: number) => (t / s.plainChats).toFixed(2);
    console.log(`    GET /api/spaces (one space of ${MEMBERS + 1} members): ${ms(s.spaces)}; ratio ${ratio(s.spaces)}`);
    console.log(`    GET /api/spaces/{id}/channels (${CHANNELS} channels): ${ms(s.directory)}; ratio ${ratio(s.directory)}`);
    console.log(`    the space listing together (both): ${ms(s.spaces + s.directory)}; ratio ${ratio(s.spaces + s.directory)}`);
    console.log(`    GET /api/chats of the space's owner (${CHANNELS} channels): ${ms(s.ownerChats)}; ratio ${ratio(s.ownerChats)}`);

    // The pages: each opens its view once from the service, which fills its cache, and is then
    // reloaded with the cache warm and the service's answers to the lists held back.
    const ownerPage = (await signInPerson(service.url, OWNER, opened)).page;
    const plainPage = (await signInPerson(service.url, PLAIN, opened)).page;
    await watchFor(ownerPage, ".channel-list a[data-chat-id]", CHANNELS, `.space-rail a[data-space-id="${spaceId}"]`);
    await watchFor(plainPage, "a.chat-row[data-chat-id]", PLAIN_CHATS);
    await ownerPage.goto(`${service.url}/spaces/${spaceId}`);
    await plainPage.goto(`${service.url}/chats`);
    for (const page of [ownerPage, plainPage]) {
      await waitShown(page);
      await page.waitForTimeout(2000);
    }
    const held = { on: true };
    await holdLists(ownerPage, held);
    await holdLists(plainPage, held);
    const spaceView: number[] = [];
    const chatList: number[] = [];
    for (let round = 0; round < PAGE_ROUNDS; round++) {
      spaceView.push(await reloadShown(ownerPage));
      chatList.push(await reloadShown(plainPage));
    }
    for (const b of opened) if (b.errors.length) throw new Error(`a page failed: ${b.errors.join("; ")}`);
    const sv = median(spaceView);
    const cl = median(chatList);
    const fromCache = Math.max(...spaceView, ...chatList) < HOLD_MS;
    console.log(`  Chromium, a reload with the cache warm (the service's list answers held back ${HOLD_MS} ms), median of ${PAGE_ROUNDS}, ms from navigation to the rows shown:`);
    console.log(`    rail and space view with ${CHANNELS} channels: ${ms(sv)} (each: ${spaceView.map((t) => t.toFixed(0)).join(", ")})`);
    console.log(`    chat list with ${PLAIN_CHATS} direct chats (reference): ${ms(cl)} (each: ${chatList.map((t) => t.toFixed(0)).join(", ")})`);
    console.log(`    ratio ${(sv / cl).toFixed(2)}; ${fromCache ? "every view was shown from the cache" : "some view waited for the service's answer"}`);
  } finally {
    for (const b of opened) await b.close().catch(() => undefined);
    await service.stop();
    rmSync(service.folder, { recursive: true, force: true });
  }
}

await main();
