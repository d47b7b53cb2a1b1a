// @vitest-environment happy-dom
// The open chat against a fake service: the thread panel, the page around a linked message,
// message info and deleting a selection. Encryption is a pass-through here; the engine, the
// session and the routes are the real ones.
import { act } from "react";
import { afterEach, describe, expect, test } from "vitest";
import { json, later } from "../../session/testing";
import { bodies, bubble, button, cleanUp, click, mount, service, type } from "./chatTesting";
import { text, until } from "./screenTesting";

afterEach(cleanUp);

describe("the thread panel", () => {
  test("opens from the root's summary, counts replies, answers in the thread and closes back to the chat", async () => {
    const svc = service(3);
    const rootAt = svc.records[0]!;
    svc.add({ thread_root: "m1", body: "first reply", sender_id: "bob" });
    const second = svc.add({ thread_root: "m1", body: "second reply", sender_id: "ann" });
    Object.assign(rootAt, { reply_count: 2, last_reply_at: second.created_at });
    const { router, calls } = mount("/chats/c1", svc);
    // The file's first screen loads its modules cold, which on a busy machine takes a while.
    await until(() => !!bubble("msg 1"), 10_000);
    const last = new Date(second.created_at);
    const clock = `${String(last.getHours()).padStart(2, "0")}:${String(last.getMinutes()).padStart(2, "0")}`;
    const summary = bubble("msg 1")!.querySelector<HTMLButtonElement>(".thread-summary")!;
    expect(summary.textContent).toBe(`2 replies · last at ${clock}`);
    expect(bodies()).not.toContain("first reply");

    click(summary);
    expect(router.state.location.search).toBe("?thread=m1");
    const panel = () => document.querySelector<HTMLElement>("aside.thread-panel")!;
    await until(() => !!panel() && bodies(panel()).includes("second reply"));
    expect(bodies(panel())).toEqual(["msg 1", "first reply", "second reply"]);
    expect(panel().querySelector(".thread-divider")!.textContent).toBe("2 replies");
    expect(calls).toContain("GET /api/chats/c1/messages");

    await type(panel().querySelector<HTMLElement>('[role="textbox"]')!, "third reply");
    await act(async () => panel().querySelector("form")!.requestSubmit());
    await until(() => bubble("third reply", panel())?.dataset.status === "sent");
    expect(svc.posted.at(-1)).toMatchObject({ kind: "message", thread_root: "m1" });
    expect(panel().querySelector(".thread-divider")!.textContent).toBe("3 replies");
    await until(() => bubble("msg 1")!.querySelector(".thread-summary")!.textContent!.startsWith("3 replies"));
    // The main timeline does not show thread replies.
    expect(bodies(document.querySelector("main")!)).not.toContain("third reply");

    click(button("Close thread"));
    await until(() => !panel());
    expect(router.state.location.pathname).toBe("/chats/c1");
    expect(router.state.location.search).toBe("");
  }, 20_000);
});

