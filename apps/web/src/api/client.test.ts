import { describe, expect, test, vi } from "vitest";
import { ApiClient } from "./client";
import { ApiError, UnreadableResponse, errorText } from "./errors";
import { smsInviteRefusal, waitText } from "./wait";

interface Call {
  input: string;
  init: RequestInit;
}

function clientAnswering(respond: (call: Call) => Response, baseUrl = "https://api.tovel.example", token: string | null = "tok") {
  const calls: Call[] = [];
  const doFetch = vi.fn(async (input: string, init: RequestInit) => {
    const call = { input, init };
    calls.push(call);
    return respond(call);
  });
  return { client: new ApiClient({ baseUrl, token: () => token, doFetch }), calls, doFetch };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

describe("JSON calls", () => {
  test("a 204 answer yields nothing even where a value is expected", async () => {
    const { client } = clientAnswering(() => new Response(null, { status: 204 }));
    await expect(client.me()).resolves.toBeUndefined();
  });

  test.each([
    ["an HTML error page", 500, "<html><body>Bad gateway</body></html>", "Something went wrong. Try again.", null, null],
    ["a number as detail", 400, JSON.stringify({ detail: 42, error: 7 }), "Something went wrong. Try again.", null, null],
    ["an empty body", 503, "", "Something went wrong. Try again.", null, null],
    [
      "a full error body",
      429,
      JSON.stringify({ detail: "Slow down.", error: "sms_invite_daily", retry_at: "2030-01-01T00:00:00Z" }),
      "Slow down.",
      "sms_invite_daily",
      "2030-01-01T00:00:00Z",
    ],
  ])("%s raises ApiError with the right fields", async (_, status, body, detail, code, retryAt) => {
    const { client } = clientAnswering(() => new Response(body, { status }));
    const error = await client.me().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status, detail, code, retryAt, message: detail });
    expect(errorText(error)).toBe(detail);
  });

  test("a success answer cut short raises UnreadableResponse, never a partial object", async () => {
    const { client } = clientAnswering(() => new Response('{"id":"u1","display_na', { status: 200 }));
    const error = await client.me().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UnreadableResponse);
    expect(error).toBeInstanceOf(TypeError);
    expect((error as Error).message).toBe("Network request failed. The answer from the server was cut off.");
    expect(errorText(error)).toBe("Tovel could not reach the server. Check your connection and try again.");
  });

  test("transport failures keep the fetch function's own error", async () => {
    const client = new ApiClient({
      baseUrl: "https://api.tovel.example",
      token: () => null,
      doFetch: async () => {
        throw new TypeError("The server took too long to answer.");
      },
    });
    await expect(client.me()).rejects.toThrow(new TypeError("The server took too long to answer."));
  });

  test("a body is sent as JSON with its content type", async () => {
    const { client, calls } = clientAnswering(() => json(200, { start_token: "s", resend_after: 45 }));
    await client.phoneStart("+12025550143", "native");
    expect(calls[0]!.init.method).toBe("POST");
    expect(JSON.parse(calls[0]!.init.body as string)).toEqual({ phone: "+12025550143", client: "native" });
    expect((calls[0]!.init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });
});

describe("building requests", () => {
  test("with a base URL: absolute URL, bearer token, no cookies even on the same origin", async () => {
    const { client, calls } = clientAnswering(() => json(200, []));
    await client.raw("GET", "/api/presence", { query: { ids: "a,b", gone: undefined, flag: false, n: 0 } });
    const { input, init } = calls[0]!;
    const url = new URL(input);
    expect(url.origin + url.pathname).toBe("https://api.tovel.example/api/presence");
    expect([...url.searchParams]).toEqual([
      ["ids", "a,b"],
      ["flag", "false"],
      ["n", "0"],
    ]);
    expect(init.credentials).toBe("omit");
    expect(init.headers).toMatchObject({ Accept: "application/json", Authorization: "Bearer tok" });
  });

  test("without a base URL: the path alone, with the browser's session cookie and no token header", async () => {
    const { client, calls } = clientAnswering(() => json(200, {}), "", null);
    await client.raw("GET", "/api/me", { query: { a: "1 2" } });
    expect(calls[0]!.input).toBe("/api/me?a=1+2");
    expect(calls[0]!.init.credentials).toBe("same-origin");
    expect(calls[0]!.init.headers).not.toHaveProperty("Authorization");
  });

  test("identifiers cannot step out of their path segment; phone numbers keep digits only", async () => {
    const { client, calls } = clientAnswering(() => json(200, {}));
    await client.user("../me/sessions");
    await client.userByPhone("+1 (202) 555-0143");
    expect(new URL(calls[0]!.input).pathname).toBe("/api/users/..%2Fme%2Fsessions");
    expect(new URL(calls[1]!.input).pathname).toBe("/api/users/by-phone/12025550143");
  });

  test("a token saved later applies to the next request", async () => {
    let token: string | null = null;
    const calls: RequestInit[] = [];
    const client = new ApiClient({
      baseUrl: "https://s.example",
      token: () => token,
      doFetch: async (_, init) => (calls.push(init), json(200, {})),
    });
    await client.me();
    token = "later";
    await client.me();
    expect(calls.map((c) => (c.headers as Record<string, string>).Authorization)).toEqual([undefined, "Bearer later"]);
  });

  test("socket addresses switch the scheme", () => {
    expect(new ApiClient({ baseUrl: "https://s.example", token: () => null }).socketUrl("/dictation")).toBe("wss://s.example/dictation");
    expect(new ApiClient({ baseUrl: "http://127.0.0.1:8787", token: () => null }).socketUrl("/x")).toBe("ws://127.0.0.1:8787/x");
  });

  test("matching an address book goes in slices of 1,000 merged by user id", async () => {
    const sizes: number[] = [];
    const { client } = clientAnswering(({ init }) => {
      const numbers = JSON.parse(init.body as string).numbers as string[];
      sizes.push(numbers.length);
      return json(200, [{ id: "same" }, { id: "u" + sizes.length }]);
    });
    const users = await client.matchAllContacts(Array.from({ length: 2500 }, (_, i) => String(i)));
    expect(sizes).toEqual([1000, 1000, 500]);
    expect(users.map((u) => u.id).sort()).toEqual(["same", "u1", "u2", "u3"]);
  });
});

