// @vitest-environment happy-dom
// Adding guests by name from a space's members page, with the real spaces engine against a
// scripted service: the people picked by address and the channels ticked go to the service, and
// its answer comes back as the sentence the admin reads.
import { act } from "react";
import { afterEach, describe, expect, test } from "vitest";
import type { ChatList } from "../../chat/chatList";
import { renderSignedIn, text, until } from "../../chat/screens/screenTesting";
import { json, routedApi, type Route } from "../../session/testing";
import { SpacesEngine } from "../engine/spaces";
import { apiSpacesTransport } from "../engine/transport";
import { SpaceMembers } from "./Members";

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

const PEOPLE: Record<string, { id: string; display_name: string }> = {
  "cat@example.test": { id: "cat", display_name: "Cat Cole" },
  "shy@example.test": { id: "shy", display_name: "Sam Shy" },
};

async function open(role: string, answer: Route) {
  const sent: unknown[] = [];
  const { api } = routedApi({
    "GET /api/spaces": () => [{ id: "s1", name: "Studio", role, member_count: 2 }],
    "GET /api/spaces/s1/members": () => [{ user: { id: "me", display_name: "Mia Jones" }, role }],
    "GET /api/spaces/s1/channels": () => [
      { id: "c1", name: "events" },
      { id: "c2", name: "board", private: true },
    ],
    "GET /api/users/search": (_, url) => {
      const found = PEOPLE[url.searchParams.get("q") ?? ""];
      return found ? [found] : [];
    },
    "POST /api/spaces/s1/guests": (body, url) => {
      sent.push(body);
      return answer(body, url);
    },
  });
  const noop = async () => undefined;
  const engine = new SpacesEngine({
    transport: apiSpacesTransport(api),
    store: null,
    me: "me",
    chats: {} as ChatList,
    messaging: { refreshChats: noop, refreshChat: async () => null, putChat: () => undefined, markSpaceRead: noop },
    rotate: noop,
  });
  await engine.refreshSpaces();
  unmount = renderSignedIn(api, "me", [{ path: "spaces/:spaceId/members", element: <SpaceMembers /> }], "/spaces/s1/members", { spaces: { spaces: engine } }).unmount;
  await until(() => text().includes("Mia Jones"), 15_000);
  return sent;
}

const form = () => document.querySelector<HTMLFormElement>('form[aria-label="Add guests"]');
const inForm = <T extends Element>(selector: string) => form()!.querySelector<T>(selector)!;
function type(value: string) {
  const input = inForm<HTMLInputElement>('input[type="email"]');
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const press = (label: string) => {
  const button = [...form()!.querySelectorAll("button")].find((b) => b.textContent === label)!;
  act(() => void button.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
};
const tick = (channel: string) => {
  const box = [...form()!.querySelectorAll("label")].find((l) => l.textContent === channel)!.querySelector("input")!;
  act(() => void box.click());
};
const status = () => form()?.querySelector('[role="status"]')?.textContent ?? null;
const alertText = () => form()?.querySelector('[role="alert"]')?.textContent ?? null;

describe("adding guests by name", () => {
  test.each([
    [{ added: 1, skipped: ["shy"] }, "Added 1. 1 could not be added because of their privacy settings."],
    [{ added: 2, skipped: [] }, "Added 2 guests."],
    [{ added: 1, skipped: [] }, "Added 1 guest."],
  ])("the service's answer %j reads %s", async (answer, sentence) => {
    const sent = await open("admin", () => answer);
    type("cat@example.test");
    press("Add");
    await until(() => form()!.textContent!.includes("Cat Cole"));
    // The second address is still in the field when the form is sent: it is meant too.
    type("shy@example.test");
    tick("#board");
    press("Add guests");
    await until(() => status() !== null);
    expect(status()).toBe(sentence);
    expect(sent).toEqual([{ user_ids: ["cat", "shy"], channel_ids: ["c2"] }]);
    expect(form()!.querySelector('[aria-label="Guests to add"]')).toBeNull();
  });

  test("nothing is sent without a channel or a person found, and the service's refusal is shown", async () => {
    const sent = await open("owner", () => json(403, { detail: "Only the space's admins can invite guests." }));
    press("Add guests");
    await until(() => alertText() === "Add someone by their email address first.");
    type("nobody@example.test");
    press("Add");
    await until(() => alertText() === "Tovel found nobody with that email address.");
    type("cat@example.test");
    press("Add guests");
    await until(() => alertText() === "Choose at least one channel for the guests.");
    expect(sent).toEqual([]);
    tick("#events");
    press("Add guests");
    await until(() => alertText() === "Only the space's admins can invite guests.");
    expect(status()).toBeNull();
  });

  test("a member who is not an admin is not offered it", async () => {
    await open("member", () => ({ added: 0, skipped: [] }));
    expect(form()).toBeNull();
  });
});
