import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { listen, signUp, startTestService, type TestService, type TestUser } from "./helpers.ts";

const MEDIA = { url: "ws://127.0.0.1:7880", apiKey: "testkey", apiSecret: "a test secret that is long enough to sign" };

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService({ mediaServer: MEDIA });
});
afterAll(() => svc.close());

/** The claims of a media server access token (a JWT); its signature is the server's business. */
const claims = (token: string) => JSON.parse(Buffer.from(token.split(".")[1]!, "base64url").toString("utf8"));

async function direct(a: TestUser, b: TestUser): Promise<string> {
  return (await a.api("POST", "/api/chats", { kind: "direct", user_id: b.id })).body.id;
}

const stateOf = (record: any, userId: string) => record.participants.find((p: any) => p.user_id === userId)?.state;

describe("call signalling", () => {
  it("rings the callee, grants a room for that call only, and ends with both records settled", async () => {
    const ann = await signUp(svc, "Ann");
    const bob = await signUp(svc, "Bob");
    const chat = await direct(ann, bob);
    const bobSocket = await listen(svc.url, { token: bob.token });
    try {
      const start = await ann.api("POST", `/api/chats/${chat}/calls`, { media: "video" });
      expect(start.status).toBe(200);
      const call = start.body.call;
      expect(start.body).toMatchObject({ livekit_url: MEDIA.url, created: true });
      expect(call).toMatchObject({ chat_id: chat, media: "video", huddle: false, started_by: ann.id, answered_at: null, ended_at: null });
      expect(stateOf(call, ann.id)).toBe("joined");
      expect(stateOf(call, bob.id)).toBe("ringing");
      const grant = claims(start.body.token);
      expect(grant.sub).toBe(ann.id);
      expect(grant.video).toMatchObject({ room: call.id, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true });

      const rung = await bobSocket.next("call.ring", (r) => r.id === call.id);
      expect(stateOf(rung, bob.id)).toBe("ringing");
      expect((await bob.api("POST", `/api/calls/${call.id}/ringing`)).status).toBe(204);
      const acknowledged = (await ann.api("GET", `/api/calls/${call.id}`)).body;
      expect(acknowledged.participants.find((p: any) => p.user_id === bob.id).ringing_at).toBeTruthy();

      const join = await bob.api("POST", `/api/calls/${call.id}/join`);
      expect(join.status).toBe(200);
      expect(join.body.created).toBe(false);
      expect(claims(join.body.token)).toMatchObject({ sub: bob.id, video: { room: call.id } });
      expect(join.body.call.answered_at).toBeTruthy();

      // Pressing call in a chat whose call is running joins that call: one call, one key.
      const again = await bob.api("POST", `/api/chats/${chat}/calls`, { media: "voice" });
      expect(again.body).toMatchObject({ created: false, call: { id: call.id } });

      const left = await bob.api("POST", `/api/calls/${call.id}/leave`);
      expect(left.body.ended_at).toBeTruthy();
      const ended = await bobSocket.next("call.updated", (r) => r.id === call.id && !!r.ended_at);
      expect(ended.answered_at).toBe(join.body.call.answered_at);

      for (const user of [ann, bob]) {
        const history = (await user.api("GET", "/api/calls")).body;
        expect(history[0]).toMatchObject({ id: call.id, ended_at: left.body.ended_at });
      }
      // A ring for an ended call is refused, and joining it says so in one sentence.
      expect((await bob.api("POST", `/api/calls/${call.id}/ringing`)).status).toBe(409);
      const late = await bob.api("POST", `/api/calls/${call.id}/join`);
      expect([late.status, late.body.detail]).toEqual([409, "This call has ended."]);
    } finally {
      bobSocket.close();
    }
  });

  it("settles unanswered calls: all declined, or the caller gave up (missed)", async () => {
    const ann = await signUp(svc, "caller");
    const bob = await signUp(svc, "first");
    const cat = await signUp(svc, "second");
    const group = (await ann.api("POST", "/api/chats", { kind: "group", title: "Trio", member_ids: [bob.id, cat.id] })).body.id;

    const declined = (await ann.api("POST", `/api/chats/${group}/calls`, { media: "voice" })).body.call;
    const once = await bob.api("POST", `/api/calls/${declined.id}/decline`);
    expect(once.body.ended_at).toBeNull();
    const twice = await cat.api("POST", `/api/calls/${declined.id}/decline`);
    expect(twice.body.ended_at).toBeTruthy();
    expect([stateOf(twice.body, bob.id), stateOf(twice.body, cat.id)]).toEqual(["declined", "declined"]);

    const missed = (await ann.api("POST", `/api/chats/${group}/calls`, { media: "video" })).body.call;
    expect(missed.id).not.toBe(declined.id);
    const gaveUp = await ann.api("POST", `/api/calls/${missed.id}/leave`);
    expect(gaveUp.body.ended_at).toBeTruthy();
    expect(gaveUp.body.answered_at).toBeNull();
    expect([stateOf(gaveUp.body, bob.id), stateOf(gaveUp.body, cat.id)]).toEqual(["missed", "missed"]);
  });

  it("keeps a group call going while two remain and marks a callee busy in another call", async () => {
    const ann = await signUp(svc, "host");
    const bob = await signUp(svc, "guest");
    const cat = await signUp(svc, "late");
    const dan = await signUp(svc, "busy");
    const group = (await ann.api("POST", "/api/chats", { kind: "group", title: "Four", member_ids: [bob.id, cat.id, dan.id] })).body.id;
    const other = await direct(dan, bob);
    // Dan is already in a call of his own (Bob has not answered it yet).
    const dansCall = (await dan.api("POST", `/api/chats/${other}/calls`, { media: "voice" })).body.call;

    const call = (await ann.api("POST", `/api/chats/${group}/calls`, { media: "voice" })).body.call;
    expect(call.participants.find((p: any) => p.user_id === dan.id)).toMatchObject({ state: "ringing", busy: true });
    await bob.api("POST", `/api/calls/${call.id}/join`);
    await cat.api("POST", `/api/calls/${call.id}/join`);
    expect((await ann.api("POST", `/api/calls/${call.id}/leave`)).body.ended_at).toBeNull();
    expect((await bob.api("POST", `/api/calls/${call.id}/leave`)).body.ended_at).toBeTruthy();
    await dan.api("POST", `/api/calls/${dansCall.id}/leave`);
  });

  it("refuses calls to outsiders, from outsiders, and without a media server", async () => {
    const ann = await signUp(svc, "member");
    const bob = await signUp(svc, "other");
    const eve = await signUp(svc, "outsider");
    const chat = await direct(ann, bob);
    const call = (await ann.api("POST", `/api/chats/${chat}/calls`, { media: "voice" })).body.call;

    expect((await eve.api("POST", `/api/chats/${chat}/calls`, { media: "voice" })).status).toBe(404);
    for (const [method, path] of [
      ["POST", `/api/calls/${call.id}/join`],
      ["POST", `/api/calls/${call.id}/ringing`],
      ["POST", `/api/calls/${call.id}/decline`],
      ["POST", `/api/calls/${call.id}/leave`],
      ["GET", `/api/calls/${call.id}`],
    ] as const) {
      expect([path, (await eve.api(method, path)).status]).toEqual([path, 404]);
    }
    expect((await eve.api("GET", "/api/calls")).body).toEqual([]);
    expect((await ann.api("POST", `/api/chats/${chat}/calls`, { media: "smoke" })).status).toBe(400);
    await ann.api("POST", `/api/calls/${call.id}/leave`);

    const bare = await startTestService();
    try {
      const a = await signUp(bare, "a");
      const b = await signUp(bare, "b");
      const res = await a.api("POST", `/api/chats/${await direct(a, b)}/calls`, { media: "voice" });
      expect([res.status, res.body.detail]).toEqual([503, "Calls are not available on this server, because it has no media server."]);
      expect((await a.api("GET", "/api/calls")).body).toEqual([]);
    } finally {
      await bare.close();
    }
  });
});

