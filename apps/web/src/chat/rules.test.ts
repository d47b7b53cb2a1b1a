// Content rules, size estimate, relations, stored-list cleaning and the lines people read.
import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { estimateEnvelope, ENVELOPE_LIMIT, sizeWarning, validateContent, validateLinkCard } from "./content";
import { applyRelation, cleanStored, keepNewerMarkers } from "./engine";
import { avatarTone, chatTitle, deliveryStatus, describeSystem, isMuted, previewOf, FAR_FUTURE } from "./texts";
import { timelineMessage } from "./fixtures";
import type { TimelineMessage, WireMessage } from "./types";

describe("content validation", () => {
  it.each([
    [{ type: "text", body: "hi", format: "html", mentions: ["u1", 3], junk: 1 }, { type: "text", body: "hi", mentions: ["u1"] }],
    [{ type: "text", body: 5 }, null],
    [{ type: "media", media: { mime: "image/png" } }, { type: "media", media: { mime: "image/png" }, kind: "photo" }],
    [{ type: "media", media: { mime: "application/pdf" }, album: { id: "a", index: 0, count: 2 } }, { type: "media", media: { mime: "application/pdf" }, kind: "file" }],
    [{ type: "media", kind: "voice", media: {}, transcript: "  words  " }, { type: "media", kind: "voice", media: {}, transcript: "words" }],
    [{ type: "location", lat: 91, lng: 0 }, null],
    [{ type: "location", lat: -90, lng: 180, title: "Edge" }, { type: "location", lat: -90, lng: 180, title: "Edge" }],
    [{ type: "location", lat: Number.NaN, lng: 0 }, null],
    [{ type: "poll", question: "Q", options: [] }, null],
    [{ type: "vote", poll_id: "p", options: [0, 1.5, -1, 2, "3"] }, { type: "vote", poll_id: "p", options: [0, 2] }],
    [{ type: "reaction", key: "" }, null],
    [{ type: "reaction", key: "x".repeat(65) }, null],
    [{ type: "edit", body: "b", format: "md" }, { type: "edit", body: "b", format: "md" }],
    [{ type: "call", call_id: "c", media: "video", event: "ringing" }, null],
    [{ type: "notice", event: "other" }, null],
    [{ type: "imported", source: "whatsapp", import_id: "i", messages: [{ id: 1 }] }, null],
    [{ type: "constructor" }, null],
    [{ type: "unknown" }, null],
    ["text", null],
  ])("%j gives %j", (input, expected) => {
    expect(validateContent(input)).toEqual(expected);
  });

  it("keeps a link card only when its address is in the body and it has something to show", () => {
    const body = "see https://www.example.org/a now";
    expect(validateLinkCard({ url: "https://www.example.org/a", title: "  A   title " }, body)).toEqual({ url: "https://www.example.org/a", title: "A title" });
    expect(validateLinkCard({ url: "https://example.org/b", title: "T" }, body)).toBeNull();
    expect(validateLinkCard({ url: "javascript:alert(1)", title: "T" }, "javascript:alert(1)")).toBeNull();
    expect(validateLinkCard({ url: "https://www.example.org/a" }, body)).toBeNull();
    const long = validateLinkCard({ url: "https://www.example.org/a", title: "x".repeat(400), image: "data:image/svg+xml;base64,AAAA", image_width: 5 }, body)!;
    expect(long.title).toBe("x".repeat(299) + "…");
    expect(long).not.toHaveProperty("image");
    expect(long).not.toHaveProperty("image_width");
  });
});

describe("the size estimate", () => {
  it("allows a body exactly at the limit and refuses one character more", () => {
    // 97758 ASCII characters: 97760 with quotes, + 400 + 16 = 98176 (a multiple of 16), + 128 =
    // 98304, times 4/3 = 131072 exactly.
    expect(estimateEnvelope("a".repeat(97758), 0)).toBe(ENVELOPE_LIMIT);
    expect(sizeWarning("a".repeat(97758), 0)).toEqual({ tooLong: false, text: "Long message: 100% of the most that can be sent." });
    expect(sizeWarning("a".repeat(97759), 0)).toMatchObject({ tooLong: true, text: expect.stringMatching(/^Too long to send\. Remove about \d+ characters\.$/) });
    expect(sizeWarning("short", 0)).toBeNull();
  });

  it("counts escapes, control characters and surrogate pairs by their JSON size", () => {
    expect(estimateEnvelope('"\\', 0)).toBe(estimateEnvelope("aaaa", 0));
    expect(estimateEnvelope("😀", 0)).toBe(estimateEnvelope("aaaa", 0));
    expect(estimateEnvelope("a", 1)).toBeGreaterThan(estimateEnvelope("a", 0));
  });
});

