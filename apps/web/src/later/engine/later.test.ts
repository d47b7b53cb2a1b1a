import { describe, expect, test } from "vitest";
import type { ChatRecord } from "../../api/types";
import type { Content } from "../../chat/content";
import { MemoryKv } from "../../store/kv";
import type { WireReminder, WireScheduled } from "../types";
import { Later } from "./later";
import { CHAT_GONE, TEXT_ONLY } from "./scheduled";
import type { LaterTransport } from "./transport";

const T0 = Date.UTC(2026, 5, 1, 10, 0);
const text = (body: string): Content => ({ type: "text", body });
const chatWith = (...ids: string[]): ChatRecord => ({ id: "c1", kind: "group", members: ids.map((id) => ({ user: { id } })) }) as ChatRecord;

/** A service that holds scheduled messages and reminders in memory, and a clock the test moves. */
function setup(opts: { chat?: ChatRecord | null } = {}) {
  let chat = opts.chat === undefined ? chatWith("me", "bob", "cat") : opts.chat;
  let now = T0;
  const held: WireScheduled[] = [];
  const replaced: { id: string; envelope: unknown }[] = [];
  let reminders: WireReminder[] = [];
  const timers: { fn: () => void; at: number }[] = [];
  const transport = {
    schedule: async (chatId: string, body: Record<string, unknown>) => {
      const w = { id: `s${held.length + 1}`, chat_id: chatId, client_id: String(body.client_id), send_at: String(body.send_at), thread_root: (body.thread_root as string | undefined) ?? null };
      held.push(w);
      return w;
    },
    scheduled: async () => [...held],
    sendNow: async (id: string) => void held.splice(held.findIndex((w) => w.id === id), 1),
    reschedule: async (id: string, body: { envelope?: unknown }) => void (body.envelope && replaced.push({ id, envelope: body.envelope })),
    reminders: async () => reminders,
  } as unknown as LaterTransport;
  const store = new MemoryKv();
  const encrypted: string[][] = [];
  const synced: string[] = [];
  const later = new Later({
    transport,
    store,
    messaging: { fullChat: async () => chat, list: () => [], decode: async () => { throw new Error("no"); }, syncChat: async (id) => void synced.push(id), syncThread: async (id, root) => void synced.push(`${id}#${root}`) },
    crypto: { encrypt: async (c: { members: { user: { id: string } }[] }) => { const ids = c.members.map((m) => m.user.id).sort(); encrypted.push(ids); return { for: ids }; } },
    now: () => now,
    setTimer: (fn, ms) => timers.push({ fn, at: now + ms }),
    clearTimer: () => timers.splice(0),
    uuid: () => `u${Math.random().toString(36).slice(2)}`,
  });
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers.splice(0).filter((t) => t.at <= now)) t.fn();
  };
  return { later, store, held, replaced, encrypted, synced, advance, setChat: (c: ChatRecord | null) => (chat = c), setReminders: (r: WireReminder[]) => (reminders = r) };
}

describe("scheduled messages", () => {
  test("a held message is encrypted again from its sealed copy when the chat's members change, and only then", async () => {
    const s = setup();
    const item = await s.later.schedule("c1", text("see you"), T0 + 3600_000);
    expect(await s.store.get(`scheduled:${item.clientId}`)).toEqual({ content: text("see you"), members: ["bob", "cat", "me"] });

    await s.later.membersChanged(chatWith("me", "bob", "cat"));
    expect(s.replaced).toEqual([]);

    // Cat leaves before the time: the held envelope is replaced by one for the members of now.
    s.setChat(chatWith("me", "bob"));
    await s.later.membersChanged(chatWith("me", "bob"));
    expect(s.replaced).toEqual([{ id: item.id, envelope: { for: ["bob", "me"] } }]);
    expect(await s.store.get(`scheduled:${item.clientId}`)).toEqual({ content: text("see you"), members: ["bob", "me"] });
  });

  test.each([
    ["only text is held", { chat: chatWith("me", "bob") }, { type: "poll", question: "?" } as unknown as Content, TEXT_ONLY],
    ["a chat the user left", { chat: null }, text("hi"), CHAT_GONE],
  ])("refuses %s with the sentence and keeps no copy", async (_name, opts, content, sentence) => {
    const s = setup(opts);
    await expect(s.later.schedule("c1", content, T0 + 3600_000)).rejects.toThrow(sentence);
    expect(s.held).toEqual([]);
    expect(await s.store.keys("scheduled:")).toEqual([]);
  });

  test("a reply held for a thread goes to the service with its root, is left out of the chat's own list, and Send now syncs the thread", async () => {
    const s = setup();
    await s.later.schedule("c1", text("in the chat"), T0 + 3600_000);
    const reply = await s.later.schedule("c1", text("in the thread"), T0 + 7200_000, { threadRoot: "root1" });
    expect(s.held.map((w) => w.thread_root)).toEqual([null, "root1"]);
    expect(reply.threadRoot).toBe("root1");
    expect(s.later.getSnapshot().scheduled!.map((x) => x.content)).toEqual([text("in the chat"), text("in the thread")]);
    expect(s.later.scheduledIn("c1").map((x) => x.content)).toEqual([text("in the chat")]);

    await s.later.sendScheduledNow(reply.id);
    expect(s.synced.sort()).toEqual(["c1", "c1#root1"]);
    expect(s.later.getSnapshot().scheduled!.map((x) => x.content)).toEqual([text("in the chat")]);
  });

  test("copies of messages the service no longer holds are dropped on load", async () => {
    const s = setup();
    const item = await s.later.schedule("c1", text("kept"), T0 + 3600_000);
    await s.store.set("scheduled:gone", { content: text("sent elsewhere"), members: [] });
    await s.later.loadScheduled();
    expect(await s.store.keys("scheduled:")).toEqual([`scheduled:${item.clientId}`]);
  });
});

describe("reminders", () => {
  const reminder = (id: string, at: number, notified = false): WireReminder => ({ id, chat_id: "c1", message: null, remind_at: new Date(at).toISOString(), notified });

  test("the device's timer tells once at each reminder's time, also for one the service marked meanwhile", async () => {
    const s = setup();
    const told: string[] = [];
    s.later.onReminderDue((r) => told.push(r.id));
    s.setReminders([reminder("r1", T0 + 60_000), reminder("r2", T0 + 120_000)]);
    await s.later.loadReminders();
    expect(told).toEqual([]);
    s.advance(61_000);
    expect(told).toEqual(["r1"]);
    // The service reaches r2 first and says so; this device still tells, since it saw it waiting.
    s.setReminders([reminder("r1", T0 + 60_000, true), reminder("r2", T0 + 120_000, true)]);
    s.advance(60_000);
    await s.later.onRemindersUpdated();
    expect(told).toEqual(["r1", "r2"]);
    await s.later.loadReminders();
    expect(told).toEqual(["r1", "r2"]);
  });

  test("one that came due while the device was off shows as due without a notice", async () => {
    const s = setup();
    const told: string[] = [];
    s.later.onReminderDue((r) => told.push(r.id));
    s.setReminders([reminder("r1", T0 - 60_000, true)]);
    await s.later.loadReminders();
    expect(told).toEqual([]);
    expect(s.later.dueReminders().map((r) => r.id)).toEqual(["r1"]);
  });
});
