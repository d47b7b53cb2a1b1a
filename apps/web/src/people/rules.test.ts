import { describe, expect, it, test } from "vitest";
import { mailtoLink, matchesPerson, phoneFromDigits, reportableMessages, smsLink, strangerIn, telegramLink, whatsappLink, type ReportableMessage } from "./rules";

describe("the person search", () => {
  const ann = { id: "a", display_name: "Flat 12 Ann", phone: "+447700900123" };
  it.each([
    ["", true],
    ["ann", true],
    ["12", true], // the name holds "12"
    ["9001", true], // four digits of the number
    ["77", false], // two digits never search numbers
    ["bob", false],
  ])("%j matches: %s", (query, expected) => {
    expect(matchesPerson(query, ann)).toBe(expected);
    if (query === "12") expect(matchesPerson("12", { id: "b", display_name: "Bo", phone: "+441234567" })).toBe(false);
  });
});

describe("share links keep the user's text as text", () => {
  const hostile = "Join me & cc=boss@example.com?body=x&to=evil@example.com #now";
  it("a mail link has no recipient and one subject and body, whatever the text holds", () => {
    const url = new URL(mailtoLink("Join me on Tovel", hostile));
    expect(url.protocol).toBe("mailto:");
    expect(url.pathname).toBe("");
    expect([...url.searchParams.keys()]).toEqual(["subject", "body"]);
    expect(url.searchParams.get("body")).toBe(hostile);
    expect(url.hash).toBe("");
  });
  it("a text-message link goes to the one number with the text as its body", () => {
    const url = new URL(smsLink("+44 7700 900123", hostile));
    expect(url.pathname).toBe("+447700900123");
    expect([...url.searchParams.keys()]).toEqual(["body"]);
    expect(url.searchParams.get("body")).toBe(hostile);
  });
  it("messenger links carry the text and the link once", () => {
    const link = "https://tovel.example/chat/447700900123";
    expect(new URL(whatsappLink(`Hi ${link}`, link)).searchParams.get("text")).toBe(`Hi ${link}`);
    const tg = new URL(telegramLink(`${hostile} ${link}`, link));
    expect(tg.searchParams.get("url")).toBe(link);
    expect(tg.searchParams.get("text")).toBe(hostile);
  });
});

describe("chat links by number", () => {
  it.each([
    ["447700900123", "+447700900123"],
    ["123456", null], // six digits
    ["1234567890123456", null], // sixteen
    ["0000000", null], // not a possible number
  ])("%s reads as %s", (digits, expected) => expect(phoneFromDigits(digits)).toBe(expected));
});

describe("the person a direct chat asks about", () => {
  const ann = { id: "ann", display_name: "Ann Lee", is_contact: false, is_blocked: false };
  const chat = (extra: Record<string, unknown> = {}, person: Record<string, unknown> = {}) => ({
    id: "c1",
    kind: "direct",
    created_by: "ann",
    members: [{ user: { id: "me", display_name: "Me" } }, { user: { ...ann, ...person } }],
    ...extra,
  });
  test.each([
    ["Ann started it and is unknown", chat(), false, "ann"],
    ["the user started it", chat({ created_by: "me" }), false, null],
    ["it is a group", chat({ kind: "group" }), false, null],
    ["the user wrote a loaded message", chat(), true, null],
    ["the user wrote the newest message", chat({ last_message: { sender_id: "me" } }), false, null],
    ["Ann is a contact", chat({}, { is_contact: true }), false, null],
    ["Ann is blocked", chat({}, { is_blocked: true }), false, null],
    ["nobody is named as its maker", chat({ created_by: null }), false, null],
  ])("%s", (_, record, wroteHere, who) => {
    expect(strangerIn(record, "me", wroteHere)?.id ?? null).toBe(who);
  });
});

describe("the messages a report offers", () => {
  const msg = (n: number, extra: Partial<ReportableMessage> = {}): ReportableMessage => ({
    id: `m${n}`,
    senderId: "ann",
    createdAt: Date.UTC(2026, 0, 1, 0, n),
    deleted: false,
    edited: null,
    content: { type: "text", body: `text ${n}` },
    ...extra,
  });
  const ids = (list: ReportableMessage[], userId?: string) => reportableMessages(list, "me", userId).map((m) => m.message_id);

  test("the last ten of the person's text messages, oldest first, skipping the rest", () => {
    const list = [
      ...Array.from({ length: 12 }, (_, i) => msg(i)),
      msg(20, { deleted: true }),
      msg(21, { senderId: "me" }),
      msg(22, { senderId: "bob" }),
      msg(23, { content: { type: "poll" } }),
    ];
    expect(ids(list, "ann")).toEqual(["m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11"]);
    // Without a named person, other people's messages count too.
    expect(ids(list).slice(-2)).toEqual(["m11", "m22"]);
  });

  test("an edited message hands over what is shown, cut to 4,000 characters, with its time", () => {
    const [m] = reportableMessages([msg(1, { edited: "x".repeat(5000) })], "me", "ann");
    expect(m).toEqual({ message_id: "m1", sender_id: "ann", text: "x".repeat(4000), sent_at: "2026-01-01T00:01:00.000Z" });
  });
});
