// @vitest-environment happy-dom
// Drawing failures stay small: a message that cannot be drawn leaves a line in its place, and a
// chat that cannot be drawn fails inside the chat area while the frame and the list stay.
import { act } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { bodies, bubble, button, cleanUp, click, mount, service } from "./chatTesting";
import { text, until } from "./screenTesting";

// Two faults to draw: a text body that the text renderer chokes on, and a chat whose
// disappearing-messages period the chat screen chokes on.
vi.mock("../../composer/markup/parse", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../composer/markup/parse")>();
  return {
    ...real,
    parseCached: (body: string, options?: Parameters<typeof real.parseCached>[1]) => {
      if (body === "draws badly") throw new Error("This body cannot be drawn.");
      return real.parseCached(body, options);
    },
  };
});
vi.mock("./timeline", async (importOriginal) => {
  const real = await importOriginal<typeof import("./timeline")>();
  return {
    ...real,
    disappearingNotice: (seconds: unknown) => {
      if (seconds === 13) throw new Error("This period cannot be drawn.");
      return real.disappearingNotice(seconds);
    },
  };
});

// React reports each caught drawing error on the console; the faults here are on purpose. The
// shared screen helper already filters the console, so its filter runs for everything else.
const filtered = vi.mocked(console.error).getMockImplementation() ?? (() => undefined);
vi.mocked(console.error).mockImplementation((...args: unknown[]) => {
  const text = args.map((a) => (a instanceof Error ? a.message : String(a))).join(" ");
  if (/cannot be drawn/.test(text)) return;
  filtered(...args);
});

afterEach(cleanUp);

describe("a message that cannot be drawn", () => {
  test("shows the one-message line in its place; the rest of the chat stays and works", async () => {
    const svc = service(2);
    svc.add({ body: "draws badly" });
    svc.add({ body: "after it" });
    mount("/chats/c1", svc);
    await until(() => !!bubble("after it"));
    expect(bodies()).toEqual(["msg 1", "msg 2", "after it"]);
    const failed = [...document.querySelectorAll(".timeline .message-failed")];
    expect(failed.map((p) => p.textContent)).toEqual(["This message could not be shown."]);
    // It stands where the message stood.
    expect(failed[0]!.previousElementSibling?.getAttribute("data-id")).toBe("m2");
    expect(failed[0]!.nextElementSibling?.getAttribute("data-id")).toBe("m4");
    expect(text()).not.toContain("Tovel needs to reload");

    // The chat still sends.
    const editor = document.querySelector<HTMLElement>('[role="textbox"][aria-label="Message"]')!;
    await act(async () => {
      (editor.querySelector("p") ?? editor).textContent = "still here";
      await new Promise((r) => setTimeout(r, 0));
    });
    await act(async () => document.querySelector<HTMLFormElement>("form.composer")!.requestSubmit());
    await until(() => bubble("still here")?.dataset.status === "sent");
  });
});

describe("a chat that cannot be drawn", () => {
  test("fails inside the chat area: the rail and the list stay, and another chat opens", async () => {
    const svc = service(2);
    svc.chatExtra.disappear_after = 13;
    const other = { id: "c2", kind: "group", title: "Other", role: "member", members: [], member_count: 1, last_seq: 0 };
    const routes = svc.routes as unknown as Record<string, unknown>;
    const { router } = mount("/chats/c1", {
      ...svc,
      routes: new Proxy(routes, {
        get: (target, key: string) =>
          ({
            "GET /api/chats": () => [svc.chat(), other],
            "GET /api/chats/c2": () => other,
            "GET /api/chats/c2/messages": () => [],
            "POST /api/chats/c2/read": () => ({}),
          })[key] ?? target[key],
      }) as typeof svc.routes,
    });
    await until(() => text().includes("This chat could not be shown"));
    expect(text()).toContain("Something in it stopped the screen from drawing. Your messages are safe.");
    expect(text()).not.toContain("Tovel needs to reload");
    expect(document.querySelector("nav.rail")).not.toBeNull();
    await until(() => !!document.querySelector('a[data-chat-id="c2"]'));
    expect(document.querySelector('a[data-chat-id="c1"]')).not.toBeNull();

    // Trying again with the fault still there fails the same way, and no further.
    click(button("Try again"));
    await until(() => text().includes("This chat could not be shown"));

    await act(async () => router.navigate("/chats/c2"));
    await until(() => !!document.querySelector('[role="textbox"][aria-label="Message"]'));
    expect(text()).not.toContain("This chat could not be shown");
  });
});
