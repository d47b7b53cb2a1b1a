import { describe, expect, test } from "vitest";
import type { ChatRecord } from "../api/types";
import { ChatList } from "../chat/chatList";
import { SpacesEngine } from "./engine/spaces";
import type { SpacesTransport } from "./engine/transport";
import { channelFormError, channelName, inviteCodeFrom, orderSpaces, spaceCounts, spaceLinks } from "./rules";
import type { SpaceRecord } from "./types";

const space = (id: string, extra: Partial<SpaceRecord> = {}): SpaceRecord => ({ id, name: id.toUpperCase(), role: "member", ...extra });
const channel = (id: string, spaceId: string, extra: Record<string, unknown> = {}) => ({ id, kind: "channel", title: id, space_id: spaceId, ...extra }) as unknown as ChatRecord;

describe("space rules", () => {
  test("channel names are sent and labelled as people write them", () => {
    expect(
      [
        ["Team chat", "team-chat"],
        ["  Dev_Ops  Notes ", "dev-ops-notes"],
        ["Café #1!", "café-1"],
      ].map(([raw]) => channelName(raw!)),
    ).toEqual(["team-chat", "dev-ops-notes", "café-1"]);
    expect(channelFormError({ name: "x".repeat(81), topic: "" })).toBe("Use at most 80 characters for the channel name.");
    expect(channelFormError({ name: "!!!", topic: "" })).toBe("Give the channel a name with a letter or a digit in it.");
    expect(channelFormError({ name: "ok", topic: "t".repeat(281) })).toBe("Use at most 280 characters for the topic.");
  });

  test("links are built on the service's origin, with their codes encoded", () => {
    const links = spaceLinks("https://chat.example.org/");
    expect([links.join("ab_C-1"), links.share("x/y"), links.channel("s 1", "c1")]).toEqual([
      "https://chat.example.org/spaces/join/ab_C-1",
      "https://chat.example.org/spaces/share/x%2Fy",
      "https://chat.example.org/spaces/s%201/c1",
    ]);
    expect(inviteCodeFrom("Join us: https://chat.example.org/spaces/join/Abc-9?x=1")).toBe("Abc-9");
  });

  test("counts leave out channels muted on their own or through their space", () => {
    const spaces = new Map([["s1", space("s1")], ["s2", space("s2", { muted_until: "9999-12-31T23:59:59Z" })]]);
    const chats = [
      channel("a", "s1", { mentioned: true, unread: 2 }),
      channel("b", "s1", { mentioned: true, muted_until: "9999-12-31T23:59:59Z", notify_follows_space: false }),
      channel("c", "s2", { mentioned: true, unread: 1 }),
    ];
    expect(spaceCounts("s1", chats, spaces)).toEqual({ unread: true, mentions: 1 });
    expect(spaceCounts("s2", chats, spaces)).toEqual({ unread: false, mentions: 0 });
  });

  test("the user's order comes first, then the service's, skipping spaces the user left", () => {
    const list = [space("a"), space("b"), space("c")];
    expect(orderSpaces(list, ["c", "gone", "a", "c"]).map((s) => s.id)).toEqual(["c", "a", "b"]);
  });
});

describe("the spaces engine", () => {
  test("removing someone from a space starts a new group session for every channel of it they could read", async () => {
    const chats = new ChatList("me", null);
    chats.put(channel("c1", "s1", { members: [{ user: { id: "me" } }, { user: { id: "bob" } }] }));
    chats.put(channel("c2", "s1", { members: [{ user: { id: "me" } }] }));
    // Shared in from another space: it shows here, so removal reaches it too.
    chats.put(channel("c3", "other", { shared_with: [{ id: "s1", name: "S1" }], members: [{ user: { id: "bob" } }] }));
    chats.put(channel("c4", "other", { members: [{ user: { id: "bob" } }] }));
    const rotated: string[] = [];
    const engine = new SpacesEngine({
      transport: { removeMember: async () => null, spaces: async () => [space("s1")] } as unknown as SpacesTransport,
      store: null,
      me: "me",
      chats,
      messaging: { refreshChats: async () => undefined, refreshChat: async () => null, putChat: () => undefined, markSpaceRead: async () => undefined },
      rotate: async (id) => {
        rotated.push(id);
        if (id === "c1") throw new Error("offline");
      },
    });
    await engine.removeMember("s1", "bob");
    expect(rotated.sort()).toEqual(["c1", "c3"]);
  });
});
