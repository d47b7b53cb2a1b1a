// @vitest-environment happy-dom
// The search screen over the real engine: Ctrl+K opens it, results name their chat, sender and
// time and mark the match, a result opens its message, and a search that finds nothing says so.
import { act } from "react";
import { afterEach, describe, expect, test } from "vitest";
import { rowTime } from "../texts";
import { bubble, cleanUp, click, mount, service } from "./chatTesting";
import { text, until } from "./screenTesting";

afterEach(cleanUp);

function typeInto(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const results = () =>
  [...document.querySelectorAll<HTMLAnchorElement>("a.search-result")].map((a) => ({
    chat: a.querySelector(".result-chat")!.textContent,
    sender: a.querySelector(".result-sender")!.textContent,
    time: a.querySelector(".result-time")!.textContent,
    text: [...a.querySelector(".result-text")!.childNodes].map((n) => (n.nodeName === "MARK" ? `[${n.textContent}]` : n.textContent)).join(""),
  }));

describe("search", () => {
  test("opens with Ctrl+K, finds messages on this device newest first, and opens the one chosen", async () => {
    const svc = service(3);
    const ann = svc.add({ sender_id: "ann", body: "Lunch at noon?" });
    const mine = svc.add({ sender_id: "me", body: "lunch moved to one" });
    svc.add({ body: "something else" });
    const { router } = mount("/chats/c1", svc);
    await until(() => !!bubble("something else"));

    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true })));
    await until(() => router.state.location.pathname === "/search");
    await until(() => !!document.querySelector('input[aria-label="Search messages"]'));
    const field = document.querySelector<HTMLInputElement>('input[aria-label="Search messages"]')!;
    expect(text()).toContain("Type a word or two to find messages. Tovel searches the messages kept on this device.");

    typeInto(field, "LUNCH");
    await until(() => results().length === 2);
    expect(router.state.location.search).toBe("?q=LUNCH");
    expect(results()).toEqual([
      { chat: "Team", sender: "You", time: rowTime(mine.created_at), text: "[lunch] moved to one" },
      { chat: "Team", sender: "Ann Lee", time: rowTime(ann.created_at), text: "[Lunch] at noon?" },
    ]);
    expect(text()).toContain("2 messages match.");

    typeInto(field, "lunch tomorrow");
    await until(() => text().includes("No messages match."));
    expect(results()).toEqual([]);
    expect(text()).toContain("Try other words. Tovel searches the messages kept on this device.");

    typeInto(field, "noon");
    await until(() => results().length === 1);
    click(document.querySelector<HTMLAnchorElement>("a.search-result")!);
    await until(() => router.state.location.pathname === "/chats/c1");
    await until(() => bubble("Lunch at noon?")?.classList.contains("highlighted") === true);
  });

  test("a search narrowed to one chat keeps that in the address and finds nothing elsewhere", async () => {
    const svc = service(2);
    svc.add({ sender_id: "ann", body: "the plan for Friday" });
    const { router } = mount("/chats/c1", svc);
    await until(() => !!bubble("the plan for Friday"));
    await act(async () => router.navigate("/search?q=plan&chat=c1"));
    await until(() => results().length === 1);
    const scope = document.querySelector<HTMLSelectElement>('select[aria-label="Search in"]')!;
    expect(scope.value).toBe("c1");
    expect([...scope.options].map((o) => o.textContent)).toEqual(["All chats", "Team"]);

    await act(async () => router.navigate("/search?q=plan&chat=elsewhere"));
    await until(() => text().includes("No messages match."));
    expect(text()).toContain("Try other words, or search all chats.");
  });
});
