// The host's native services inside the real host, driven from its own page: the fetch proxy
// against a loopback server, the secret store against a real Secret Service (and without one),
// a streamed save, the upload spool and the media stream server.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { createCipheriv, randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, FETCH_IN_PAGE as FETCH, freshFolders } from "../lib/desktop";

const run = promisify(execFile);

interface Seen {
  method: string;
  url: string;
  headers: IncomingHttpHeaders;
  body: Buffer;
}

// A loopback server for the page's requests, and the object storage of the media stream.
let server: Server;
let origin = "";
const seen: Seen[] = [];
let media: Buffer = Buffer.alloc(0);

function sealMedia(key: Buffer, iv: Buffer, chunk: number, plain: Buffer): Buffer {
  const n = Math.max(1, Math.ceil(plain.length / chunk));
  const parts: Buffer[] = [];
  for (let i = 0; i < n; i++) {
    const nonce = Buffer.from(iv);
    nonce.writeUInt32BE((nonce.readUInt32BE(8) ^ i) >>> 0, 8);
    const ad = Buffer.concat([Buffer.from("tovel.media.v2"), Buffer.alloc(5)]);
    ad.writeUInt32BE(i, 14);
    ad[18] = i === n - 1 ? 1 : 0;
    const cipher = createCipheriv("aes-256-gcm", key, nonce);
    cipher.setAAD(ad);
    parts.push(cipher.update(plain.subarray(i * chunk, (i + 1) * chunk)), cipher.final(), cipher.getAuthTag());
  }
  return Buffer.concat(parts);
}

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      seen.push({ method: req.method!, url: req.url!, headers: req.headers, body: Buffer.concat(chunks) });
      if (req.url === "/redirect") return res.writeHead(302, { location: "/hello" }).end();
      if (req.url === "/media") {
        const m = /bytes=(\d+)-(\d+)/.exec(req.headers.range ?? "");
        if (!m) return res.writeHead(200, { "content-length": media.length }).end(media);
        const from = Number(m[1]);
        const to = Math.min(Number(m[2]), media.length - 1);
        return res
          .writeHead(206, { "content-range": `bytes ${from}-${to}/${media.length}`, "content-length": to - from + 1 })
          .end(media.subarray(from, to + 1));
      }
      const body = Buffer.from(`hello from ${req.method}`);
      res.writeHead(200, { "content-type": "text/plain", "x-answer": "42", "content-length": body.length }).end(body);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  origin = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
});

afterAll(() => {
  server.close();
});

