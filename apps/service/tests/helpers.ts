import { generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { io, type Socket } from "socket.io-client";
import { startService, type RunningService } from "../src/index.ts";
import type { ServiceOptions } from "../src/config.ts";

export interface TestService extends RunningService {
  dir: string;
  outbox(): Record<string, string>[];
  lastOutbox(purpose: string, to?: string): Record<string, string>;
}

/** A real service on a random loopback port with its own SQLite file and outbox. */
export async function startTestService(options: ServiceOptions = {}): Promise<TestService> {
  const dir = mkdtempSync(join(tmpdir(), "tovel-service-"));
  const service = await startService({ port: 0, dataFile: join(dir, "tovel.sqlite3"), outboxDir: join(dir, "outbox"), webRoot: null, ...options });
  const outbox = () =>
    existsSync(service.outboxFile)
      ? readFileSync(service.outboxFile, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l) as Record<string, string>)
      : [];
  return {
    ...service,
    dir,
    outbox,
    lastOutbox(purpose, to) {
      const found = outbox().filter((e) => e.purpose === purpose && (to === undefined || e.to === to)).pop();
      if (!found) throw new Error(`nothing in the outbox for ${purpose}`);
      return found;
    },
    async close() {
      await service.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export interface Answer<T = any> {
  status: number;
  body: T;
  headers: Headers;
}

/**
 * One HTTP call; `body` is JSON unless given as a string (sent as is). `from` names the loopback
 * address the call leaves from (any of 127.0.0.0/8), so tests can play several client networks.
 */
export async function call<T = any>(
  base: string,
  method: string,
  path: string,
  options: { token?: string; body?: unknown; headers?: Record<string, string>; from?: string } = {},
): Promise<Answer<T>> {
  const headers: Record<string, string> = { Accept: "application/json", ...options.headers };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  let payload: string | undefined;
  if (options.body !== undefined) {
    payload = typeof options.body === "string" ? options.body : JSON.stringify(options.body);
    headers["Content-Type"] ??= "application/json";
  }
  const res = options.from
    ? await fetchFrom(options.from, base + path, method, headers, payload)
    : await fetch(base + path, { method, headers, body: payload, redirect: "manual" });
  const textBody = await res.text();
  let parsed: unknown = textBody;
  if (textBody && (res.headers.get("content-type") ?? "").includes("application/json")) parsed = JSON.parse(textBody);
  return { status: res.status, body: parsed as T, headers: res.headers };
}

/** A request over node:http from a chosen local address, answered as a fetch Response. */
function fetchFrom(localAddress: string, url: string, method: string, headers: Record<string, string>, payload?: string): Promise<Response> {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers, localAddress, agent: false }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => {
        const out = new Headers();
        for (const [name, value] of Object.entries(res.headers)) if (value !== undefined) out.set(name, Array.isArray(value) ? value.join(", ") : value);
        const status = res.statusCode ?? 0;
        resolve(new Response(status === 204 || status === 304 ? null : Buffer.concat(chunks), { status, headers: out }));
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(payload);
  });
}

let nextAddress = 0;
/** A loopback address no other call of this test process has used: a client network of its own. */
export const freshAddress = () => {
  const n = ++nextAddress;
  return `127.1.${(n >> 8) & 255}.${n & 255}`;
};

export interface TestUser {
  id: string;
  email: string;
  token: string;
  svc: TestService;
  api<T = any>(method: string, path: string, body?: unknown): Promise<Answer<T>>;
}

let counter = 0;
export const uniqueEmail = (name = "user") => `${name.toLowerCase()}.${process.pid}.${++counter}@example.org`;

export function asUser(svc: TestService, id: string, email: string, token: string): TestUser {
  return { id, email, token, svc, api: (method, path, body) => call(svc.url, method, path, { token, body }) };
}

/** Registers, verifies through the mailed link and signs in with email and password. */
export async function signUp(svc: TestService, name = "user", password = "correct horse"): Promise<TestUser> {
  const email = uniqueEmail(name);
  const reg = await call(svc.url, "POST", "/auth/password/register", { body: { email, password, first_name: name, last_name: "Tester" } });
  if (reg.status !== 200) throw new Error(`register failed: ${JSON.stringify(reg.body)}`);
  const token = new URL(svc.lastOutbox("verify_email", email).link).searchParams.get("token");
  const verified = await call(svc.url, "POST", "/auth/verify-email", { body: { token } });
  if (verified.status !== 204) throw new Error("verify failed");
  return signIn(svc, email, password);
}

export async function signIn(svc: TestService, email: string, password = "correct horse"): Promise<TestUser> {
  const login = await call(svc.url, "POST", "/auth/password/login", { body: { email, password, client: "native" } });
  if (login.status !== 200) throw new Error(`login failed: ${JSON.stringify(login.body)}`);
  return asUser(svc, login.body.user.id, email, login.body.token);
}

const unpad = (b64: string) => b64.replace(/=+$/, "");

/** A device's key material as the client makes it: an Ed25519 signing key and signed key texts. */
export class FakeDevice {
  readonly privateKey: KeyObject;
  readonly ed25519: string;
  readonly curve25519 = unpad(randomBytes(32).toString("base64"));
  private next = 0;

  constructor() {
    const { publicKey, privateKey } = generateKeyPairSync("ed25519");
    this.privateKey = privateKey;
    this.ed25519 = unpad(Buffer.from(publicKey.export({ format: "jwk" }).x!, "base64url").toString("base64"));
  }

  sign(textValue: string): string {
    return unpad(sign(null, Buffer.from(textValue, "utf8"), this.privateKey).toString("base64"));
  }

  signedKey(key = unpad(randomBytes(32).toString("base64"))): string {
    return JSON.stringify({ key, signature: this.sign(key) });
  }

  oneTimeKeys(count: number): Record<string, string> {
    const keys: Record<string, string> = {};
    for (let i = 0; i < count; i++) keys[`AAAAA${++this.next}`] = this.signedKey();
    return keys;
  }

  registration(count = 5, fallback = true) {
    return {
      name: "Tovel for Windows",
      platform: "desktop",
      curve25519: this.curve25519,
      ed25519: this.ed25519,
      one_time_keys: this.oneTimeKeys(count),
      fallback_key: fallback ? this.signedKey() : null,
    };
  }
}

/** Registers a device for the user's session and answers its id and keys. */
export async function withDevice(user: TestUser, keys = 5): Promise<{ id: string; keys: FakeDevice }> {
  const device = new FakeDevice();
  const res = await user.api("POST", "/api/devices", device.registration(keys));
  if (res.status !== 201) throw new Error(`device registration failed: ${JSON.stringify(res.body)}`);
  return { id: res.body.id, keys: device };
}

export function envelope(deviceId: string, device: FakeDevice, ciphertext = "c2VjcmV0") {
  return { alg: "m.megolm.v1.aes-sha2", session_id: "s1", sender_key: device.curve25519, device_id: deviceId, ciphertext };
}

export interface Listener {
  socket: Socket;
  events: { name: string; payload: any }[];
  /** Resolves with the first event of that name (already received or arriving) matching `test`. */
  next(name: string, test?: (payload: any) => boolean, timeoutMs?: number): Promise<any>;
  named(name: string): any[];
  close(): void;
}

/** A Socket.IO connection that records every event it receives. */
export async function listen(url: string, auth: Record<string, unknown>, extra: Record<string, unknown> = {}): Promise<Listener> {
  const socket = io(url, { path: "/socket.io", transports: ["websocket"], auth, reconnection: false, forceNew: true, ...extra });
  const events: { name: string; payload: any }[] = [];
  const waiters: { name: string; test: (p: any) => boolean; resolve: (p: any) => void }[] = [];
  socket.onAny((name: string, payload: unknown) => {
    events.push({ name, payload });
    for (const w of [...waiters]) {
      if (w.name === name && w.test(payload)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(payload);
      }
    }
  });
  await new Promise<void>((resolve, reject) => {
    socket.once("connect", () => resolve());
    socket.once("connect_error", (err) => reject(err));
  });
  return {
    socket,
    events,
    named: (name) => events.filter((e) => e.name === name).map((e) => e.payload),
    next(name, test = () => true, timeoutMs = 10_000) {
      const seen = events.find((e) => e.name === name && test(e.payload));
      if (seen) return Promise.resolve(seen.payload);
      return new Promise((resolve, reject) => {
        const waiter = { name, test, resolve };
        waiters.push(waiter);
        setTimeout(() => {
          const i = waiters.indexOf(waiter);
          if (i >= 0) {
            waiters.splice(i, 1);
            reject(new Error(`no ${name} event within ${timeoutMs} ms`));
          }
        }, timeoutMs);
      });
    },
    close: () => socket.close(),
  };
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
