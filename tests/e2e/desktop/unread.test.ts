// The unread count and new-message notifications in the real desktop host, seen where the user
// and the desktop see them: the window title, the navigation rail's badge and the chat's row on the
// page, the tray item's title and the notifications over D-Bus (a notification daemon and a tray
// watcher stand in for the desktop's), with someone in Chromium writing; and a reminder set in the
// host, which comes as a notification at its time. The scenarios share one service, one login
// session and one host launch, and run in order.
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, freshFolders, startLoginSession, waitFor, type LoginSession } from "../lib/desktop";
import { clickButton, connection, pageText, signInOnDesktop } from "../lib/desktopPage";
import { DesktopStandIns, type Posted } from "../lib/standIns";
import type { TestBrowser } from "../web/browser";
import { pageApi, seedFile, send, signInPerson } from "../web/people";
import { TestService } from "../web/service";

const PASSWORD = "correct horse battery";
const DORA = { email: "dora.unread@example.test", password: PASSWORD, display_name: "Dora Desk" };
const WALT = { email: "walt.unread@example.test", password: PASSWORD, display_name: "Walt Web" };
/** How long a count may take to follow a stored message on this busy machine; a catch-up never comes. */
const FOLLOWS_MS = 5_000;
/** What a notification says while "Show message text" is off: who wrote, never what. */
const FROM_WALT = "New message from Walt";

let service: TestService;
let login: LoginSession | null = null;
let standIns: DesktopStandIns | null = null;
let host: DesktopHost | null = null;
const browsers: TestBrowser[] = [];
/** What the scenarios hand on to the next. */
const shared: { walt?: Page; dora?: string; direct?: string; door?: string } = {};

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile([DORA, WALT])]);
  const folders = freshFolders();
  login = await startLoginSession(folders);
  // The tray watcher has to be on the bus before the host starts, as a panel is.
  standIns = await DesktopStandIns.start(login.address);
  host = await DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: login.address } });
}, 120_000);

afterAll(async () => {
  await host?.quit();
  for (const b of browsers) await b.close().catch(() => undefined);
  standIns?.stop();
  login?.stop();
  await service?.stop();
});

interface Shown {
  title: string;
  rail: string | null;
  row: string | null;
  tray: string;
}

/** The four places the count shows: the window title, the rail's "Chats" badge, the chat row's badge and the tray. */
async function shownCount(h: DesktopHost, chatId: string): Promise<Shown> {
  const page = await h.execute<Omit<Shown, "tray">>(
    `const rail = document.querySelector('nav.rail a[href="/chats"] .badge');
     const row = document.querySelector('a[data-chat-id="' + arguments[0] + '"] .badge');
     return { title: document.title, rail: rail ? rail.textContent : null, row: row ? row.textContent : null };`,
    chatId,
  );
  return { ...page, tray: await standIns!.itemTitle() };
}

const showing = (n: number): Shown => ({ title: `(${n}) Tovel`, rail: String(n), row: String(n), tray: `Tovel: ${n} unread message${n === 1 ? "" : "s"}` });
const clear: Shown = { title: "Tovel", rail: null, row: null, tray: "Tovel" };

async function stored(page: Page, text: string): Promise<void> {
  await page.locator('article.bubble.mine:not([data-seq="0"])', { hasText: text }).waitFor({ timeout: 20_000 });
}

/** Walt writes in a chat (opening it first when it is not open) and waits until the service stored it. */
async function waltWrites(chatId: string, text: string): Promise<void> {
  const walt = shared.walt!;
  if (!walt.url().endsWith(`/chats/${chatId}`)) {
    await walt.goto(`${service.url}/chats/${chatId}`);
    await walt.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  }
  await send(walt, text);
  await stored(walt, text);
}

const rowShown = (h: DesktopHost, chatId: string) => h.execute<boolean>('return !!document.querySelector(`a[data-chat-id="${arguments[0]}"]`)', chatId);

async function toChatList(h: DesktopHost): Promise<void> {
  await h.execute('document.querySelector(\'nav.rail a[href="/chats"]\').click(); return true;');
  await h.waitFor("the chat list", async () => new URL(await h.url()).pathname === "/chats");
}

/** Waits until the notification daemon holds `count` notifications, and answers them. */
async function notificationsWhenThere(count: number, ms = 20_000): Promise<Posted[]> {
  const posted = await waitFor(
    `${count} notification(s)`,
    async () => {
      const posted = await standIns!.notifications();
      return posted.length >= count ? posted : null;
    },
    ms,
  );
  return posted!;
}

