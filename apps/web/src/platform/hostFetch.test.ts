import { describe, expect, test } from "vitest";
import { createHostFetch } from "./hostFetch";
import { FakeBridge, bytes, jsonMessage } from "./testing/fakeBridge";

interface Description {
  method: string;
  url: string;
  headers: [string, string][];
  channel: number;
}

function describeCall(bridge: FakeBridge): Description {
  const call = bridge.named("api_fetch")[0]!;
  return JSON.parse(decodeURIComponent(call.headers!["x-tovel-fetch"]!)) as Description;
}

/** A bridge whose api_fetch answers with a head, then lets the test stream the body. */
function hostAnswering(head: Record<string, unknown>, messages: (channel: number, bridge: FakeBridge) => void = () => undefined) {
  const bridge = new FakeBridge();
  bridge.on("api_fetch_cancel", () => null);
  bridge.on("api_fetch", (inv) => {
    const { channel } = JSON.parse(decodeURIComponent(inv.headers!["x-tovel-fetch"]!)) as Description;
    queueMicrotask(() => messages(channel, bridge));
    return head;
  });
  return { bridge, fetch: createHostFetch(bridge) };
}

describe("host fetch", () => {
  test("describes the request, sends the body raw, and streams the answer from the channel", async () => {
    const { bridge, fetch } = hostAnswering(
      { status: 201, statusText: "Created", headers: [["content-type", "application/json"], ["x-a", "1"]], url: "https://s.example/final" },
      (ch, b) => {
        b.send(ch, bytes(...new TextEncoder().encode('{"ok"')));
        b.send(ch, bytes(...new TextEncoder().encode(":true}")));
        b.send(ch, jsonMessage({ end: true }));
      },
    );
    const response = await fetch("https://s.example/api/x?y=1", {
      method: "POST",
      headers: { Authorization: "Bearer t", "Content-Type": "application/json" },
      body: '{"a":1}',
    });
    expect(response.status).toBe(201);
    expect(response.statusText).toBe("Created");
    expect(response.url).toBe("https://s.example/final");
    expect(response.headers.get("x-a")).toBe("1");
    expect(await response.json()).toEqual({ ok: true });
    const d = describeCall(bridge);
    expect(d.method).toBe("POST");
    expect(d.url).toBe("https://s.example/api/x?y=1");
    expect(d.headers).toEqual(expect.arrayContaining([["authorization", "Bearer t"], ["content-type", "application/json"]]));
    expect(new TextDecoder().decode(bridge.named("api_fetch")[0]!.body)).toBe('{"a":1}');
    expect(bridge.named("api_fetch_cancel")).toEqual([]);
  });

  test("GET sends an empty body", async () => {
    const { bridge, fetch } = hostAnswering({ status: 200, headers: [] }, (ch, b) => b.send(ch, jsonMessage({ end: true })));
    await (await fetch("https://s.example/a")).arrayBuffer();
    expect(bridge.named("api_fetch")[0]!.body!.byteLength).toBe(0);
  });

  test.each([
    ["a HEAD request", "HEAD", 200],
    ["a 204 answer", "GET", 204],
    ["a 304 answer", "GET", 304],
  ])("%s has no body even when the host sends an end message", async (_, method, status) => {
    const { fetch } = hostAnswering({ status, headers: [] }, (ch, b) => {
      b.send(ch, bytes(1, 2, 3));
      b.send(ch, jsonMessage({ end: true }));
    });
    const response = await fetch("https://s.example/a", { method });
    expect(response.body).toBeNull();
  });

  test("an error message fails the body with a type error carrying the host's sentence", async () => {
    const { fetch } = hostAnswering({ status: 200, headers: [] }, (ch, b) => {
      b.send(ch, bytes(1));
      b.send(ch, jsonMessage({ error: "The connection to the server was lost." }));
      b.send(ch, bytes(2));
    });
    const response = await fetch("https://s.example/a");
    await expect(response.arrayBuffer()).rejects.toThrow(new TypeError("The connection to the server was lost."));
  });

  test("an abort after the head fails the body with the reason and cancels exactly once", async () => {
    const controller = new AbortController();
    const { bridge, fetch } = hostAnswering({ status: 200, headers: [] }, (ch, b) => b.send(ch, bytes(1, 2)));
    const response = await fetch("https://s.example/a", { signal: controller.signal });
    const reason = new Error("stop");
    controller.abort(reason);
    controller.abort(new Error("again"));
    await expect(response.arrayBuffer()).rejects.toBe(reason);
    const channel = describeCall(bridge).channel;
    bridge.send(channel, jsonMessage({ end: true }));
    expect(bridge.named("api_fetch_cancel").map((c) => c.args)).toEqual([{ id: channel }]);
  });

  test("an abort before the head abandons the invocation and cancels it", async () => {
    const bridge = new FakeBridge();
    bridge.on("api_fetch_cancel", () => null);
    bridge.on("api_fetch", () => new Promise(() => undefined));
    const controller = new AbortController();
    const pending = createHostFetch(bridge)("https://s.example/a", { signal: controller.signal });
    await new Promise((r) => setTimeout(r, 0));
    controller.abort();
    const error = await pending.catch((e: unknown) => e);
    expect((error as DOMException).name).toBe("AbortError");
    expect(bridge.named("api_fetch_cancel")).toHaveLength(1);
  });

  test("an already aborted signal fails at once with the cancellation text", async () => {
    const bridge = new FakeBridge();
    const controller = new AbortController();
    controller.abort();
    await expect(createHostFetch(bridge)("https://s.example/a", { signal: controller.signal })).rejects.toMatchObject({ name: "AbortError" });
    expect(bridge.calls).toEqual([]);
  });

  test("cancelling the stream from the reading side cancels the host's fetch", async () => {
    const { bridge, fetch } = hostAnswering({ status: 200, headers: [] }, (ch, b) => b.send(ch, bytes(1)));
    const response = await fetch("https://s.example/a");
    await response.body!.cancel();
    expect(bridge.named("api_fetch_cancel")).toHaveLength(1);
  });

  test("a failure that is not the host's sentence reads as an unreachable server", async () => {
    const bridge = new FakeBridge().on("api_fetch", () => Promise.reject(new Error("internal detail")));
    await expect(createHostFetch(bridge)("https://s.example/a")).rejects.toThrow(new TypeError("Tovel could not reach the server."));
  });

  test("a failure the host explains keeps the host's words", async () => {
    const bridge = new FakeBridge(); // api_fetch unknown: the fake answers like a host that lacks it
    await expect(createHostFetch(bridge)("https://s.example/a")).rejects.toThrow(
      new TypeError("This version of Tovel cannot run api_fetch yet."),
    );
  });
});