const msg = (over: Partial<TimelineMessage>): TimelineMessage => timelineMessage({ id: "t", ...over });
const rel = (kind: string, sender: string, relatesTo = "t"): WireMessage => ({ id: "r", chat_id: "c", seq: 2, sender_id: sender, created_at: "", kind, relates_to: relatesTo });

describe("relations", () => {
  it("apply edits from the sender only, move reactions, blank deletions, and ignore absent targets", () => {
    const list = [msg({})];
    expect(applyRelation(list, rel("edit", "bob"), { type: "edit", body: "x" })[0]!.edited).toBeNull();
    expect(applyRelation(list, rel("edit", "ann"), { type: "edit", body: "x", format: "md" })[0]).toMatchObject({ edited: "x", editedFormat: "md" });
    let reacted = applyRelation(list, rel("reaction", "bob"), { type: "reaction", key: "👍" });
    reacted = applyRelation(reacted, rel("reaction", "bob"), { type: "reaction", key: "🎉" });
    expect(reacted[0]!.reactions).toEqual({ "🎉": ["bob"] });
    expect(applyRelation(reacted, rel("reaction", "bob"), { type: "reaction", key: "🎉", remove: true })[0]!.reactions).toEqual({});
    expect(applyRelation(reacted, rel("delete", "ann"), null)[0]).toMatchObject({ deleted: true, content: null, problem: "deleted", reactions: {} });
    expect(applyRelation(list, rel("delete", "ann", "elsewhere"), null)).toBe(list);
  });

  it("clean stored lists: bad entries go, bad content becomes malformed, reactions keep strings", () => {
    const cleaned = cleanStored([
      { id: 1, seq: 1 },
      { ...msg({}), content: { type: "text", body: 7 }, reactions: { a: ["x", 2], b: [] }, edited: 3, editedFormat: "md" },
      "junk",
    ]);
    expect(cleaned).toHaveLength(1);
    expect(cleaned[0]).toMatchObject({ content: null, problem: "malformed", reactions: { a: ["x"] }, edited: null });
    expect(cleaned[0]).not.toHaveProperty("editedFormat");
  });
});

describe("lines", () => {
  const chat = { id: "c", kind: "group", members: [{ user: { id: "me", display_name: "Me Myself" } }, { user: { id: "bob", display_name: "Bob Builder" }, read_seq: 3, delivered_seq: 5 }] };
  it("describes system events", () => {
    expect(describeSystem({ event: "member_added", actor: "me", target: "bob" }, chat, "me")).toBe("You added Bob");
    expect(describeSystem({ event: "created", actor: "bob", title: "news" }, { ...chat, kind: "channel" }, "me")).toBe("Bob created #news");
    expect(describeSystem({ event: "disappearing", actor: "x", seconds: "0" }, chat, "me")).toBe("Someone turned off disappearing messages");
    expect(describeSystem({ event: "mystery" }, chat, "me")).toBeNull();
  });
  it("previews content and problems", () => {
    expect(previewOf({ type: "media", kind: "file", media: { name: "a.pdf" } }, null, "bob", "me")).toBe("a.pdf");
    expect(previewOf({ type: "call", media: "video", event: "missed", call_id: "c" }, null, "bob", "me")).toBe("Missed call");
    expect(previewOf({ type: "call", media: "video", event: "missed", call_id: "c" }, null, "me", "me")).toBe("Video call");
    expect(previewOf(null, "lost", "bob", "me")).toBe("Message can't be recovered");
    expect(previewOf({ type: "text", body: "a\n\nb" }, null, "bob", "me")).toBe("a b");
  });
  it("computes delivery, mute, titles and tones", () => {
    expect([2, 4, 6].map((s) => deliveryStatus(chat, s, "me"))).toEqual(["read", "delivered", "sent"]);
    expect(deliveryStatus({ id: "s", kind: "self", members: [{ user: { id: "me" } }] }, 1, "me")).toBe("sent");
    expect(isMuted({ id: "c", kind: "group", muted_until: "2000-01-01T00:00:00Z" })).toBe(false);
    expect(isMuted({ id: "c", kind: "group", muted_until: FAR_FUTURE })).toBe(true);
    expect(chatTitle({ id: "d", kind: "direct", members: [{ user: { id: "me" } }, { user: { id: "bob" } }], title: "" }, "me")).toBe("Someone");
    expect(chatTitle({ id: "g", kind: "group" }, "me")).toBe("Unnamed group");
    // h = "ab" -> (97*31 + 98) = 3105; 3105 % 7 = 4 -> sand
    expect(avatarTone({ id: "ab", kind: "group" }, "me")).toBe("sand");
  });
});