describe("the unread count and notifications in the desktop host", () => {
  test("the title, the rail, the row and the tray follow each new message, and clear when the chat is opened", { timeout: 150_000 }, async () => {
    const h = host!;
    await signInOnDesktop(h, DORA.email, DORA.password);
    shared.dora = await h.execute<string>('return JSON.parse(localStorage.getItem("tovel.me")).id');
    const walt = await signInPerson(service.url, WALT, browsers);
    shared.walt = walt.page;
    const direct = await pageApi<{ id: string }>(walt.page, "POST", "/api/chats", { kind: "direct", user_id: shared.dora });
    shared.direct = direct.id;
    await h.waitFor("the chat in the list", () => rowShown(h, direct.id), 30_000);
    await waitFor("the tray item", async () => (await standIns!.itemTitle()) === "Tovel");
    expect(await shownCount(h, direct.id)).toEqual(clear);
    // A reload would drop this mark, and a reconnect (with its catch-up) would show in the frame.
    await h.execute(
      `window.samePage = true; window.connections = [];
       const frame = document.querySelector(".frame");
       new MutationObserver(() => window.connections.push(frame.getAttribute("data-connection"))).observe(frame, { attributes: true, attributeFilter: ["data-connection"] });
       return true;`,
    );

    const delays: number[] = [];
    for (const [i, text] of ["one", "two", "three"].entries()) {
      await waltWrites(direct.id, text);
      const storedAt = Date.now();
      await expect.poll(() => shownCount(h, direct.id), { timeout: FOLLOWS_MS, interval: 50 }).toEqual(showing(i + 1));
      delays.push(Date.now() - storedAt);
    }
    console.log(`The desktop's count followed each stored message after ${delays.join(", ")} ms.`);
    expect(await h.execute("return { samePage: window.samePage === true, connections: window.connections };")).toEqual({ samePage: true, connections: [] });
    const picture = join(tmpdir(), "tovel-desktop-unread.png");
    writeFileSync(picture, await h.screenshot());
    console.log(`The window with three unread messages: ${picture}`);

    // Opening the chat reads it: the page and the tray clear at once.
    await h.execute("document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`).click(); return true;", direct.id);
    await h.waitFor("the messages", () => h.execute<boolean>('return [...document.querySelectorAll("article.bubble .body")].some((b) => b.textContent === "three")'), 20_000);
    await expect.poll(() => shownCount(h, direct.id), { timeout: FOLLOWS_MS, interval: 50 }).toEqual(clear);
    expect(await h.execute("return window.samePage === true")).toBe(true);
  });

  test("with the window hidden, a new message becomes a notification with the chat's title; a muted chat stays quiet", { timeout: 150_000 }, async () => {
    const h = host!;
    const quiet = await pageApi<{ id: string }>(shared.walt!, "POST", "/api/chats", { kind: "group", title: "Quiet corner", member_ids: [shared.dora] });
    await toChatList(h);
    await h.waitFor("the group in the list", () => rowShown(h, quiet.id), 30_000);
    // Dora mutes the group from its row's menu.
    await clickButton(h, "Actions for Quiet corner");
    await clickButton(h, "Notifications");
    await clickButton(h, "Until I turn it back on");
    await h.waitFor("the group to show as muted", () =>
      h.execute<boolean>('return !!document.querySelector(`a[data-chat-id="${arguments[0]}"] [aria-label="Muted"]`)', quiet.id),
    );

    await h.closeWindow();
    await h.waitFor("the window to hide", async () => (await h.windowState()) === "hidden");
    await h.waitFor("the page to know it is hidden", () => h.execute<boolean>('return document.visibilityState === "hidden"'));
    await standIns!.forgetNotifications();

    // The muted group's message counts on its row but raises nothing and stays out of the tray.
    await waltWrites(quiet.id, "psst");
    await h.waitFor("the muted message on its row", () =>
      h.execute<boolean>('return document.querySelector(`a[data-chat-id="${arguments[0]}"] .badge`)?.textContent === "1"', quiet.id),
    );
    // The direct chat's message raises one, which says who wrote but not what (the switch is off by default).
    await waltWrites(shared.direct!, "ping");
    expect(await notificationsWhenThere(1)).toEqual([{ summary: "Walt Web", body: FROM_WALT }]);
    await expect.poll(() => standIns!.itemTitle(), { timeout: FOLLOWS_MS }).toBe("Tovel: 1 unread message");
    // Notices are collected for a moment before they go out; a second message in the muted
    // group, followed by one in the direct chat, shows the muted one was passed over, not late.
    await waltWrites(quiet.id, "psst again");
    await waltWrites(shared.direct!, "pong");
    expect(await notificationsWhenThere(2)).toEqual([
      { summary: "Walt Web", body: FROM_WALT },
      { summary: "Walt Web", body: FROM_WALT },
    ]);
    expect(await connection(h)).toBe("online");
  });

  test("with \"Show message text\" turned on in Settings, the notification carries the message", { timeout: 120_000 }, async () => {
    const h = host!;
    await toSettings(h);
    await checkLabel(h, "Show message text in notifications", true);
    expect(await h.execute<string | null>('return localStorage.getItem("tovel.notifications.text")')).toBe("on");
    await toChatList(h);
    await standIns!.forgetNotifications();
    await waltWrites(shared.direct!, "see you at noon");
    expect(await notificationsWhenThere(1)).toEqual([{ summary: "Walt Web", body: "see you at noon" }]);
  });

  test("quiet hours that include now hold the notice; a mention breaks through while mentions may", { timeout: 150_000 }, async () => {
    const h = host!;
    // Quiet hours from an hour ago to an hour from now on the page's own clock, every day.
    await toSettings(h);
    await checkLabel(h, "Quiet hours", true);
    await h.waitFor("the quiet-hours form", () => h.execute<boolean>('return !!document.querySelector("section[aria-label=\'Quiet hours\'] input[type=time]")'));
    const [from, to] = await h.execute<[string, string]>(
      `const at = (m) => { const d = new Date(Date.now() + m * 60000); return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0"); };
       return [at(-60), at(60)];`,
    );
    const times = 'section[aria-label="Quiet hours"] input[type=time]';
    await h.execute(
      `const [a, b] = document.querySelectorAll(arguments[0]);
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
       set.call(a, arguments[1]); a.dispatchEvent(new Event("input", { bubbles: true }));
       set.call(b, arguments[2]); b.dispatchEvent(new Event("input", { bubbles: true }));
       return true;`,
      times,
      from,
      to,
    );
    await checkLabel(h, "Mentions still notify", true);
    await clickButton(h, "Save quiet hours");
    await h.waitFor("the saved hours", async () => (await pageText(h)).includes(`No message notifications from ${from} to ${to}. Calls still ring.`), 20_000);
    await toChatList(h);
    await standIns!.forgetNotifications();

    await waltWrites(shared.direct!, "are you asleep?");
    await h.waitFor("the held message on its row", () =>
      h.execute<boolean>('return !!document.querySelector(`a[data-chat-id="${arguments[0]}"] .badge`)', shared.direct!),
    );
    // A mention from Walt's second device, which Dora's device cannot read yet: the notice says only who.
    const walt = await restSession(WALT);
    const device = await registerFakeDevice(walt);
    await walt.post(`/api/chats/${shared.direct}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: device.envelope(), mentions: [shared.dora] });
    const posted = await notificationsWhenThere(1);
    expect(posted).toEqual([{ summary: "Walt Web", body: FROM_WALT }]);
    expect(await standIns!.notifications()).toHaveLength(1);

    await toSettings(h);
    await checkLabel(h, "Quiet hours", false);
    await h.waitFor("quiet hours off", async () => (await pageText(h)).includes("Hold message notifications at night or at weekends. Calls still ring."));
    await toChatList(h);
  });

  test("an archived chat that stays archived raises no notification", { timeout: 120_000 }, async () => {
    const h = host!;
    const dora = await restSession(DORA);
    await dora.patch("/api/me/chat-settings", { keep_archived: true });
    await dora.patch(`/api/chats/${shared.direct}/me`, { archived: true });
    await h.waitFor("the chat to leave the list", async () => !(await rowShown(h, shared.direct!)), 20_000);
    await standIns!.forgetNotifications();
    await waltWrites(shared.direct!, "still archived?");
    // A message in another chat shows notices still go out, and that the archived one was passed over.
    const other = await pageApi<{ id: string }>(shared.walt!, "POST", "/api/chats", { kind: "group", title: "Open door", member_ids: [shared.dora] });
    shared.door = other.id;
    await h.waitFor("the new group in the list", () => rowShown(h, other.id), 30_000);
    await waltWrites(other.id, "knock knock");
    expect(await notificationsWhenThere(1)).toEqual([{ summary: "Open door", body: "Walt: knock knock" }]);
    await h.execute("return new Promise((r) => setTimeout(() => r(true), 1000))");
    expect(await standIns!.notifications()).toHaveLength(1);
  });

  test("a reminder set with \"Remind me\" becomes a notification at its time, with the message's words", { timeout: 240_000 }, async () => {
    const h = host!;
    // The window is still hidden and "Show message text" still on from the scenarios before.
    await toChatList(h);
    await h.execute("document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`).click(); return true;", shared.door!);
    const knock = '[...document.querySelectorAll("article.bubble")].find((b) => b.querySelector(".body")?.textContent === "knock knock")';
    await h.waitFor("Walt's message", () => h.execute<boolean>(`return !!${knock}`), 20_000);
    await standIns!.forgetNotifications();

    // Dora picks a time of her own: the first whole minute at least a minute ahead, as the sheet requires.
    await h.execute(`[...${knock}.querySelectorAll(".message-actions button")].find((b) => b.textContent === "Remind me").click(); return true;`);
    await h.waitFor("the Remind me sheet", () => h.execute<boolean>('return !!document.querySelector(\'[role=dialog][aria-label="Remind me"]\')'));
    await clickButton(h, "Pick a time…");
    const field = '[aria-label="Remind me"] input[type=datetime-local]';
    await h.waitFor("the date and time field", () => h.execute<boolean>("return !!document.querySelector(arguments[0])", field));
    const picked = await h.execute<{ at: number; value: string }>(
      `const at = Math.ceil((Date.now() + 65000) / 60000) * 60000;
       const d = new Date(at);
       const two = (n) => String(n).padStart(2, "0");
       const value = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + "T" + two(d.getHours()) + ":" + two(d.getMinutes());
       const field = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, value);
       field.dispatchEvent(new Event("input", { bubbles: true }));
       return { at, value };`,
      field,
    );
    await clickButton(h, "Set time");
    const toast = await h.waitFor(
      "the confirmation",
      // The toast's own words, without its buttons.
      () => h.execute<string | null>('return [...document.querySelectorAll(".toast")].map((t) => t.firstChild?.textContent ?? "").find((t) => t.startsWith("Reminder set for ")) ?? null'),
      20_000,
    );
    expect(toast).toMatch(new RegExp(`^Reminder set for (today|tomorrow) at ${picked.value.slice(11)}\\.$`));
    expect(await standIns!.notifications()).toEqual([]);

    const posted = await notificationsWhenThere(1, picked.at - Date.now() + 30_000);
    const late = Date.now() - picked.at;
    console.log(`The reminder's notification came ${late} ms after its time.`);
    // Not before its time: a notice raised at once when the reminder was set would be a fault.
    expect(late).toBeGreaterThanOrEqual(0);
    expect(posted).toEqual([{ summary: "Reminder", body: "Open door: knock knock" }]);
  });
});

