// Two people message each other in Chromium through the reference service: a direct chat, text
// both ways, delivered and read ticks, an edit, a reaction and a deletion, then a reload that
// shows the history from the sealed cache.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { TestBrowser } from "./browser";
import { seedFile, signInPerson, pageApi, myId, bubble, texts, send } from "./people";
import { TestService } from "./service";

const PASSWORD = "correct horse battery";
const PEOPLE = [
  { email: "ann.messaging@example.test", password: PASSWORD, display_name: "Ann Archer" },
  { email: "bob.messaging@example.test", password: PASSWORD, display_name: "Bob Baker" },
  { email: "cat.messaging@example.test", password: PASSWORD, display_name: "Cat Cooper" },
];

let service: TestService;
const browsers: TestBrowser[] = [];

let seed: string;
beforeAll(async () => {
  seed = seedFile(PEOPLE);
  service = await TestService.start(["--seed", seed]);
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});






describe("two people in a direct chat", () => {
  test("exchange messages both ways with ticks, edit, react and delete, and keep history over a reload", async () => {
    const ann = await signInPerson(service.url, PEOPLE[0]!, browsers);
    const bob = await signInPerson(service.url, PEOPLE[1]!, browsers);
    // Ann starts the chat from the list by Bob's email address; an unknown address is refused.
    await ann.page.getByRole("button", { name: "New chat" }).click();
    await ann.page.getByLabel("Email address").fill("nobody@example.test");
    await ann.page.getByRole("button", { name: "Start chat" }).click();
    await ann.page.getByText("Tovel found nobody with that email address.").waitFor();
    await ann.page.getByLabel("Email address").fill(PEOPLE[1]!.email);
    await ann.page.getByRole("button", { name: "Start chat" }).click();
    await ann.page.waitForURL((url) => /^\/chats\/[0-9a-f-]{36}$/.test(url.pathname), { timeout: 20_000 });
    const chat = { id: new URL(ann.page.url()).pathname.split("/")[2]! };
    await ann.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await send(ann.page, "Hello Bob, see https://example.org/plan");
    const first = bubble(ann.page, "Hello Bob");
    await first.waitFor();
    await ann.page.waitForFunction(() => Number(document.querySelector("article.bubble")?.getAttribute("data-seq")) > 0, undefined, { timeout: 20_000 });
    expect(await first.getByRole("link", { name: "https://example.org/plan" }).getAttribute("href")).toBe("https://example.org/plan");

    // Bob's list shows the chat; he opens it and answers.
    await bob.page.locator(`a[data-chat-id="${chat.id}"]`).waitFor({ timeout: 20_000 });
    await bob.page.locator(`a[data-chat-id="${chat.id}"]`).click();
    await bubble(bob.page, "Hello Bob").waitFor({ timeout: 20_000 });
    await send(bob.page, "Hi Ann");
    await bubble(ann.page, "Hi Ann").waitFor({ timeout: 20_000 });

    // Bob has the chat open, so Ann's message becomes read.
    await ann.page.locator('article.bubble.mine[data-status="read"]').first().waitFor({ timeout: 20_000 });

    // Ann edits her message; Bob reacts to it; Bob deletes his own.
    await first.hover();
    await first.getByRole("button", { name: "Edit" }).click();
    await send(ann.page, "Hello Bob, edited");
    await bubble(bob.page, "Hello Bob, edited").waitFor({ timeout: 20_000 });
    await expect(bubble(bob.page, "Hello Bob, edited").locator(".edited").count()).resolves.toBe(1);

    const onBob = bubble(bob.page, "Hello Bob, edited");
    await onBob.hover();
    await onBob.getByRole("button", { name: "React 👍" }).click();
    await bubble(ann.page, "Hello Bob, edited").locator(".reactions", { hasText: "👍 1" }).waitFor({ timeout: 20_000 });

    const answer = bubble(bob.page, "Hi Ann");
    await answer.hover();
    await answer.getByRole("button", { name: "Delete", exact: true }).click();
    await answer.getByRole("button", { name: "Delete for everyone" }).click();
    await ann.page.getByText("This message was deleted.").waitFor({ timeout: 20_000 });
    await expect(bubble(ann.page, "Hi Ann").count()).resolves.toBe(0);

    // A reload shows the history again, from the sealed cache and then the service.
    await bob.page.reload();
    await bubble(bob.page, "Hello Bob, edited").waitFor({ timeout: 20_000 });
    await bob.page.getByText("This message was deleted.").waitFor();
    // Nothing on the device holds the text in the clear.
    const plain = await bob.page.evaluate(
      () =>
        new Promise<string>((resolve, reject) => {
          const me = JSON.parse(localStorage.getItem("tovel.me") ?? "null") as { id: string };
          const open = indexedDB.open("tovel-" + me.id);
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const all = open.result.transaction("kv").objectStore("kv").getAll();
            all.onsuccess = () => resolve(JSON.stringify(all.result, (_k, v) => (v instanceof Uint8Array ? "[bytes]" : v)));
          };
        }),
    );
    expect(plain).toContain("[bytes]");
    expect(plain).not.toContain("Hello Bob");
    expect(ann.errors).toEqual([]);
    expect(bob.errors).toEqual([]);
  });
});

