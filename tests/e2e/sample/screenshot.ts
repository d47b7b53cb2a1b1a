// ./tovel screenshots (scripts/screenshots.sh runs this under Xvfb): a fresh development service
// with the sample people and their conversation, the real desktop host signed in as the first
// person with that conversation open, and a picture of its window for the README.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { DesktopHost, freshFolders, startLoginSession, type LoginSession } from "../lib/desktop";
import { signInOnDesktop } from "../lib/desktopPage";
import { TestService } from "../web/service";
import { accountsFile, readRecord, writeConversation } from "./people";

const out = resolve(process.argv[2] ?? "docs/conversation.png");
const dir = mkdtempSync(join(tmpdir(), "tovel-screenshot-"));
let service: TestService | null = null;
let login: LoginSession | null = null;
let host: DesktopHost | null = null;
try {
  // A busy machine (this runs after a build) can take a while to start the service.
  service = await TestService.start(["--seed", accountsFile(dir)!], { folder: dir, startMs: 180_000 });
  const accounts = await writeConversation(dir, service.url, (line) => console.log(line));
  const record = readRecord(dir)!;
  const folders = freshFolders();
  login = await startLoginSession(folders);
  host = await DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: service.url, DBUS_SESSION_BUS_ADDRESS: login.address } });
  const h = host;
  await h.setWindowRect({ width: 1060, height: 800 });
  await signInOnDesktop(h, accounts[0]!.email, accounts[0]!.password);
  const row = `a[data-chat-id="${record.chat_id}"]`;
  await h.waitFor("the conversation in the list", () => h.execute<boolean>("return !!document.querySelector(arguments[0])", row), 60_000);
  await h.execute("document.querySelector(arguments[0]).click(); return true;", row);
  const last = "Then write me something from the other window and watch it arrive.";
  try {
    await h.waitFor(
      "the conversation, read through the key backup",
      () => h.execute<boolean>('const want = arguments[0]; return [...document.querySelectorAll("article.bubble .body")].some((e) => e.textContent.includes(want))', last),
      180_000,
    );
  } catch (error) {
    // What the window showed instead tells why.
    writeFileSync(join(tmpdir(), "tovel-screenshot-failed.png"), await h.screenshot());
    throw error;
  }
  // The list's last-message line and the pictures settle after the bubbles.
  await new Promise((r) => setTimeout(r, 1500));
  writeFileSync(out, await h.screenshot());
  console.log(`Saved ${out}`);
} finally {
  await host?.quit();
  login?.stop();
  await service?.stop();
  rmSync(dir, { recursive: true, force: true });
}
