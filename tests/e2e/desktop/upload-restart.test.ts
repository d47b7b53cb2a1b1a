// An upload from the desktop host survives the host being killed: the file waits sealed in the
// host's upload spool, the relaunched host resumes from the parts the service already holds, so
// fewer bytes go to storage the second time than the whole file, and the message arrives once,
// byte for byte. Storage is reached through a slow relay so the kill lands mid-upload.
import { readdirSync, readFileSync, readlinkSync, statSync } from "node:fs";
import { createServer, request, type Server } from "node:http";
import { connect } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { DesktopHost, freshFolders, HOST_BINARY, startLoginSession, waitFor, type Folders, type LoginSession } from "../lib/desktop";
import { signInOnDesktop } from "../lib/desktopPage";
import type { TestBrowser } from "../web/browser";
import { pageApi, seedFile, signInPerson } from "../web/people";
import { TestService } from "../web/service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "dora.resume@example.test", password: PASSWORD, display_name: "Dora Resume" },
  { email: "walt.resume@example.test", password: PASSWORD, display_name: "Walt Resume" },
];
const SIZE = 64 * 1048576;
const PUT_DELAY_MS = 1500;

let service: TestService;
let relay: Server;
let relayUrl: string;
const sent = { bytes: 0, parts: 0 };
let folders: Folders;
let login: LoginSession | null = null;
let host: DesktopHost | null = null;
const browsers: TestBrowser[] = [];
let walt: TestBrowser;
let chatId: string;

/** The file's byte at offset i, the same in the host's page and here. */
const byteAt = (i: number) => (Math.imul(i, 2654435761) >>> 24) & 0xff;

/** A relay to the service that holds each storage PUT back before passing it on, and counts what arrived. */
function startRelay(target: () => URL): Promise<Server> {
  const server = createServer((req, res) => {
    const isPut = req.method === "PUT" && (req.url ?? "").startsWith("/storage/");
    const forward = () => {
      const t = target();
      const out = request({ host: t.hostname, port: t.port, method: req.method, path: req.url, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
        if (isPut && (answer.statusCode ?? 0) < 300) answer.on("end", () => (sent.parts += 1));
      });
      out.on("error", () => res.destroy());
      req.on("data", (b: Buffer) => {
        if (isPut) sent.bytes += b.length;
      });
      req.pipe(out);
    };
    if (isPut) {
      req.pause();
      setTimeout(() => {
        req.resume();
        forward();
      }, PUT_DELAY_MS);
    } else forward();
  });
  // The realtime socket's upgrade passes through as it is.
  server.on("upgrade", (req, socket, head) => {
    const t = target();
    const upstream = connect(Number(t.port), t.hostname, () => {
      upstream.write(`${req.method} ${req.url} HTTP/1.1\r\n` + Object.entries(req.headers).map(([k, v]) => `${k}: ${String(v)}`).join("\r\n") + "\r\n\r\n");
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function launchHost(): Promise<DesktopHost> {
  return DesktopHost.launch({ folders, env: { TOVEL_SERVER_ORIGIN: relayUrl, DBUS_SESSION_BUS_ADDRESS: login!.address } });
}

/** Files anywhere under a folder. */
function filesUnder(dir: string): string[] {
  return readdirSync(dir, { recursive: true, encoding: "utf8" }).filter((f) => statSync(join(dir, f)).isFile());
}

/** Kills the host process of this test's folders outright, as a crash or a power cut would. */
function killHost(): void {
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== HOST_BINARY) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(`TOVEL_DATA_DIR=${folders.tovel}`)) continue;
      process.kill(Number(pid), "SIGKILL");
    } catch {
      // Not ours, or gone meanwhile.
    }
  }
}

async function openChat(h: DesktopHost): Promise<void> {
  await h.waitFor("the chat in the list", () => h.execute<boolean>(`return !!document.querySelector('a[data-chat-id="${chatId}"]')`), 30_000);
  await h.execute(`document.querySelector('a[data-chat-id="${chatId}"]').click(); return true;`);
  await h.waitFor("the composer", () => h.execute<boolean>('return !!document.querySelector("[role=textbox][aria-label=Message]")'), 20_000);
}

beforeAll(async () => {
  let serviceUrl = "";
  relay = await startRelay(() => new URL(serviceUrl));
  const address = relay.address();
  relayUrl = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  service = await TestService.start(["--seed", seedFile(PEOPLE), "--public-origin", relayUrl]);
  serviceUrl = service.url;
  folders = freshFolders();
  login = await startLoginSession(folders);
  host = await launchHost();
  await signInOnDesktop(host, PEOPLE[0]!.email, PASSWORD);
  walt = await signInPerson(service.url, PEOPLE[1]!, browsers);
  const dora = await host.execute<string>('return JSON.parse(localStorage.getItem("tovel.me")).id');
  chatId = (await pageApi<{ id: string }>(walt.page, "POST", "/api/chats", { kind: "direct", user_id: dora })).id;
  await walt.page.goto(`${service.url}/chats/${chatId}`);
  await walt.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
  await openChat(host);
}, 180_000);

afterAll(async () => {
  await host?.quit();
  login?.stop();
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
  relay?.close();
});

test("an upload interrupted by killing the host resumes after relaunch and the message arrives once", async () => {
  const h = host!;
  await h.execute(
    `const size = arguments[0];
     const bytes = new Uint8Array(size);
     for (let i = 0; i < size; i++) bytes[i] = (Math.imul(i, 2654435761) >>> 24) & 0xff;
     const input = document.querySelector('input[aria-label="Files to send"]');
     const data = new DataTransfer();
     data.items.add(new File([bytes], "backup.bin", { type: "application/octet-stream" }));
     input.files = data.files;
     input.dispatchEvent(new Event("change", { bubbles: true }));
     return true;`,
    SIZE,
  );
  await h.waitFor("Send to be ready", () => h.execute<boolean>(`const b = [...document.querySelectorAll("[role=dialog] button")].find((e) => e.textContent.trim() === "Send"); return !!b && !b.disabled;`), 30_000);
  await h.execute(`[...document.querySelectorAll("[role=dialog] button")].find((e) => e.textContent.trim() === "Send").click(); return true;`);

  // The sealed copy is complete once its manifest ("…-s") is written; then a part is stored.
  await waitFor("the sealed copy in the host's spool", async () => filesUnder(folders.tovel).some((f) => f.includes("upload-spool") && f.endsWith("-s")), 60_000);
  await waitFor("a stored part", async () => sent.parts > 0, 60_000);
  killHost();
  await host!.quit();
  host = null;
  const before = sent.bytes;
  expect(before).toBeLessThan(SIZE);

  sent.bytes = 0;
  host = await launchHost();
  const bubble = walt.page.locator("article.bubble", { hasText: "backup.bin" });
  await bubble.locator(".file-row").waitFor({ timeout: 120_000 });
  expect(sent.bytes).toBeGreaterThan(0);
  expect(sent.bytes).toBeLessThan(SIZE);
  await walt.page.waitForTimeout(2000);
  expect(await bubble.count()).toBe(1);

  const [download] = await Promise.all([walt.page.waitForEvent("download", { timeout: 60_000 }), bubble.getByRole("button", { name: "Save file" }).click()]);
  const saved = readFileSync((await download.path())!);
  expect(saved.length).toBe(SIZE);
  let firstWrong = -1;
  for (let i = 0; i < SIZE; i++) {
    if (saved[i] !== byteAt(i)) {
      firstWrong = i;
      break;
    }
  }
  expect(firstWrong).toBe(-1);
}, 300_000);