describe("feature flags", () => {
  test("one shared request; a flag is on only when exactly true", async () => {
    const { client, doFetch } = clientAnswering(() => json(200, { phone: true, sms_invites: "true", dictation: 1 }));
    const [a, b] = await Promise.all([client.features(), client.features()]);
    expect(a).toEqual({ phone: true, sms_invites: false, dictation: false, native_call_media: false });
    expect(b).toBe(a);
    expect(doFetch).toHaveBeenCalledTimes(1);
  });

  test.each([
    ["a 404", () => new Response("not found", { status: 404 })],
    ["a network failure", () => Promise.reject(new TypeError("offline"))],
    ["a non-object answer", () => json(200, null)],
  ])("%s yields all flags off", async (_, answer) => {
    const client = new ApiClient({ baseUrl: "https://s.example", token: () => null, doFetch: answer as never });
    await expect(client.features()).resolves.toEqual({ phone: false, sms_invites: false, dictation: false, native_call_media: false });
  });
});

describe("waiting texts", () => {
  const now = new Date(2024, 2, 10, 14, 0, 0);
  const at = (ms: number) => new Date(now.getTime() + ms).toISOString();
  test.each([
    [at(0), "in 1 second"],
    [at(-5000), "in 1 second"],
    [at(1), "in 1 second"],
    [at(1500), "in 2 seconds"],
    [at(89_000), "in 89 seconds"],
    [at(90_000), "at 14:01"],
    [new Date(2024, 2, 11, 9, 5).toISOString(), "tomorrow at 09:05"],
    [new Date(2024, 2, 14, 18, 20).toISOString(), "on 14 March at 18:20"],
    [new Date(2025, 0, 2, 8, 0).toISOString(), "on 2 January 2025 at 08:00"],
  ])("%s reads %s", (retryAt, text) => {
    expect(waitText(retryAt, now)).toBe(text);
  });

  test.each([
    ["sms_invite_cooldown", "You just texted this number. You can send another text in 30 seconds."],
    ["sms_invite_number_daily", "You have texted this number 3 times today. You can send another text in 30 seconds."],
    ["sms_invite_daily", "You have sent 10 texted invites today. You can send another in 30 seconds."],
    [null, "You can send another text in 30 seconds."],
  ])("texted invite refusal %s", (code, text) => {
    expect(smsInviteRefusal(new ApiError(429, "x", code, at(30_000)), now)).toBe(text);
  });
});

describe("presence against the reference service", () => {
  test("asks for hundreds of people in slices, and reads those the service does not answer as unknown", async () => {
    const { TestService } = await import("../crypto/engine/testing/service");
    const { io } = await import("socket.io-client");
    const svc = await TestService.start();
    try {
      const ann = await svc.signUp("Ann");
      const bob = await svc.signUp("Bob");
      const socket = io(svc.url, { path: "/socket.io", transports: ["websocket"], auth: { token: bob.token }, reconnection: false });
      await new Promise((resolve) => socket.once("connect", () => resolve(undefined)));
      // 450 ids in one query would make a request line the server refuses with a bare 431.
      const gone = Array.from({ length: 449 }, () => crypto.randomUUID());
      const answer = await ann.api.presence([...gone, bob.userId]);
      socket.close();
      expect(Object.keys(answer)).toHaveLength(450);
      expect(answer[bob.userId]).toMatchObject({ online: true });
      expect(answer[gone[0]!]).toEqual({ online: false, last_seen: null });
    } finally {
      await svc.stop();
    }
  }, 60_000);
});