describe("the native services in the real host", () => {
  let host: DesktopHost;
  beforeAll(async () => {
    host = await DesktopHost.launch();
  }, 60_000);
  afterAll(async () => {
    await host?.quit();
  });

  test("api_fetch streams the answer into the page and keeps to its rules", async () => {
    seen.length = 0;
    const ok = await host.run<{ head: { status: number; headers: string[][]; url: string }; body: string; closing: unknown[] }>(
      FETCH,
      { method: "POST", url: `${origin}/redirect`, headers: [["Cookie", "a=1"], ["x-page", "1"]] },
      "ignored after the 302",
    );
    expect(ok.head.status).toBe(200);
    expect(ok.head.url).toBe(`${origin}/hello`);
    expect(ok.head.headers).toContainEqual(["x-answer", "42"]);
    expect(ok.body).toBe("hello from GET");
    expect(ok.closing).toEqual([{ end: true }]);
    expect(seen.map((s) => s.method)).toEqual(["POST", "GET"]);
    expect(seen[0]!.headers.cookie).toBeUndefined();
    expect(seen[0]!.headers["x-page"]).toBe("1");
    expect(seen[0]!.headers["user-agent"]).toMatch(/^Tovel\/\S+ \(Linux\)$/);

    const refused = await host.run<{ failure: string }>(FETCH, { method: "GET", url: "http://192.168.1.10/", headers: [] });
    expect(refused.failure).toBe("Tovel does not call that address.");
  });

  test("a refused keychain name never reaches the store", async () => {
    const refused = await host.run<string>(`
      try { await tovelHost.invoke("secret_set", { key: "a b", value: "v" }); return "no failure"; }
      catch (error) { return error.message; }
    `);
    expect(refused).toBe("That keychain name is not allowed.");
  });

  test("a save streams into a hidden file that takes its name only when complete", async () => {
    const dest = join(host.folders.root, "saved.bin");
    const result = await host.run<{ id: string; cancelled: unknown }>(
      `
      const [dest] = args;
      await tovelHost.invoke("test_save_answer", { path: null });
      const cancelled = await tovelHost.invoke("save_begin", { name: "x.bin" });
      await tovelHost.invoke("test_save_answer", { path: dest });
      const id = await tovelHost.invoke("save_begin", { name: "../movie.bin" });
      const block = new Uint8Array(4 << 20);
      for (let i = 0; i < block.length; i++) block[i] = i % 251;
      for (let n = 0; n < 3; n++) {
        await tovelHost.invokeRaw("save_write", block, { "x-tovel-save": id, "x-tovel-offset": String(n * block.length) });
      }
      await tovelHost.invoke("save_finish", { id, size: 3 * block.length });
      return { id, cancelled };
    `,
      dest,
    );
    expect(result.cancelled).toBeNull();
    expect(result.id).toMatch(/^[0-9a-f]{32}$/);
    const saved = readFileSync(dest);
    expect(saved.length).toBe(12 << 20);
    expect(saved[(4 << 20) + 300]).toBe(((4 << 20) + 300) % (4 << 20) % 251);
    expect(readdirSync(host.folders.root).filter((n) => n.endsWith(".tovel-part"))).toEqual([]);
  });

  test("the upload spool keeps pieces in the data folder", async () => {
    const out = await host.run<{ size: number; ids: string[]; bytes: number[] }>(`
      await tovelHost.invokeRaw("spool_write", new Uint8Array([1, 2, 3, 4]), { "x-tovel-id": "up-1", "x-tovel-offset": "0" });
      await tovelHost.invokeRaw("spool_write", new Uint8Array([5, 6]), { "x-tovel-id": "up-1", "x-tovel-offset": "4" });
      const size = await tovelHost.invoke("spool_size", { id: "up-1" });
      const ids = await tovelHost.invoke("spool_ids");
      const bytes = Array.from(await tovelHost.invoke("spool_read", { id: "up-1", start: 2, end: 6 }));
      return { size, ids, bytes };
    `);
    expect(out).toEqual({ size: 6, ids: ["up-1"], bytes: [3, 4, 5, 6] });
    expect([...readFileSync(join(host.folders.tovel, "upload-spool", "up-1"))]).toEqual([1, 2, 3, 4, 5, 6]);
  });

  test("the media stream server decrypts ranges for the page", async () => {
    const key = randomBytes(32);
    const iv = randomBytes(12);
    const plain = randomBytes(3 * 1024 * 1024 + 123);
    media = sealMedia(key, iv, 1 << 20, plain);
    const opened = await host.run<{ base: string; id: string }>(
      `
      const [url, fileKey, iv, size] = args;
      const base = await tovelHost.invoke("shell_media_stream_base");
      const id = await tovelHost.invoke("media_stream_open", { args: { url, fileKey, iv, size, chunkSize: 1048576, mime: "video/mp4" } });
      return { base, id };
    `,
      `${origin}/media`,
      key.toString("base64"),
      iv.toString("base64"),
      plain.length,
    );
    expect(opened.base).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/$/);
    // The web view's media player reads the stream the way this request does.
    const r = await fetch(opened.base + opened.id, { headers: { range: "bytes=1048570-1048585" } });
    expect(r.status).toBe(206);
    expect(r.headers.get("content-range")).toBe(`bytes 1048570-1048585/${plain.length}`);
    expect(r.headers.get("content-type")).toBe("video/mp4");
    expect([...new Uint8Array(await r.arrayBuffer())]).toEqual([...plain.subarray(1048570, 1048586)]);
    await host.run(`await tovelHost.invoke("media_stream_close", { id: args[0] });`, opened.id);
    expect((await fetch(opened.base + opened.id)).status).toBe(404);
  });
});

