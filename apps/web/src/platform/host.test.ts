import { describe, expect, it } from "vitest";
import { decodeFrames } from "./frames";
import { HostBridge, HostError } from "./host";

function frame(kind: number, payload: Uint8Array): Uint8Array {
  const out = new Uint8Array(5 + payload.length);
  new DataView(out.buffer).setUint32(1, payload.length);
  out[0] = kind;
  out.set(payload, 5);
  return out;
}
const json = (v: unknown) => frame(1, new TextEncoder().encode(JSON.stringify(v)));
const concat = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) (out.set(p, at), (at += p.length));
  return out;
};

type Handler = (args: unknown, init: RequestInit) => Response | Promise<Response>;

/** A host that answers commands the way the desktop host's command scheme does. */
function fakeHost(handlers: Record<string, Handler>) {
  const calls: { command: string; init: RequestInit }[] = [];
  const bridge = new HostBridge("ipc://localhost/", async (input, init) => {
    const command = decodeURIComponent(input.slice("ipc://localhost/".length));
    calls.push({ command, init });
    const handler = handlers[command];
    if (!handler) return new Response("Tovel has no command called " + command + ".", { status: 500 });
    const args = typeof init.body === "string" ? JSON.parse(init.body) : init.body;
    return handler(args, init);
  });
  return { bridge, calls };
}
const ok = (value: unknown) => Response.json(value);
const bytes = (b: Uint8Array) =>
  new Response(b.slice().buffer as ArrayBuffer, { headers: { "content-type": "application/octet-stream" } });

describe("HostBridge", () => {
  it("sends named arguments as JSON and raw bodies with their headers", async () => {
    const { bridge, calls } = fakeHost({
      set_unread: (args) => ok(args),
      spool_write: async (_args, init) => bytes(new Uint8Array(await new Response(init.body).arrayBuffer()).reverse()),
    });
    expect(await bridge.invoke("set_unread", { count: 3 })).toEqual({ count: 3 });
    const echoed = await bridge.invokeRaw<Uint8Array>("spool_write", new Uint8Array([1, 2, 3]), {
      "x-tovel-id": "a",
      "x-tovel-offset": "0",
    });
    expect(Array.from(echoed)).toEqual([3, 2, 1]);
    expect(calls[1]!.init.headers).toMatchObject({ "x-tovel-id": "a", "x-tovel-offset": "0" });
  });

  it("turns the host's failures into errors carrying its sentence", async () => {
    const { bridge } = fakeHost({
      secret_get: () => new Response("That keychain name is not allowed.", { status: 500 }),
    });
    await expect(bridge.invoke("secret_get", { key: "../x" })).rejects.toEqual(
      new HostError("That keychain name is not allowed."),
    );
    await expect(bridge.invoke("nope")).rejects.toThrow("Tovel has no command called nope.");
    const unreachable = new HostBridge("ipc://localhost/", () => Promise.reject(new TypeError("Load failed")));
    await expect(unreachable.invoke("x")).rejects.toThrow("Tovel could not reach its desktop host.");
  });

  it("delivers a channel's messages in order across batches and stops at the end frame", async () => {
    const batches = [
      concat(frame(0, new Uint8Array([1, 2])), frame(0, new Uint8Array([3]))),
      concat(json({ end: true }), frame(2, new Uint8Array())),
    ];
    const { bridge, calls } = fakeHost({
      shell_channel_open: () => ok(7),
      shell_channel_next: (args) => {
        expect(args).toEqual({ id: 7 });
        return bytes(batches.shift()!);
      },
    });
    const got: unknown[] = [];
    const channel = await bridge.openChannel((m) => got.push(m.kind === "bytes" ? Array.from(m.bytes) : m.value));
    await channel.done;
    expect(channel.id).toBe(7);
    expect(got).toEqual([[1, 2], [3], { end: true }]);
    expect(calls.filter((c) => c.command === "shell_channel_next")).toHaveLength(2);
  });

  it("hands pulled events to the listeners of their name", async () => {
    let pulls = 0;
    const { bridge } = fakeHost({
      shell_event_next: () =>
        ++pulls === 1
          ? ok([
              { event: "deep-link://new-url", payload: ["tovel:chat/1"] },
              { event: "other", payload: 1 },
            ])
          : new Promise<Response>(() => undefined),
    });
    const links: unknown[] = [];
    await new Promise<void>((resolve) => {
      bridge.listen("deep-link://new-url", (payload) => {
        links.push(payload);
        resolve();
      });
    });
    expect(links).toEqual([["tovel:chat/1"]]);
  });
});

describe("decodeFrames", () => {
  it("rejects batches the host could not have sent", () => {
    expect(() => decodeFrames(new Uint8Array([0, 0, 0, 0]))).toThrow();
    expect(() => decodeFrames(new Uint8Array([0, 0, 0, 0, 9]))).toThrow();
    expect(() => decodeFrames(new Uint8Array([7, 0, 0, 0, 0]))).toThrow();
    expect(decodeFrames(new Uint8Array())).toEqual([]);
  });
});