async function toSettings(h: DesktopHost): Promise<void> {
  await h.execute('document.querySelector(\'nav.rail a[href="/you"]\').click(); return true;');
  await h.waitFor("the settings", async () => (await pageText(h)).includes("Show message text in notifications"), 20_000);
}

/** Sets the checkbox inside the label with this text, as a click would. */
async function checkLabel(h: DesktopHost, text: string, on: boolean): Promise<void> {
  await h.execute(
    `const label = [...document.querySelectorAll("label")].find((l) => l.textContent.trim() === arguments[0]);
     if (!label) throw new Error("no " + arguments[0]);
     const box = label.querySelector("input[type=checkbox]");
     if (box.checked !== arguments[1]) box.click();
     return true;`,
    text,
    on,
  );
  await h.waitFor(`"${text}" ${on ? "on" : "off"}`, () =>
    h.execute<boolean>('return [...document.querySelectorAll("label")].find((l) => l.textContent.trim() === arguments[0])?.querySelector("input").checked === arguments[1]', text, on),
  );
}

interface Rest {
  token: string;
  post(path: string, body: unknown): Promise<unknown>;
  patch(path: string, body: unknown): Promise<unknown>;
}

/** A session of its own for a person, over REST, as a second device would have. */
async function restSession(person: { email: string; password: string }): Promise<Rest> {
  const login = await fetch(service.url + "/auth/password/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: person.email, password: person.password, client: "native" }),
  });
  const { token } = (await login.json()) as { token: string };
  const send = async (method: string, path: string, body: unknown) => {
    const r = await fetch(service.url + path, { method, headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`);
    return r.status === 204 ? null : r.json();
  };
  return { token, post: (p, b) => send("POST", p, b), patch: (p, b) => send("PATCH", p, b) };
}

/** Registers a device with real signed keys (the service checks them) and makes envelopes for it. */
async function registerFakeDevice(rest: Rest): Promise<{ envelope(): Record<string, string> }> {
  const { generateKeyPairSync, randomBytes, sign } = await import("node:crypto");
  const unpad = (b: string) => b.replace(/=+$/, "");
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const ed25519 = unpad(Buffer.from(publicKey.export({ format: "jwk" }).x!, "base64url").toString("base64"));
  const curve25519 = unpad(randomBytes(32).toString("base64"));
  const signed = () => {
    const key = unpad(randomBytes(32).toString("base64"));
    return JSON.stringify({ key, signature: unpad(sign(null, Buffer.from(key), privateKey).toString("base64")) });
  };
  const device = (await rest.post("/api/devices", {
    name: "Tovel for Windows",
    platform: "desktop",
    curve25519,
    ed25519,
    one_time_keys: { AAAAA1: signed() },
    fallback_key: signed(),
  })) as { id: string };
  return { envelope: () => ({ alg: "m.megolm.v1.aes-sha2", session_id: "s1", sender_key: curve25519, device_id: device.id, ciphertext: "c2VjcmV0" }) };
}