describe("calls whose people went away", () => {
  it("takes out someone who left the media room without a word, and ends the call", async () => {
    // A stand-in for the media server's room API: it answers who is in a room.
    const inRoom = new Map<string, string[]>();
    const { createServer } = await import("node:http");
    const roomApi = createServer((req, res) => {
      let body = "";
      req.on("data", (c: Buffer) => (body += c.toString()));
      req.on("end", () => {
        const room = (JSON.parse(body || "{}") as { room?: string }).room ?? "";
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ participants: (inRoom.get(room) ?? []).map((identity) => ({ identity })) }));
      });
    });
    await new Promise<void>((r) => roomApi.listen(0, "127.0.0.1", r));
    const port = (roomApi.address() as { port: number }).port;
    const watched = await startTestService({ mediaServer: { ...MEDIA, url: `ws://127.0.0.1:${port}` }, callWatch: { everyMs: 100, connectGraceMs: 0 } });
    try {
      const ann = await signUp(watched, "stays");
      const bob = await signUp(watched, "leaves");
      const chat = await direct(ann, bob);
      const call = (await ann.api("POST", `/api/chats/${chat}/calls`, { media: "voice" })).body.call;
      inRoom.set(call.id, [ann.id, bob.id]);
      await bob.api("POST", `/api/calls/${call.id}/join`);
      await new Promise((r) => setTimeout(r, 500));
      // Both are in the room: the call goes on.
      expect((await ann.api("GET", `/api/calls/${call.id}`)).body.ended_at).toBeNull();
      // Bob's tab closes: he vanishes from the room, and the call of two ends.
      inRoom.set(call.id, [ann.id]);
      let record: any = null;
      for (let i = 0; i < 50 && !record?.ended_at; i++) {
        await new Promise((r) => setTimeout(r, 100));
        record = (await ann.api("GET", `/api/calls/${call.id}`)).body;
      }
      expect(record.ended_at).toBeTruthy();
      expect(record.answered_at).toBeTruthy();
    } finally {
      await watched.close();
      roomApi.close();
    }
  });
});