describe("scheduling in a thread", () => {
  test("Send later in the thread holds a reply with its root; the chat's sheet leaves it out and the Later screen lists it", async () => {
    const tomorrow = new Date(Date.now() + 86_400_000).toISOString();
    const held: Record<string, unknown>[] = [
      { id: "s1", chat_id: "c1", client_id: "k1", send_at: tomorrow, thread_root: null },
      { id: "s2", chat_id: "c1", client_id: "k2", send_at: tomorrow, thread_root: "m1" },
    ];
    const posted: Record<string, unknown>[] = [];
    const svc = service(3, {
      "GET /api/scheduled": () => held,
      "POST /api/chats/c1/scheduled": (body) => {
        const b = body as Record<string, unknown>;
        posted.push(b);
        const record = { id: `s${held.length + 1}`, chat_id: "c1", client_id: b.client_id, send_at: b.send_at, thread_root: b.thread_root ?? null };
        held.push(record);
        return record;
      },
    });
    const { router } = mount("/chats/c1?thread=m1", svc, { later: true });
    const panel = () => document.querySelector<HTMLElement>("aside.thread-panel")!;
    await until(() => !!panel() && bodies(panel()).includes("msg 1"), 10_000);
    // Two are held in this chat, one of them in the thread: the chat counts its own alone.
    await until(() => text().includes("1 scheduled message"));
    click(button("1 scheduled message"));
    const sheet = () => document.querySelector<HTMLElement>('[role="dialog"][aria-label="Scheduled messages"]')!;
    expect(sheet().querySelectorAll(".later-list li")).toHaveLength(1);
    click(button("Close", sheet()));

    await type(panel().querySelector<HTMLElement>('[role="textbox"]')!, "held reply");
    click(button("Send later", panel()));
    const times = document.querySelector<HTMLElement>('[role="dialog"][aria-label="Send later"]')!;
    click([...times.querySelectorAll("button")].find((b) => b.textContent!.startsWith("Tomorrow morning"))!);
    await until(() => text().includes("Scheduled for tomorrow at 09:00."));
    expect(posted).toEqual([expect.objectContaining({ thread_root: "m1", envelope: { plain: { type: "text", body: "held reply" } } })]);
    expect(panel().querySelector('[role="textbox"]')!.textContent).toBe("");
    // Nothing was sent now, and the chat still counts only its own.
    expect(svc.posted).toEqual([]);
    expect(text()).toContain("1 scheduled message");

    await act(() => router.navigate("/later"));
    await until(() => !!document.querySelector('[role="tab"]'), 10_000);
    // The tab counts what waits, the thread replies included.
    click(button("Scheduled (3)"));
    await until(() => document.querySelectorAll(".later-list li").length === 3);
    const rows = [...document.querySelectorAll(".later-list li")].map((li) => li.textContent!);
    expect(rows.filter((r) => r.includes("Reply in a thread"))).toHaveLength(2);
    expect(rows.find((r) => r.includes("held reply"))).toContain("Reply in a thread");
  }, 20_000);
});

describe("the page around a linked message", () => {
  test("a message link opens the page around an unloaded message, highlighted, until the user goes to the newest", async () => {
    const svc = service(120);
    const { router, calls } = mount("/m/c1/m10", svc);
    await until(() => bubble("msg 10")?.classList.contains("highlighted") === true);
    expect(router.state.location.pathname).toBe("/chats/c1");
    expect(calls).toContain("GET /api/chats/c1/messages/m10/context");
    // More follows the page, so the loaded newest messages wait behind the gap.
    expect(bodies()).toEqual(["msg 5", "msg 6", "msg 7", "msg 8", "msg 9", "msg 10", "msg 11", "msg 12", "msg 13", "msg 14", "msg 15"]);
    await until(() => !bubble("msg 10")!.classList.contains("highlighted"), 4000);

    // Near the top, the page grows backwards until the chat's start; near the bottom, forwards.
    const timeline = document.querySelector<HTMLElement>('[data-testid="timeline"]')!;
    const scrollTo = (top: number) => {
      Object.defineProperty(timeline, "scrollHeight", { configurable: true, value: 2000 });
      Object.defineProperty(timeline, "clientHeight", { configurable: true, value: 500 });
      timeline.scrollTop = top;
      act(() => void timeline.dispatchEvent(new Event("scroll")));
    };
    expect(text()).not.toContain("Messages in this chat are end-to-end encrypted.");
    scrollTo(10);
    await until(() => bodies()[0] === "msg 1");
    expect(calls).toContain("GET /api/chats/c1/messages/m5/context");
    expect(text()).toContain("Messages in this chat are end-to-end encrypted.");
    scrollTo(1450);
    await until(() => bodies().at(-1) === "msg 20");
    expect(bodies()).not.toContain("msg 120");

    click(button("Go to the newest message"));
    await until(() => bodies().at(-1) === "msg 120");
    expect(bodies()).not.toContain("msg 10");
    // The highlight's own fade takes 2.5 s of this, so the default 5 s leaves no room on a busy machine.
  }, 15_000);

  test("a loaded message is highlighted without a fetch; a thread reply opens its thread; a missing one says why", async () => {
    const svc = service(60);
    svc.add({ thread_root: "m2", body: "in the thread" });
    const { router, calls } = mount("/chats/c1", svc);
    await until(() => !!bubble("msg 60"));
    await act(async () => router.navigate("/chats/c1?m=m55"));
    await until(() => bubble("msg 55")?.classList.contains("highlighted") === true);
    expect(calls.filter((c) => c.endsWith("/context"))).toEqual([]);

    await act(async () => router.navigate("/chats/c1?m=m61"));
    await until(() => router.state.location.search.includes("thread=m2"));
    const panel = () => document.querySelector<HTMLElement>("aside.thread-panel");
    await until(() => bubble("in the thread", panel() ?? document)?.classList.contains("highlighted") === true);
    await until(() => !router.state.location.search.includes("m="));
    click(button("Close thread"));
    await until(() => !panel());
    await new Promise((r) => setTimeout(r, 100));
    expect(panel()).toBeNull();

    await act(async () => router.navigate("/chats/c1?m=m999"));
    await until(() => text().includes("This message is not available to you. It may have been deleted, or you are not in this chat."));
  });

  test("another failure shows the service's own words", async () => {
    const svc = service(3, { "GET /api/chats/c1/messages/m77/context": () => json(500, { detail: "The service is resting." }) });
    const { router } = mount("/chats/c1", svc);
    await until(() => !!bubble("msg 3"));
    await act(async () => router.navigate("/chats/c1?m=m77"));
    await until(() => document.querySelector('[role="alert"]')?.textContent === "The service is resting.");
  });
});

