import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { RealtimeConnection, type ConnectionState } from "./connection";
import { dispatchEvent, REALTIME_EVENTS } from "./dispatcher";
import { presenceText, withPresence } from "./presence";
import { reconnectDelay, singleFlight } from "./schedule";
import { fakeSocketFactory } from "./testing";
import { TypingSender, TypingTracker } from "./typing";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("reconnection schedule", () => {
  test.each([
    [0, 0.5, 1000],
    [1, 0.5, 2000],
    [2, 0.5, 4000],
    [3, 0.5, 5000],
    [10, 0.5, 5000],
    [0, 0, 500],
    [0, 1, 1500],
    [3, 0, 2500],
    [3, 0.999999, 7500],
    [1000, 0.5, 5000],
  ])("attempt %i with random %f waits %i ms", (attempt, random, ms) => {
    expect(reconnectDelay(attempt, () => random)).toBe(ms);
  });

  test("single flight: a call while the job runs joins it; the next call runs again", async () => {
    let runs = 0;
    let release!: () => void;
    const job = singleFlight(() => {
      runs++;
      return new Promise<number>((r) => (release = () => r(runs)));
    });
    const a = job();
    const b = job();
    release();
    expect(await a).toBe(1);
    expect(await b).toBe(1);
    const c = job();
    release();
    expect(await c).toBe(2);
  });
});

describe("connection", () => {
  function connect(options: { token?: string | null; url?: string; away?: () => boolean; random?: () => number } = {}) {
    const { factory, sockets } = fakeSocketFactory();
    const states: ConnectionState[] = [];
    const onConnect = vi.fn();
    const events: [string, unknown][] = [];
    const connection = new RealtimeConnection({
      url: options.url ?? "http://127.0.0.1:8787",
      token: options.token === undefined ? "tok" : options.token,
      away: options.away,
      onState: (s) => states.push(s),
      onConnect,
      onEvent: (e, p) => events.push([e, p]),
      createSocket: factory,
      random: options.random ?? (() => 0.5),
    });
    connection.start();
    return { connection, socket: sockets[0]!, states, onConnect, events };
  }

  test("options: the socket path, WebSocket first, no library reconnection, 20 s connect timeout, no cookies with a URL", () => {
    const { socket } = connect();
    expect(socket.url).toBe("http://127.0.0.1:8787");
    expect(socket.options).toMatchObject({
      path: "/socket.io",
      transports: ["websocket", "polling"],
      reconnection: false,
      timeout: 20_000,
      withCredentials: false,
    });
    expect(connect({ url: "" }).socket.options.withCredentials).toBe(true);
  });

  test("the auth payload: the token as it was at creation, and away only while marked away at each connect", () => {
    let away = false;
    const { socket } = connect({ away: () => away });
    expect(socket.auth()).toEqual({ token: "tok" });
    away = true;
    expect(socket.auth()).toEqual({ token: "tok", away: true });
    expect(connect({ token: null }).socket.auth()).toEqual({});
  });

  test("transport failures are retried forever on the schedule, and the count resets after a connect", () => {
    const { socket, states, onConnect } = connect();
    expect(socket.connects).toBe(1);
    socket.failed();
    vi.advanceTimersByTime(999);
    expect(socket.connects).toBe(1);
    vi.advanceTimersByTime(1);
    expect(socket.connects).toBe(2);
    socket.failed();
    vi.advanceTimersByTime(2000);
    expect(socket.connects).toBe(3);
    for (let i = 0; i < 10; i++) {
      socket.failed();
      vi.advanceTimersByTime(5000);
    }
    expect(socket.connects).toBe(13);
    socket.open();
    expect(states).toEqual(["online"]);
    expect(onConnect).toHaveBeenCalledTimes(1);
    socket.transportClosed();
    expect(states).toEqual(["online", "offline"]);
    vi.advanceTimersByTime(1000);
    expect(socket.connects).toBe(14);
    socket.open();
    expect(onConnect).toHaveBeenCalledTimes(2);
  });

  test("a refusal at connect time is not retried and leaves the state as it was", () => {
    const { socket, states } = connect();
    socket.refused();
    vi.advanceTimersByTime(60_000);
    expect(socket.connects).toBe(1);
    expect(states).toEqual([]);
  });

  test("a close by the service is not retried; the connection is offline until the client restarts", () => {
    const { socket, states } = connect();
    socket.open();
    socket.closedByService();
    vi.advanceTimersByTime(60_000);
    expect(socket.connects).toBe(1);
    expect(states).toEqual(["online", "offline"]);
  });

  test("the heartbeat goes every 30 s while connected and stops with the transport", () => {
    const { socket } = connect();
    socket.open();
    vi.advanceTimersByTime(90_000);
    expect(socket.sentNamed("heartbeat")).toEqual([["heartbeat"], ["heartbeat"], ["heartbeat"]]);
    socket.transportClosed();
    socket.refused(); // keep it down
    vi.advanceTimersByTime(90_000);
    expect(socket.sentNamed("heartbeat")).toHaveLength(3);
  });

  test("stopping disconnects, cancels a pending retry and drops later notices", () => {
    const { connection, socket, events } = connect();
    socket.failed();
    connection.stop();
    vi.advanceTimersByTime(10_000);
    expect(socket.connects).toBe(1);
    socket.event("presence", { user_id: "u" });
    expect(events).toEqual([]);
  });

  test("notices are not sent while offline", () => {
    const { connection, socket } = connect();
    connection.send("typing", { chat_id: "c", active: true });
    socket.open();
    connection.send("typing", { chat_id: "c", active: true });
    expect(socket.sentNamed("typing")).toEqual([["typing", { chat_id: "c", active: true }]]);
  });
});

