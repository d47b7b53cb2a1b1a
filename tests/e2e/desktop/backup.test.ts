// The key backup in the real desktop host: a person with a long history written in Chromium signs
// in on the desktop, with no other device of theirs left, and reads that history at once through
// the account copy of the backup key; the settings card says so, in the desktop's words.
import { writeFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, freshFolders, type Folders, startLoginSession, type LoginSession } from "../lib/desktop";
import { clickButton, pageText, signInOnDesktop } from "../lib/desktopPage";
import type { TestBrowser } from "../web/browser";
import { OPERATOR_ARGS } from "../web/backupPeople";
import { bubble, myId, pageApi, seedFile, send, signInPerson } from "../web/people";
import { TestService } from "../web/service";

const PASSWORD = "correct horse battery";
const DORA = { email: "dora.backup@example.test", password: PASSWORD, display_name: "Dora Desk" };
const WALT = { email: "walt.backup@example.test", password: PASSWORD, display_name: "Walt Web" };

let service: TestService;
let folders: Folders;
let login: LoginSession | null = null;
let host: DesktopHost | null = null;
const browsers: TestBrowser[] = [];

beforeAll(async () => {
  service = await TestService.start(["--seed", seedFile([DORA, WALT]), ...OPERATOR_ARGS]);
  folders = freshFolders();
  login = await startLoginSession(folders);
});

afterAll(async () => {
  await host?.quit();
  for (const b of browsers) await b.close().catch(() => undefined);
  login?.stop();
  await service?.stop();
});

describe("the key backup in the desktop host", () => {
  test("a history written elsewhere reads at once on the desktop through the account copy", { timeout: 300_000 }, async () => {
    const dora = await signInPerson(service.url, DORA, browsers);
    const walt = await signInPerson(service.url, WALT, browsers);
    const chat = await pageApi<{ id: string }>(dora.page, "POST", "/api/chats", { kind: "group", title: "Desk history", member_ids: [await myId(walt.page)] });
    const lines: string[] = [];
    for (const [i, who] of [dora, walt, dora, walt, dora, walt, dora, walt, dora, walt, dora, walt].entries()) {
      if (!who.page.url().endsWith(chat.id)) {
        await who.page.goto(`${service.url}/chats/${chat.id}`);
        await who.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
      }
      const line = `desk history ${i + 1}`;
      await send(who.page, line);
      await bubble(who.page, line).and(who.page.locator(':not([data-seq="0"])')).waitFor({ timeout: 30_000 });
      lines.push(line);
    }
    await dora.page.goto(service.url + "/you");
    await dora.page.getByText("Your messages are backed up. Every device you sign in on can read your history.").waitFor({ timeout: 60_000 });
    // Neither browser is left to hand the history over: only the backup can.
    await dora.close();
    await walt.close();

    host = await DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: login!.address } });
    const h = host;
    await signInOnDesktop(h, DORA.email, PASSWORD);
    await h.waitFor("the chat in the list", () => h.execute<boolean>("return !!document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`)", chat.id), 60_000);
    await h.execute("document.querySelector(`a[data-chat-id=\"${arguments[0]}\"]`).click(); return true;", chat.id);
    const bodies = () => h.execute<string[]>('return [...document.querySelectorAll("article.bubble .body")].map((e) => e.textContent)');
    await h.waitFor("the whole history", async () => (await bodies()).filter((b) => b.startsWith("desk history")).length === lines.length, 90_000);
    expect((await bodies()).filter((b) => b.startsWith("desk history"))).toEqual(lines);
    // The service holds the backup key under the account copy and could have written any of these
    // rows, so keys restored through it keep their "Not verified" mark until a sender's own device
    // vouches for them; only a backup whose key never left the user's devices restores them verified.
    expect(await h.execute<number>('return [...document.querySelectorAll("article.bubble")].filter((b) => b.textContent.includes("Not verified")).length')).toBe(lines.length);
    writeFileSync("/tmp/backup-desktop-history.png", await h.screenshot());

    await clickButton(h, "Settings");
    await h.waitFor("the backup card", async () => (await pageText(h)).includes("Message backup"), 30_000);
    await h.waitFor("the backup status", async () => (await pageText(h)).includes("Your messages are backed up. Every device you sign in on can read your history."), 60_000);
    writeFileSync("/tmp/backup-desktop-settings.png", await h.screenshot());
  });
});