describe("groups and going offline", () => {
  test("a member added later reads only from joining on; messages written offline arrive once, in order", async () => {
    const [ann, bob, cat] = [await signInPerson(service.url, PEOPLE[0]!, browsers), await signInPerson(service.url, PEOPLE[1]!, browsers), await signInPerson(service.url, PEOPLE[2]!, browsers)];
    const [bobId, catId] = [await myId(bob.page), await myId(cat.page)];
    const group = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "group", title: "Trio", member_ids: [bobId] });
    await ann.page.goto(`${service.url}/chats/${group.id}`);
    await ann.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await send(ann.page, "before Cat");
    await ann.page.locator('article.bubble.mine:not([data-seq="0"])').waitFor({ timeout: 20_000 });

    // Ann adds Cat from the group's details, by her email address.
    await ann.page.getByRole("link", { name: "Info" }).click();
    await ann.page.getByLabel("Email address to add").fill(PEOPLE[2]!.email);
    await ann.page.getByRole("button", { name: "Add", exact: true }).click();
    await ann.page.locator(`li[data-user-id="${catId}"]`).waitFor({ timeout: 20_000 });
    await ann.page.getByRole("link", { name: "Back to chat" }).click();
    await ann.page.locator(".system-line", { hasText: "You added Cat" }).waitFor({ timeout: 20_000 });
    await send(ann.page, "welcome Cat");
    await cat.page.locator(`a[data-chat-id="${group.id}"]`).click({ timeout: 20_000 });
    await bubble(cat.page, "welcome Cat").waitFor({ timeout: 20_000 });
    expect(await texts(cat.page)).toEqual(["welcome Cat"]);

    // Ann loses the network, writes three messages, and comes back.
    await bob.page.goto(`${service.url}/chats/${group.id}`);
    await bubble(bob.page, "welcome Cat").waitFor({ timeout: 20_000 });
    await ann.context.setOffline(true);
    for (const t of ["one", "two", "three"]) await send(ann.page, t);
    await ann.page.locator('article.bubble.mine[data-status="sending"]').nth(2).waitFor();
    await ann.context.setOffline(false);
    await bubble(bob.page, "three").waitFor({ timeout: 30_000 });
    await ann.page.waitForFunction(() => document.querySelectorAll('article.bubble.mine[data-status="sending"]').length === 0, undefined, { timeout: 30_000 });
    expect(await texts(bob.page)).toEqual(["before Cat", "welcome Cat", "one", "two", "three"]);
    expect(await texts(ann.page)).toEqual(["before Cat", "welcome Cat", "one", "two", "three"]);
    for (const b of [ann, bob, cat]) expect(b.errors).toEqual([]);
  });
});

describe("a restart of the service", () => {
  test("in the middle of sending loses nothing and doubles nothing", async () => {
    const [ann, bob] = [await signInPerson(service.url, PEOPLE[0]!, browsers), await signInPerson(service.url, PEOPLE[1]!, browsers)];
    const chat = await pageApi<{ id: string }>(ann.page, "POST", "/api/chats", { kind: "group", title: "Restart", member_ids: [await myId(bob.page)] });
    await ann.page.goto(`${service.url}/chats/${chat.id}`);
    await bob.page.goto(`${service.url}/chats/${chat.id}`);
    await ann.page.getByLabel("Message", { exact: true }).waitFor({ timeout: 20_000 });
    await send(ann.page, "first");
    await bubble(bob.page, "first").waitFor({ timeout: 20_000 });

    // The service goes down right as a message is sent, two more are written while it is down,
    // and it comes back on the same address with the same data. The outbox waits up to 30 s
    // between tries and a cold start on a busy machine is slow, so the waits allow a full cycle.
    await send(ann.page, "a");
    await service.stop();
    await send(ann.page, "b");
    await send(ann.page, "c");
    service = await service.startAgain(["--seed", seed]);
    await expect.poll(() => texts(bob.page), { timeout: 90_000, interval: 250 }).toEqual(["first", "a", "b", "c"]);
    await ann.page.waitForFunction(() => document.querySelectorAll('article.bubble.mine[data-seq="0"]').length === 0, undefined, { timeout: 90_000 });
    expect(await texts(ann.page)).toEqual(["first", "a", "b", "c"]);
    const stored = await pageApi<{ kind: string }[]>(ann.page, "GET", `/api/chats/${chat.id}/messages?limit=50`);
    expect(stored.filter((m) => m.kind === "message")).toHaveLength(4);
  }, 180_000);
});
