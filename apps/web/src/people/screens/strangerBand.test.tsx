// @vitest-environment happy-dom
// The band above a direct chat that someone unknown started, in the real open chat screen against
// a fake service.
import { afterEach, describe, expect, test } from "vitest";
import { bubble, button, cleanUp, click, mount, service } from "../../chat/screens/chatTesting";
import { until } from "../../chat/screens/screenTesting";

afterEach(cleanUp);

const band = () => document.querySelector<HTMLElement>(".stranger-band");

/** A direct chat Ann started; `ann` lays fields over her member record. */
function directFromAnn(ann: Record<string, unknown> = {}, reports: unknown[] = []) {
  const svc = service(0, {
    "POST /api/reports": (body) => {
      reports.push(body);
      return null;
    }, "PUT /api/contacts/ann": () => null, "PUT /api/blocks/ann": () => null, "GET /api/contacts": () => [], "GET /api/users/ann": () => ({ id: "ann", display_name: "Ann Lee", is_contact: true }) });
  Object.assign(svc.chatExtra, {
    kind: "direct",
    title: undefined,
    created_by: "ann",
    members: [
      { user: { id: "me", display_name: "Mia Jones" }, role: "member" },
      { user: { id: "ann", display_name: "Ann Lee", is_contact: false, is_blocked: false, ...ann }, role: "member" },
    ],
  });
  return svc;
}

describe("a chat started by someone the user does not know", () => {
  test("asks who they are until the user adds them, and the service records the contact", async () => {
    const svc = directFromAnn();
    svc.add({ sender_id: "ann", body: "hello, we met at the fair" });
    const { calls } = mount("/chats/c1", svc, { people: true });
    // The first screen of a file loads its modules cold, which takes a while on a busy machine.
    await until(() => band() !== null, 15_000);
    expect(band()!.querySelector("p")!.textContent).toBe("This person is not in your contacts");
    expect([...band()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Block", "Report", "Add"]);
    click(button("Add", band()!));
    await until(() => band() === null);
    expect(calls).toContain("PUT /api/contacts/ann");
  });

  test("a report hands over Ann's messages the user agreed to include, and blocks her", async () => {
    const reports: unknown[] = [];
    const svc = directFromAnn({}, reports);
    svc.add({ sender_id: "ann", body: "send me your code" });
    svc.add({ sender_id: "ann", body: "now" });
    const { calls } = mount("/chats/c1", svc, { people: true });
    await until(() => band() !== null, 15_000);
    click(button("Report", band()!));
    const sheet = () => document.querySelector<HTMLElement>('[role="dialog"]')!;
    await until(() => !!document.querySelector('[role="dialog"]'));
    expect(sheet().textContent).toContain("Include the last 2 messages from Ann Lee");
    click([...sheet().querySelectorAll<HTMLInputElement>("input[type=radio]")][0]!);
    click(button("Send report", sheet()));
    await until(() => band() === null);
    expect(reports).toEqual([
      expect.objectContaining({
        user_id: "ann",
        chat_id: "c1",
        reason: "spam",
        block: true,
        messages: [expect.objectContaining({ sender_id: "ann", text: "send me your code" }), expect.objectContaining({ sender_id: "ann", text: "now" })],
      }),
    ]);
    expect(calls).not.toContain("PUT /api/contacts/ann");
  });

  test.each([
    ["the user has written there", {}, "me"],
    ["the person is a contact", { is_contact: true }, "ann"],
    ["the person is blocked", { is_blocked: true }, "ann"],
  ])("shows nothing when %s", async (_, ann, sender) => {
    const svc = directFromAnn(ann);
    svc.add({ sender_id: "ann", body: "first" });
    svc.add({ sender_id: sender, body: "second" });
    mount("/chats/c1", svc, { people: true });
    await until(() => document.querySelectorAll("article.bubble").length === 2, 15_000);
    expect(band()).toBeNull();
  });
});

describe("reporting one message from its actions", () => {
  test("hands over that message and, when left ticked, Ann's earlier ones; never the user's own", async () => {
    const reports: Record<string, unknown>[] = [];
    const svc = service(0, {
      "POST /api/reports": (body) => {
        reports.push(body as Record<string, unknown>);
        return null;
      },
    });
    svc.add({ sender_id: "ann", body: "earlier from Ann" });
    svc.add({ sender_id: "me", body: "mine" });
    svc.add({ sender_id: "bob", body: "from Bob" });
    const bad = svc.add({ sender_id: "ann", body: "the bad one" });
    svc.add({ sender_id: "ann", body: "later from Ann" });
    mount("/chats/c1", svc, { people: true });
    await until(() => !!bubble("the bad one"), 15_000);
    expect([...bubble("mine")!.querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Report");
    click(button("Report", bubble("the bad one")!));
    const sheet = () => document.querySelector<HTMLElement>('[role="dialog"]')!;
    await until(() => !!document.querySelector('[role="dialog"]'));
    expect(sheet().getAttribute("aria-label")).toBe("Report message");
    expect(sheet().textContent).toContain("From Ann Lee");
    expect(sheet().textContent).toContain("Send this message to review with my report");
    expect(sheet().textContent).toContain("Include the last message from Ann Lee");
    click([...sheet().querySelectorAll<HTMLInputElement>("input[type=radio]")][1]!);
    click(button("Send report", sheet()));
    await until(() => reports.length === 1);
    expect(reports[0]).toMatchObject({ user_id: "ann", chat_id: "c1", reason: "harassment", message_id: bad.id, message_text: "the bad one", block: true });
    expect((reports[0]!.messages as { text: string }[]).map((m) => m.text)).toEqual(["earlier from Ann"]);
  });
});
