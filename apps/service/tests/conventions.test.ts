import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { redactUrl } from "../src/http/app.ts";
import { call, signUp, startTestService, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
let ann: TestUser;

beforeAll(async () => {
  svc = await startTestService();
  ann = await signUp(svc, "ann");
});
afterAll(() => svc.close());

describe("conventions", () => {
  it("answers health and features without a session, and everything else needs one", async () => {
    const health = await call(svc.url, "GET", "/api/health");
    expect(health.status).toBe(200);
    expect(health.body).toEqual({ status: "ok", version: expect.any(String) });
    const features = await call(svc.url, "GET", "/api/features");
    expect(features.body).toEqual({ phone: true, sms_invites: true, dictation: false, native_call_media: false });

    for (const token of [undefined, "not-a-token"]) {
      const me = await call(svc.url, "GET", "/api/me", { token });
      expect(me.status).toBe(401);
      expect(me.body).toEqual({ detail: expect.stringMatching(/\.$/), error: "unauthorized" });
    }
  });

  it("uses lower-case UUIDs and ISO times", async () => {
    const me = await ann.api("GET", "/api/me");
    expect(me.body.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const chat = await ann.api("POST", "/api/chats/self");
    expect(chat.body.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(new Date(chat.body.last_message_at).toISOString()).toBe(chat.body.last_message_at);
  });

  // Each bad request gets a 400 (413 for size) with one sentence, and nothing is stored.
  it.each([
    ["malformed JSON", '{"kind": "group", "title": ', 400, /not valid JSON/],
    ["a body that is not an object", "[1, 2]", 400, /JSON object/],
    ["a wrong type", { kind: "group", title: 42 }, 400, /"title" must be text/],
    ["an unknown field", { kind: "group", title: "T", colour: "red" }, 400, /"colour" is not allowed/],
    ["a value outside the list", { kind: "channel" }, 400, /"kind" must be one of/],
    ["a wrong id form", { kind: "group", title: "T", member_ids: ["ABC"] }, 400, /right form/],
    ["an oversized body", { kind: "group", title: "x".repeat(2 * 1024 * 1024) }, 413, /too large/],
  ])("refuses %s and stores nothing", async (_name, body, status, detail) => {
    const before = (await ann.api("GET", "/api/chats")).body.length;
    const res = await call(svc.url, "POST", "/api/chats", { token: ann.token, body });
    expect(res.status).toBe(status);
    expect(res.body.detail).toMatch(detail);
    expect(res.body.detail).toMatch(/^[A-Z].*\.$/);
    expect(typeof res.body.error).toBe("string");
    expect((await ann.api("GET", "/api/chats")).body.length).toBe(before);
  });

  it("accepts an empty POST body and ignores bodies of other methods", async () => {
    const empty = await call(svc.url, "POST", "/api/chats/self", { token: ann.token });
    expect(empty.status).toBe(200);
    const emptyJson = await call(svc.url, "POST", "/api/chats/self", { token: ann.token, body: "" , headers: { "Content-Type": "application/json" } });
    expect(emptyJson.status).toBe(200);
    // A DELETE whose body is not even JSON is answered as if it had none.
    const res = await fetch(`${svc.url}/api/me/status`, { method: "DELETE", headers: { Authorization: `Bearer ${ann.token}`, "Content-Type": "application/json" }, body: "{oops" });
    expect(res.status).toBe(200);
  });

  it("says which body types it takes", async () => {
    const res = await call(svc.url, "POST", "/api/chats", { token: ann.token, body: "kind=group", headers: { "Content-Type": "text/plain" } });
    expect(res.status).toBe(415);
    expect(res.body.detail).toBe("Send the request body as JSON.");
  });

  it("answers 204 without a body and JSON for every other success", async () => {
    const self = await ann.api("POST", "/api/chats/self");
    const read = await call(svc.url, "POST", `/api/chats/${self.body.id}/read`, { token: ann.token, body: { seq: 0 } });
    expect(read.status).toBe(204);
    expect(read.body).toBe("");
    for (const path of ["/api/spaces", "/api/calls", "/api/scheduled", "/api/reminders", `/api/chats/${self.body.id}/pins`, `/api/chats/${self.body.id}/stars`]) {
      const res = await ann.api("GET", path);
      expect([path, res.status, res.body]).toEqual([path, 200, []]);
    }
    const active = await ann.api("GET", `/api/chats/${self.body.id}/calls/active`);
    expect(active.status).toBe(200);
    expect(active.body).toBeNull();
  });

  it("answers areas that are not offered yet with absence, never a pretended success", async () => {
    expect((await ann.api("GET", "/api/keys/backup/version")).status).toBe(404);
    expect((await ann.api("GET", "/api/keys/backup/account")).status).toBe(404);
    const upload = await ann.api("POST", "/api/media/uploads", { chat_id: "x", size: 1 });
    expect(upload.status).toBe(501);
    expect(upload.body.detail).toBe("Attachments are not available on this server yet.");
    expect((await ann.api("POST", "/api/keys/backup/prompts", { kind: "restore_sheet" })).status).toBe(204);
    const unknown = await ann.api("GET", "/api/no-such-thing");
    expect(unknown.status).toBe(404);
    expect(unknown.body.detail).toBe("There is no such endpoint on this server.");
  });

  it("keeps one-use secrets out of request logs", () => {
    expect(redactUrl("/verify-email?token=abc&x=1")).toBe("/verify-email?token=[hidden]&x=1");
    expect(redactUrl("/auth/provider/google?state=s3cret")).toBe("/auth/provider/google?state=[hidden]");
    expect(redactUrl("/api/chats?limit=5")).toBe("/api/chats?limit=5");
  });

  it("answers CORS preflights for pages on other origins", async () => {
    const res = await fetch(`${svc.url}/api/health`, {
      method: "OPTIONS",
      headers: { Origin: "http://localhost:5173", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization,content-type" },
    });
    expect(res.status).toBeLessThan(300);
    expect(res.headers.get("access-control-allow-origin")).toBe("*");
    expect(res.headers.get("access-control-allow-headers")?.toLowerCase()).toContain("authorization");
  });
});

describe("stopping", () => {
  // A client that has sent only part of a request must not hold the service open: a restart would
  // otherwise wait for the server's request time-out, about a minute.
  it("drops a connection holding a half-sent request", async () => {
    const other = await startTestService();
    const raw = connect(other.port, "127.0.0.1");
    raw.on("error", () => undefined);
    raw.resume();
    await new Promise((resolve) => raw.once("connect", resolve));
    const dropped = new Promise((resolve) => raw.once("close", resolve));
    raw.write("POST /api/health HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\nabc");
    await new Promise((resolve) => setTimeout(resolve, 100));
    await other.close();
    await dropped;
  });
});

describe("web client", () => {
  it("serves the built client with its routes, and says so plainly when it is not built", async () => {
    const root = mkdtempSync(join(tmpdir(), "tovel-web-"));
    mkdirSync(join(root, "assets"));
    writeFileSync(join(root, "index.html"), "<!doctype html><title>Tovel</title>");
    writeFileSync(join(root, "assets", "app.js"), "console.log(1)");
    const web = await startTestService({ webRoot: root });
    try {
      for (const path of ["/", "/chats/123", "/sign-in?return_to=%2F"]) {
        const res = await fetch(web.url + path);
        expect([path, res.status, await res.text()]).toEqual([path, 200, "<!doctype html><title>Tovel</title>"]);
      }
      const script = await fetch(`${web.url}/assets/app.js`);
      expect(script.headers.get("content-type")).toContain("javascript");
      expect((await fetch(`${web.url}/assets/missing.js`)).status).toBe(404);
      const traversal = await fetch(`${web.url}/assets/..%2f..%2fetc%2fpasswd.txt`);
      expect(traversal.status).toBe(404);
    } finally {
      await web.close();
    }
    const missing = await startTestService({ webRoot: join(root, "nothing-here") });
    try {
      const res = await call(missing.url, "GET", "/chats");
      expect(res.status).toBe(503);
      expect(res.body.detail).toBe("The web client has not been built yet. Run ./tovel build, then reload this page.");
    } finally {
      await missing.close();
    }
  });
});
