// The link preview endpoint against a local fixture site: cards from Open Graph and titles, and
// refusals of every address that is not a public web address, also behind redirects, with the
// time and size caps.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { isPublicAddress } from "../src/preview/addresses.ts";
import { PREVIEW_LIMITS } from "../src/preview/fetch.ts";
import { signUp, startTestService, type TestService, type TestUser } from "./helpers.ts";

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");

function listen(server: Server): Promise<number> {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve((server.address() as AddressInfo).port)));
}

describe("link previews", () => {
  let site: Server;
  let other: Server;
  let origin: string;
  let otherPort: number;
  let svc: TestService;
  let ann: TestUser;
  let hugeBytesSent = 0;
  const slowSockets = new Set<import("node:net").Socket>();

  beforeAll(async () => {
    other = createServer((_req, res) => res.end("<title>Internal</title>"));
    otherPort = await listen(other);
    site = createServer((req, res) => {
      const html = (head: string) => {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.end(`<!doctype html><html><head>${head}</head><body><meta property="og:title" content="Body is ignored"></body></html>`);
      };
      switch (req.url) {
        case "/page":
          return html(`<title>Fallback</title><meta property="og:title" content="  The   fixture page "><meta property="og:description" content="A page &amp; its card"><meta property="og:site_name" content="Fixture"><meta property="og:image" content="/img.png"><meta property="og:type" content="video.other">`);
        case "/title-only":
          return html("<title>Only a title</title>");
        case "/bare":
          return html("");
        case "/img.png":
          res.setHeader("Content-Type", "image/png");
          return res.end(PNG);
        case "/big-image":
          return html(`<title>Big picture</title><meta property="og:image" content="/big.png">`);
        case "/big.png":
          res.setHeader("Content-Type", "image/png");
          return res.end(Buffer.concat([PNG, Buffer.alloc(600_000)]));
        case "/not-html":
          res.setHeader("Content-Type", "application/json");
          return res.end(`{"title":"x"}`);
        case "/to-private":
          return res.writeHead(302, { Location: "http://10.20.30.40/secret" }).end();
        case "/to-loopback":
          return res.writeHead(302, { Location: `http://127.0.0.1:${otherPort}/` }).end();
        case "/to-localhost":
          return res.writeHead(302, { Location: `http://localhost:${(site.address() as AddressInfo).port}/page` }).end();
        case "/to-file":
          return res.writeHead(302, { Location: "file:///etc/passwd" }).end();
        case "/hop1":
          return res.writeHead(301, { Location: "/hop2" }).end();
        case "/hop2":
          return res.writeHead(302, { Location: "/hop3" }).end();
        case "/hop3":
          return res.writeHead(307, { Location: "/page" }).end();
        case "/hop0":
          return res.writeHead(302, { Location: "/hop1" }).end();
        case "/slow":
          slowSockets.add(req.socket);
          return; // never answers
        case "/huge": {
          res.setHeader("Content-Type", "text/html");
          res.write("<html><head><title>Huge page</title></head><body>");
          const chunk = "<p>" + "x".repeat(64 * 1024) + "</p>";
          const pump = () => {
            while (hugeBytesSent < 50 * 1024 * 1024) {
              hugeBytesSent += chunk.length;
              if (!res.write(chunk)) return void res.once("drain", pump);
            }
            res.end("</body></html>");
          };
          res.on("close", () => undefined);
          return pump();
        }
        default:
          res.statusCode = 404;
          return res.end();
      }
    });
    const port = await listen(site);
    origin = `http://127.0.0.1:${port}`;
    PREVIEW_LIMITS.timeoutMs = 1500;
    svc = await startTestService({ previewAllow: [`127.0.0.1:${port}`] });
    ann = await signUp(svc, "Ann");
  });

  afterAll(async () => {
    for (const s of slowSockets) s.destroy();
    site.closeAllConnections();
    await new Promise((r) => site.close(r));
    await new Promise((r) => other.close(r));
    await svc.close();
    PREVIEW_LIMITS.timeoutMs = 5000;
  });

  const preview = (url: unknown) => ann.api("POST", "/api/link-preview", { url });

  it("reads the card from Open Graph, with the picture as a data address", async () => {
    const answer = await preview(`${origin}/page`);
    expect(answer.status).toBe(200);
    expect(answer.body).toEqual({
      url: `${origin}/page`,
      title: "The fixture page",
      description: "A page & its card",
      site_name: "Fixture",
      kind: "video",
      image: "data:image/png;base64," + PNG.toString("base64"),
      image_width: 1,
      image_height: 1,
    });
  });

  it.each([
    ["a page with only a title", "/title-only", 200, { title: "Only a title" }],
    ["a page with nothing to show", "/bare", 404, null],
    ["an answer that is not a page", "/not-html", 404, null],
    ["a missing page", "/nothing-here", 404, null],
    ["a picture over the size limit is left out", "/big-image", 200, { title: "Big picture" }],
    ["three redirects are followed", "/hop1", 200, { title: "The fixture page" }],
  ])("%s", async (_name, path, status, fields) => {
    const answer = await preview(origin + path);
    expect(answer.status).toBe(status);
    if (fields) expect(answer.body).toMatchObject(fields);
    if (path === "/big-image") expect(answer.body.image).toBeUndefined();
  });

  it.each([
    ["a fourth redirect", () => `${origin}/hop0`],
    ["a redirect to a private address", () => `${origin}/to-private`],
    ["a redirect to another loopback port", () => `${origin}/to-loopback`],
    ["a redirect to a name that resolves to loopback", () => `${origin}/to-localhost`],
    ["a redirect to a file", () => `${origin}/to-file`],
    ["loopback given directly", () => `http://127.0.0.1:${otherPort}/`],
    ["loopback on the default port", () => "http://127.0.0.1/"],
    ["IPv6 loopback", () => `http://[::1]:${otherPort}/`],
    ["loopback inside an IPv6 address", () => `http://[::ffff:127.0.0.1]:${otherPort}/`],
    ["a name that resolves to loopback", () => `http://localhost:${otherPort}/`],
    ["a private address", () => "http://192.168.1.1/"],
    ["the link-local metadata address", () => "http://169.254.169.254/latest/meta-data"],
    ["a file address", () => "file:///etc/passwd"],
    ["a script address", () => "javascript:alert(1)"],
    ["an ftp address", () => "ftp://example.org/"],
    ["credentials in the address", () => `http://user:pw@127.0.0.1:${otherPort}/`],
    ["something that is not an address", () => "not a url"],
  ])("refuses %s with 422", async (_name, url) => {
    const answer = await preview(url());
    expect(answer.status).toBe(422);
    expect(answer.body.detail).toBe("That address cannot have a preview.");
  });

  it("refuses a body without an address", async () => {
    expect((await preview(42)).status).toBe(422);
    expect((await preview("x".repeat(5000))).status).toBe(422);
  });

  it("gives up on a page that does not answer in time", async () => {
    const started = Date.now();
    const answer = await preview(`${origin}/slow`);
    expect(answer.status).toBe(504);
    expect(Date.now() - started).toBeLessThan(PREVIEW_LIMITS.timeoutMs + 3000);
  });

  it("reads only the start of a huge page", async () => {
    const answer = await preview(`${origin}/huge`);
    expect(answer.status).toBe(200);
    expect(answer.body.title).toBe("Huge page");
    expect(hugeBytesSent).toBeLessThan(20 * 1024 * 1024);
  });

  it("asks for a signed-in user", async () => {
    const res = await fetch(svc.url + "/api/link-preview", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ url: `${origin}/page` }) });
    expect(res.status).toBe(401);
  });
});

describe("public addresses", () => {
  it.each([
    ["93.184.216.34", true],
    ["2606:2800:220:1:248:1893:25c8:1946", true],
    ["127.0.0.1", false],
    ["127.255.0.9", false],
    ["10.0.0.1", false],
    ["172.16.5.4", false],
    ["172.32.0.1", true],
    ["192.168.0.1", false],
    ["169.254.169.254", false],
    ["100.64.0.1", false],
    ["0.0.0.0", false],
    ["224.0.0.1", false],
    ["255.255.255.255", false],
    ["::1", false],
    ["::", false],
    ["fe80::1", false],
    ["fd00::1", false],
    ["::ffff:127.0.0.1", false],
    ["::ffff:7f00:1", false],
    ["::ffff:93.184.216.34", true],
    ["not an address", false],
  ])("%s is public: %s", (address, expected) => {
    expect(isPublicAddress(address)).toBe(expected);
  });
});