describe("the retry schedule", () => {
  it("doubles from one second to at most thirty, turns a long wait failed while online, and retries afresh", async () => {
    const { Messaging } = await import("./engine");
    const { MemoryKv } = await import("../store/kv");
    const timers: { fn: () => void; ms: number }[] = [];
    let now = 1_000_000;
    let up = false;
    const m = new Messaging({
      api: {} as never,
      store: new MemoryKv(),
      me: "me",
      crypto: {
        encrypt: async () => {
          if (!up) throw new TypeError("fetch failed");
          throw new ApiError(403, "No.");
        },
        decrypt: async () => ({ ok: false, reason: "missing_key" }),
      },
      online: () => true,
      now: () => now,
      setTimer: (fn, ms) => timers.push({ fn, ms }),
      clearTimer: () => undefined,
    });
    m.putChat({ id: "c", kind: "direct", members: [{ user: { id: "me" } }, { user: { id: "bob" } }], member_count: 2 });
    await m.openChat("c").catch(() => undefined);
    expect(await m.send("c", { type: "text", body: "x" })).toBe("queued");
    // Each attempt sets its own time limit first; the retry timer is the last one set after it.
    const delays: number[] = [];
    for (let i = 0; i < 7; i++) {
      const retry = timers.at(-1)!;
      delays.push(retry.ms);
      retry.fn();
      await new Promise((r) => setTimeout(r, 5));
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(m.list("c")[0]!.status).toBe("sending");
    now += 120_001;
    await m.flushOutbox();
    expect(m.list("c")[0]!.status).toBe("failed");
    up = true;
    expect(await m.retry("c", m.list("c")[0]!.clientId!)).toBe("refused");
    expect(m.list("c")[0]!.status).toBe("failed");
    expect(await m.hasUnsent()).toBe(false);
    m.stop();
  });
});

describe("markers in a fetched chat record", () => {
  const member = (id: string, read: number, delivered: number) => ({ user: { id, display_name: id }, read_seq: read, delivered_seq: delivered });
  const record = (...members: ReturnType<typeof member>[]) => ({ id: "c", kind: "group", members }) as never;
  it.each([
    ["a receipt that came while the record was on its way is kept", [member("me", 5, 5), member("ann", 7, 7)], [member("me", 5, 5), member("ann", 4, 6)], { me: [5, 5], ann: [7, 7] }],
    ["newer fetched markers win", [member("me", 5, 5), member("ann", 2, 3)], [member("me", 5, 5), member("ann", 4, 6)], { me: [5, 5], ann: [4, 6] }],
    ["the user's own markers move back when the user marked a message unread", [member("me", 9, 9), member("ann", 4, 6)], [member("me", 3, 9), member("ann", 4, 6)], { me: [3, 9], ann: [4, 6] }],
    ["a member that is new in the record keeps its markers", [member("me", 5, 5)], [member("me", 5, 5), member("bo", 1, 2)], { me: [5, 5], bo: [1, 2] }],
  ])("%s", (_, known, fetched, expected) => {
    const merged = keepNewerMarkers(record(...fetched), record(...known), "me");
    const got = Object.fromEntries((merged.members ?? []).map((m) => [m.user.id, [m.read_seq, m.delivered_seq]]));
    expect(got).toEqual(expected);
  });
});
