import { describe, expect, it } from "vitest";
import { ApiError } from "../../api/errors";
import { ENVELOPE_LIMIT, estimateEnvelope } from "../../chat/content";
import { MemoryKv } from "../../store/kv";
import { Drafts, DRAFT_DELAY_MS } from "./drafts";
import { fitCard, LinkPreviews, PREVIEW_CACHE, previewAddress } from "./linkPreviews";

function manualTimers() {
  let now = 1000;
  const pending = new Map<number, { fn: () => void; at: number }>();
  let next = 1;
  return {
    now: () => now,
    setTimer: (fn: () => void, ms: number) => {
      pending.set(next, { fn, at: now + ms });
      return next++;
    },
    clearTimer: (h: unknown) => void pending.delete(h as number),
    advance(ms: number) {
      now += ms;
      for (const [id, t] of [...pending]) if (t.at <= now) {
        pending.delete(id);
        t.fn();
      }
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("drafts", () => {
  it("write 400 ms after the last change, keep only changes, and remove blank ones", async () => {
    const store = new MemoryKv();
    const timers = manualTimers();
    const drafts = new Drafts(store, timers);
    await drafts.load();
    drafts.set("c1", { body: "h", mentions: [] });
    timers.advance(300);
    drafts.set("c1", { body: "hello *you*", format: "md", mentions: ["u1"] });
    timers.advance(DRAFT_DELAY_MS - 1);
    await settle();
    expect(await store.get("draft:c1")).toBeUndefined();
    timers.advance(1);
    await settle();
    expect(await store.get("draft:c1")).toEqual({ body: "hello *you*", format: "md", mentions: ["u1"], updatedAt: 1300 });

    drafts.set("c1", { body: "   ", mentions: [] });
    timers.advance(DRAFT_DELAY_MS);
    await settle();
    expect(await store.get("draft:c1")).toBeUndefined();
    // A reply target alone is a draft.
    drafts.set("c1", { body: "", mentions: [], replyTo: "m9" });
    await drafts.flush();
    expect(await store.get("draft:c1")).toMatchObject({ body: "", replyTo: "m9" });
  });

  it("load once from stored keys, newest first, skipping entries without a text body", async () => {
    const store = new MemoryKv();
    await store.set("draft:a", { body: "older", updatedAt: 1 });
    await store.set("draft:b#root", { body: "newer", updatedAt: 5 });
    await store.set("draft:c", { body: 42 });
    const drafts = new Drafts(store, manualTimers());
    await Promise.all([drafts.load(), drafts.load()]);
    expect(drafts.list().map(([k]) => k)).toEqual(["b#root", "a"]);
    await drafts.clear("a");
    expect(await store.get("draft:a")).toBeUndefined();
    expect(drafts.getSnapshot().has("a")).toBe(false);
  });
});

describe("the address a card is about", () => {
  it.each([
    ["no address at all", "hello", undefined, null],
    ["the first web link", "see mailto:a@b.org and https://one.org then https://two.org", undefined, "https://one.org"],
    ["an explicit link", "[site](https://e.org/x) www.later.org", "md", "https://e.org/x"],
    ["a www address in text", "go to www.example.org.", "md", "https://www.example.org"],
    ["links inside code are not links", "`https://e.org`", "md", null],
    ["a list item before its nested list", "- a\n  - https://nested.org\n- https://second.org", "md", "https://second.org"],
  ])("%s", (_name, body, format, expected) => {
    expect(previewAddress(body, format)).toBe(expected);
  });
});

describe("link previews", () => {
  it("ask once per address at a time, remember no card for 404 and 422, and retry other failures", async () => {
    const asked: string[] = [];
    const answers: Record<string, () => Promise<unknown>> = {
      "https://card.org": async () => ({ title: "Card", url: "https://elsewhere" }),
      "https://none.org": async () => {
        throw new ApiError(404, "No preview.");
      },
      "https://slow.org": async () => {
        throw new ApiError(504, "Too slow.");
      },
    };
    const previews = new LinkPreviews({ fetchCard: (url) => (asked.push(url), answers[url]!()) });
    const [a, b] = await Promise.all([previews.card("https://card.org"), previews.card("https://card.org")]);
    expect(a).toEqual({ url: "https://card.org", title: "Card" });
    expect(b).toBe(a);
    expect(await previews.card("https://none.org")).toBeNull();
    expect(await previews.card("https://none.org")).toBeNull();
    expect(await previews.card("https://slow.org")).toBeNull();
    expect(await previews.card("https://slow.org")).toBeNull();
    expect(asked).toEqual(["https://card.org", "https://none.org", "https://slow.org", "https://slow.org"]);
    expect(previews.known("https://none.org")).toBeNull();
    expect(previews.known("https://slow.org")).toBeUndefined();
  });

  it("keep the last 100 addresses", async () => {
    const previews = new LinkPreviews({ fetchCard: async () => ({ title: "t" }) });
    for (let i = 0; i <= PREVIEW_CACHE; i++) await previews.card(`https://e.org/${i}`);
    expect(previews.known("https://e.org/0")).toBeUndefined();
    expect(previews.known(`https://e.org/${PREVIEW_CACHE}`)).toBeTruthy();
  });

  it("attach a card only while the message still fits, dropping the picture first", () => {
    const card = { url: "https://e.org", title: "T", image: "data:image/png;base64," + "A".repeat(60_000) };
    expect(fitCard("see https://e.org", 0, card, estimateEnvelope, ENVELOPE_LIMIT)).toBe(card);
    const long = "x".repeat(60_000) + " https://e.org";
    expect(fitCard(long, 0, card, estimateEnvelope, ENVELOPE_LIMIT)).toEqual({ url: "https://e.org", title: "T" });
    expect(fitCard(long, 0, { url: "https://e.org", image: card.image }, estimateEnvelope, ENVELOPE_LIMIT)).toBeNull();
  });
});