describe("typing", () => {
  test("typing continuously for 10 s sends four notices, at 0, 3, 6 and 9 s", () => {
    const sent: [number, boolean][] = [];
    const sender = new TypingSender((_, active) => sent.push([Date.now(), active]), Date.now);
    const start = Date.now();
    for (let t = 0; t < 10_000; t += 100) {
      sender.typed("c1");
      vi.advanceTimersByTime(100);
    }
    expect(sent.map(([t, a]) => [t - start, a])).toEqual([
      [0, true],
      [3000, true],
      [6000, true],
      [9000, true],
    ]);
  });

  test("stopping sends at once and lets the next keystroke send again; chats are throttled apart", () => {
    const sent: string[] = [];
    const sender = new TypingSender((chat, active) => sent.push(`${chat}:${active}`));
    sender.typed("a");
    sender.typed("b");
    sender.typed("a");
    sender.stopped("a");
    sender.typed("a");
    expect(sent).toEqual(["a:true", "b:true", "a:false", "a:true"]);
  });

  test("a typing notice with no follow-up disappears after 6 s; renewing at 4 s keeps it until 6 s after the renewal", () => {
    const seen: string[][] = [];
    const tracker = new TypingTracker("me", (map) => seen.push([...(map.get("c") ?? [])]));
    tracker.notice("c", "ana", true);
    vi.advanceTimersByTime(4000);
    tracker.notice("c", "ana", true);
    vi.advanceTimersByTime(5999);
    expect(tracker.current.get("c")).toEqual(["ana"]);
    vi.advanceTimersByTime(1);
    expect(tracker.current.has("c")).toBe(false);
    expect(seen).toEqual([["ana"], []]);
  });

  test("active false removes at once; the client never shows itself; maps are replaced, not changed", () => {
    const tracker = new TypingTracker("me", () => undefined);
    tracker.notice("c", "me", true);
    expect(tracker.current.size).toBe(0);
    tracker.notice("c", "ana", true);
    const before = tracker.current;
    tracker.notice("c", "bo", true);
    expect(before.get("c")).toEqual(["ana"]);
    tracker.notice("c", "ana", false);
    expect(tracker.current.get("c")).toEqual(["bo"]);
    vi.advanceTimersByTime(6000);
    expect(tracker.current.size).toBe(0);
  });
});

describe("presence", () => {
  const now = new Date(2024, 2, 14, 15, 0);
  test.each([
    [{ online: true, lastSeen: null }, "online"],
    [{ online: false, lastSeen: new Date(2024, 2, 14, 9, 5).getTime() }, "last seen today at 9:05"],
    [{ online: false, lastSeen: new Date(2024, 2, 13, 23, 0).getTime() }, "last seen Yesterday"],
    [{ online: false, lastSeen: new Date(2024, 2, 9, 12, 0).getTime() }, "last seen Saturday"],
    [{ online: false, lastSeen: new Date(2024, 2, 7, 12, 0).getTime() }, "last seen 7 Mar"],
    [{ online: false, lastSeen: null }, null],
    [undefined, null],
  ])("%j reads %j", (presence, text) => {
    expect(presenceText(presence, now)).toBe(text);
  });

  test("an event's last_seen is kept as milliseconds, or null when absent or unreadable", () => {
    const map = withPresence(withPresence(new Map(), "a", false, "2024-03-14T10:00:00Z"), "b", true, "garbage");
    expect(map.get("a")).toEqual({ online: false, lastSeen: Date.parse("2024-03-14T10:00:00Z") });
    expect(map.get("b")).toEqual({ online: true, lastSeen: null });
  });
});

describe("dispatch", () => {
  test("the table covers every notice of the service", () => {
    expect(REALTIME_EVENTS).toHaveLength(25);
  });

  test("unknown names, missing handlers and notices missing the keys their handler reads are ignored", () => {
    const receipt = vi.fn();
    expect(dispatchEvent({ receipt }, "receipt.v2", {})).toBe(false);
    expect(dispatchEvent({ receipt }, "typing", { chat_id: "c", user_id: "u" })).toBe(false);
    expect(dispatchEvent({ receipt }, "receipt", { chat_id: "c" })).toBe(false);
    expect(dispatchEvent({ receipt }, "receipt", "not an object")).toBe(false);
    expect(dispatchEvent({ receipt }, "receipt", { chat_id: "c", user_id: "u", read_seq: 4 })).toBe(true);
    expect(receipt).toHaveBeenCalledWith({ chat_id: "c", user_id: "u", read_seq: 4 });
  });

  test("a failing handler does not break dispatch", async () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(dispatchEvent({ to_device: () => Promise.reject(new Error("offline")) }, "to_device", undefined)).toBe(true);
    expect(
      dispatchEvent(
        {
          to_device: () => {
            throw new Error("bug");
          },
        },
        "to_device",
        {},
      ),
    ).toBe(true);
    spy.mockRestore();
  });
});