/** A session bus of its own; with serviceDirs false it can start no service on demand. */
async function startBus(folders: { root: string }, serviceDirs: boolean): Promise<{ bus: ChildProcess; address: string }> {
  const args = ["--nofork", "--print-address=1", "--nopidfile"];
  if (serviceDirs) {
    args.push("--session");
  } else {
    const config = join(folders.root, "bus.conf");
    writeFileSync(
      config,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`,
    );
    args.push(`--config-file=${config}`);
  }
  const bus = spawn("dbus-daemon", args, { stdio: ["ignore", "pipe", "ignore"] });
  const address = await new Promise<string>((resolve) => {
    let text = "";
    bus.stdout!.on("data", (c: Buffer) => {
      text += c.toString();
      if (text.includes("\n")) resolve(text.trim());
    });
  });
  return { bus, address };
}

describe("the secret store without a Secret Service", () => {
  let bus: ChildProcess | undefined;
  let host: DesktopHost | undefined;
  afterAll(async () => {
    await host?.quit();
    bus?.kill("SIGTERM");
  });

  test("the store's own failure reaches the page as a sentence", { timeout: 60_000 }, async () => {
    const folders = freshFolders();
    const started = await startBus(folders, false);
    bus = started.bus;
    host = await DesktopHost.launch({ folders, env: { DBUS_SESSION_BUS_ADDRESS: started.address } });
    const failure = await host.run<string>(`
      try { await tovelHost.invoke("secret_get", { key: "session-token" }); return "no failure"; }
      catch (error) { return error.message; }
    `);
    expect(failure).toMatch(/^The system keyring failed: .*org\.freedesktop\.secrets.*\.$/);
  });
});

describe("the secret store against a real Secret Service", () => {
  let bus: ChildProcess | undefined;
  let keyring: ChildProcess | undefined;
  let host: DesktopHost | undefined;

  afterAll(async () => {
    await host?.quit();
    keyring?.kill("SIGTERM");
    bus?.kill("SIGTERM");
  });

  test("set, replace, read and delete entries in the keyring", { timeout: 90_000 }, async () => {
    const folders = freshFolders();
    const started = await startBus(folders, true);
    bus = started.bus;
    const address = started.address;
    const runtime = join(folders.root, "runtime");
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_DATA_HOME: folders.data, XDG_RUNTIME_DIR: runtime },
      stdio: ["pipe", "ignore", "ignore"],
    });
    keyring.stdin!.end("tovel-test-keyring");
    const since = Date.now();
    for (;;) {
      const { stdout } = await run(
        "dbus-send",
        ["--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } },
      );
      if (stdout.includes("boolean true")) break;
      if (Date.now() - since > 10_000) throw new Error("The keyring did not start.");
      await new Promise((r) => setTimeout(r, 50));
    }
    host = await DesktopHost.launch({ folders, env: { DBUS_SESSION_BUS_ADDRESS: address } });
    const out = await host.run<unknown[]>(`
      const get = () => tovelHost.invoke("secret_get", { key: "pickle-key:u1" });
      const before = await get();
      await tovelHost.invoke("secret_set", { key: "pickle-key:u1", value: "first" });
      await tovelHost.invoke("secret_set", { key: "pickle-key:u1", value: "second ✓" });
      const replaced = await get();
      await tovelHost.invoke("secret_delete", { key: "pickle-key:u1" });
      await tovelHost.invoke("secret_delete", { key: "pickle-key:u1" });
      return [before, replaced, await get()];
    `);
    expect(out).toEqual([null, "second ✓", null]);
  });
});