describe("message info", () => {
  test("shows loading, then when it was sent and how far each recipient got", async () => {
    const answer = later<unknown>();
    const svc = service(2, { "GET /api/chats/c1/messages/m2/info": () => answer.promise });
    mount("/chats/c1", svc);
    await until(() => !!bubble("msg 2"));
    expect(() => button("Info", bubble("msg 1")!)).toThrow();
    click(button("Info", bubble("msg 2")!));
    const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
    expect(dialog()!.textContent).toContain("Loading message info.");
    const today = new Date();
    today.setHours(8, 5, 0, 0);
    answer.resolve({
      sent_at: today.toISOString(),
      recipients: [
        { user_id: "ann", read: true, read_at: today.toISOString(), delivered: true, delivered_at: null },
        { user_id: "bob", read: false, read_at: null, delivered: false, delivered_at: null },
      ],
    });
    await until(() => dialog()!.textContent!.includes("Sent today at 08:05"));
    expect([...dialog()!.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Ann LeeRead today at 08:05", "Bob StoneNot delivered yet"]);
    click(button("Close", dialog()!));
    expect(dialog()).toBeNull();
  });

  test.each([
    ["nobody else", () => ({ sent_at: new Date().toISOString(), recipients: [] }), "There is nobody else in this chat yet."],
    ["a failure", () => json(500, {}), "Message info could not be loaded."],
  ])("with %s", async (_, route, line) => {
    mount("/chats/c1", service(2, { "GET /api/chats/c1/messages/m2/info": route }));
    await until(() => !!bubble("msg 2"));
    click(button("Info", bubble("msg 2")!));
    await until(() => document.querySelector('[role="dialog"]')!.textContent!.includes(line));
  });
});

describe("selections", () => {
  test("several own messages picked with Ctrl-click are deleted for everyone in one go", async () => {
    const svc = service(4);
    mount("/chats/c1", svc);
    await until(() => !!bubble("msg 4"));
    click(bubble("msg 2")!, { ctrlKey: true });
    click(bubble("msg 4")!, { metaKey: true });
    expect(text()).toContain("2 selected");
    click(button("Delete", document.querySelector(".selection-bar")!));
    const confirm = document.querySelector<HTMLElement>('[role="alertdialog"]')!;
    expect(confirm.textContent).toContain("Delete 2 messages?");
    expect(confirm.textContent).toContain("Delete for everyone removes them for everyone in this chat. Delete for me removes them from your devices only. This cannot be undone.");
    click(button("Delete for everyone", confirm));
    await until(() => svc.deleted.length === 2);
    expect(svc.deleted.sort()).toEqual(["m2", "m4"]);
    expect(document.querySelector(".selection-bar")).toBeNull();
  });

  test("a selection with someone else's message and a failed echo deletes for me and discards the echo", async () => {
    const svc = service(2, { "POST /api/chats/c1/messages": () => json(403, { detail: "No." }) });
    mount("/chats/c1", svc);
    await until(() => !!bubble("msg 2"));
    await type(document.querySelector<HTMLElement>('[role="textbox"][aria-label="Message"]')!, "never stored");
    await act(async () => document.querySelector<HTMLFormElement>("form.composer")!.requestSubmit());
    await until(() => bubble("never stored")?.dataset.status === "failed");
    click(button("Select", bubble("msg 1")!));
    click(bubble("msg 2")!);
    click(bubble("never stored")!);
    expect(text()).toContain("3 selected");
    click(button("Delete", document.querySelector(".selection-bar")!));
    const confirm = document.querySelector<HTMLElement>('[role="alertdialog"]')!;
    expect(confirm.textContent).toContain("Delete 3 messages for you?They are removed from all your devices. Others in the chat keep them.");
    expect(() => button("Delete for everyone", confirm)).toThrow();
    click(button("Delete for me", confirm));
    await until(() => svc.hidden.length === 1 && !bubble("never stored") && !bubble("msg 1"));
    expect(svc.hidden[0]).toEqual(["m1", "m2"]);
    expect(svc.deleted).toEqual([]);
  });
});

describe("message bodies", () => {
  test("an album shows as one bubble and is selected and deleted as a whole", async () => {
    const svc = service(1);
    const photo = (index: number) => ({ plain: { type: "media", kind: "photo", media: { key: "k", file_key: "a2V5", iv: "aXY=", sha256: "c2hh", mime: "image/png" }, album: { id: "al", index, count: 2 } } });
    svc.add({ sender_id: "me", envelope: photo(1) });
    svc.add({ sender_id: "me", envelope: photo(0) });
    mount("/chats/c1", svc);
    await until(() => !!document.querySelector("article.album"));
    const album = document.querySelector<HTMLElement>("article.album")!;
    expect([...album.querySelectorAll("li")].map((li) => li.dataset.id)).toEqual(["m3", "m2"]);
    click(button("Select", album));
    expect(text()).toContain("2 selected");
    click(button("Delete", document.querySelector(".selection-bar")!));
    click(button("Delete for everyone", document.querySelector<HTMLElement>('[role="alertdialog"]')!));
    await until(() => svc.deleted.length === 2);
  });

  test("a poll counts the last vote of each person, takes the user's vote and names the voters", async () => {
    const svc = service(0);
    svc.add({ sender_id: "ann", envelope: { plain: { type: "poll", question: "Lunch?", options: ["Soup", "Salad"] } } });
    svc.add({ sender_id: "bob", kind: "vote", relates_to: "m1", envelope: { plain: { type: "vote", poll_id: "m1", options: [0] } } });
    svc.add({ sender_id: "bob", kind: "vote", relates_to: "m1", envelope: { plain: { type: "vote", poll_id: "m1", options: [1] } } });
    mount("/chats/c1", svc);
    const poll = () => document.querySelector<HTMLElement>(".poll")!;
    await until(() => !!document.querySelector(".poll"));
    expect(poll().querySelector(".poll-summary")!.textContent).toBe("1 person has voted. See who.");
    expect([...poll().querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Soup 0", "Salad 1"]);
    click(button("Soup 0", poll()));
    await until(() => poll().querySelector(".poll-summary")!.textContent === "2 people have voted. See who.");
    await until(() => svc.posted.length === 1);
    expect(svc.posted[0]).toMatchObject({ kind: "vote", relates_to: "m1" });
    expect(document.querySelectorAll("article.bubble")).toHaveLength(1);
    click(button("See who.", poll()));
    expect(poll().querySelector(".poll-voters")!.textContent).toBe("SoupYouSaladBob Stone");
  });

  test("a quoted reply shows its author and text, or a stand-in that opens the earlier message", async () => {
    const svc = service(70);
    svc.add({ sender_id: "ann", envelope: { plain: { type: "text", body: "about that", reply_to: "m70" } } });
    svc.add({ sender_id: "ann", envelope: { plain: { type: "text", body: "and this", reply_to: "m3" } } });
    const { calls } = mount("/chats/c1", svc);
    await until(() => !!bubble("and this"));
    expect(bubble("about that")!.querySelector(".quote")!.textContent).toBe("Youmsg 70");
    const stand = bubble("and this")!.querySelector<HTMLButtonElement>(".quote")!;
    expect(stand.textContent).toBe("Earlier messageScroll up to load it.");
    click(stand);
    await until(() => bubble("msg 3")?.classList.contains("highlighted") === true);
    expect(calls).toContain("GET /api/chats/c1/messages/m3/context");
  });
});
