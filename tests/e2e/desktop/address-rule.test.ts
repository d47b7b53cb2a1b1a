// The host's address rule in the real host: a server reached over https cannot steer the fetch
// proxy or the media stream server to a plain-http port on the user's machine. The https server
// has its own certificate, which the host (a build with test hooks, driven by the test) trusts
// through TOVEL_TEST_CA_FILE.
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer as createHttpServer, type Server } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DesktopHost, FETCH_IN_PAGE, freshFolders } from "../lib/desktop";

const run = promisify(execFile);

interface Head {
  status: number;
  headers: string[][];
  url: string;
}
interface Fetched {
  head?: Head;
  body?: string;
  closing?: unknown[];
  failure?: string;
}

// A plain-http service on loopback, such as a database's or a printer's web page: what a
// redirect must never reach.
let local: Server;
let localOrigin = "";
const localSeen: string[] = [];

// A server on the internet, reached over https.
let remote: Server;
let remoteOrigin = "";

let host: DesktopHost;

beforeAll(async () => {
  const folders = freshFolders();
  const key = join(folders.root, "server.key");
  const cert = join(folders.root, "server.crt");
  await run("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert,
  ]);

  local = createHttpServer((req, res) => {
    localSeen.push(`${req.method} ${req.url}`);
    res.writeHead(200, { "content-type": "text/plain" }).end("the local service's secrets");
  });
  await new Promise<void>((r) => local.listen(0, "127.0.0.1", r));
  localOrigin = `http://127.0.0.1:${(local.address() as { port: number }).port}`;

  remote = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    req.resume();
    const to = /^\/(307|308)$/.exec(req.url ?? "");
    if (to) return res.writeHead(Number(to[1]), { location: `${localOrigin}/admin` }).end("moved");
    res.writeHead(200, { "content-type": "text/plain" }).end("hello over tls");
  });
  await new Promise<void>((r) => remote.listen(0, "127.0.0.1", r));
  remoteOrigin = `https://127.0.0.1:${(remote.address() as { port: number }).port}`;

  host = await DesktopHost.launch({ folders, env: { TOVEL_TEST_CA_FILE: cert } });
}, 60_000);

afterAll(async () => {
  await host?.quit();
  remote?.close();
  local?.close();
});

describe("redirects from https to a loopback port", () => {
  test("the host reaches the https server itself", async () => {
    // Without this the refusals below could be a failed handshake rather than the rule.
    const ok = await host.run<Fetched>(FETCH_IN_PAGE, { method: "GET", url: `${remoteOrigin}/hello`, headers: [] });
    expect(ok.head?.status).toBe(200);
    expect(ok.body).toBe("hello over tls");
  });

  test.each(["307", "308"])("api_fetch hands the page the %s instead of following it", async (code) => {
    localSeen.length = 0;
    const out = await host.run<Fetched>(
      FETCH_IN_PAGE,
      { method: "POST", url: `${remoteOrigin}/${code}`, headers: [["x-admin", "1"]] },
      "a body for the local service",
    );
    expect(out.failure).toBeUndefined();
    expect(out.head?.status).toBe(Number(code));
    expect(out.head?.url).toBe(`${remoteOrigin}/${code}`);
    expect(out.head?.headers).toContainEqual(["location", `${localOrigin}/admin`]);
    expect(out.body).toBe("moved");
    expect(localSeen).toEqual([]);
  });

  test("the media stream server does not follow storage there either", async () => {
    localSeen.length = 0;
    const opened = await host.run<{ base: string; id: string }>(
      `
      const [url] = args;
      const base = await tovelHost.invoke("shell_media_stream_base");
      const id = await tovelHost.invoke("media_stream_open", {
        args: { url, fileKey: btoa(String.fromCharCode(...new Uint8Array(32))), iv: btoa(String.fromCharCode(...new Uint8Array(12))),
                size: 4096, chunkSize: 1024, mime: "video/mp4" },
      });
      return { base, id };
    `,
      `${remoteOrigin}/307`,
    );
    const answer = await fetch(opened.base + opened.id, { headers: { range: "bytes=0-99" } });
    expect(answer.status).toBe(502);
    expect(localSeen).toEqual([]);
  });
});
