import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { envelope, listen, signUp, startTestService, withDevice, type TestService, type TestUser } from "./helpers.ts";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(() => svc.close());

async function space(owner: TestUser, name = "Team") {
  const res = await owner.api("POST", "/api/spaces", { name, about: "Our team" });
  expect(res.status).toBe(201);
  return res.body as { id: string; name: string };
}

async function join(user: TestUser, code: string) {
  const res = await user.api("POST", `/api/spaces/join/${code}`);
  expect(res.status).toBe(200);
  return res.body;
}

const chatIds = async (user: TestUser) => ((await user.api("GET", "/api/chats")).body as { id: string }[]).map((c) => c.id);

describe("spaces", () => {
  it("start with a general channel, list with the member's role and own setting, and refuse bad names", async () => {
    const ann = await signUp(svc, "Ann");
    const created = await space(ann);
    expect(created).toMatchObject({ name: "Team", role: "owner", member_count: 1, mentions_only: true, muted_until: null, apps: {} });
    const channels = (await ann.api("GET", `/api/spaces/${created.id}/channels`)).body;
    expect(channels).toMatchObject([{ name: "general", joined: true, private: false, auto_join: true }]);
    const general = (await ann.api("GET", `/api/chats/${channels[0].id}`)).body;
    expect(general).toMatchObject({ kind: "channel", title: "general", space_id: created.id, space_name: "Team", shared_with: [], notify_follows_space: true, mentions_only: true, role: "owner" });

    for (const [name, detail] of [
      ["x".repeat(81), "Use at most 80 characters for the space name."],
      ["  ", "Give the space a name."],
      ["bad\u202Ename", /without line breaks/],
    ] as const) {
      const res = await ann.api("POST", "/api/spaces", { name });
      expect(res.status).toBe(400);
      expect(res.body.detail).toMatch(detail);
    }
    const longChannel = await ann.api("POST", `/api/spaces/${created.id}/channels`, { name: "y".repeat(81) });
    expect([longChannel.status, longChannel.body.detail]).toEqual([400, "Use at most 80 characters for the channel name."]);
    const named = await ann.api("POST", `/api/spaces/${created.id}/channels`, { name: "  Team Chat_Room! ", topic: "plans" });
    expect(named.body).toMatchObject({ title: "team-chat-room", about: "plans" });
  });

  it("invite links let members in, guest links only into their channels, and links that are off say so", async () => {
    const ann = await signUp(svc, "Owner");
    const bob = await signUp(svc, "Member");
    const cat = await signUp(svc, "Guest");
    const s = await space(ann, "Club");
    const secret = (await ann.api("POST", `/api/spaces/${s.id}/channels`, { name: "board", private: true })).body;
    const open = (await ann.api("POST", `/api/spaces/${s.id}/channels`, { name: "events" })).body;
    const { code } = (await ann.api("POST", `/api/spaces/${s.id}/invite`)).body;
    expect((await bob.api("GET", `/api/spaces/join/${code}`)).body).toMatchObject({ id: s.id, name: "Club", member: false, guest: false, channels: ["general"] });
    await join(bob, code);
    expect(await chatIds(bob)).toContain((await ann.api("GET", `/api/spaces/${s.id}/channels`)).body.find((c: any) => c.name === "general").id);
    // Bob browses: public channels only, and he may join one.
    const browse = (await bob.api("GET", `/api/spaces/${s.id}/channels`)).body.map((c: any) => c.name);
    expect(browse).toEqual(["events", "general"]);
    expect((await bob.api("POST", `/api/spaces/${s.id}/channels/${secret.id}/join`)).status).toBe(403);
    expect((await bob.api("POST", `/api/spaces/${s.id}/channels/${open.id}/join`)).body).toMatchObject({ id: open.id, role: "member" });
    // Admins asking for all see the private one too.
    expect((await ann.api("GET", `/api/spaces/${s.id}/channels?all=true`)).body.map((c: any) => c.name)).toEqual(["board", "events", "general"]);

    const guest = (await ann.api("POST", `/api/spaces/${s.id}/guest-invites`, { channel_ids: [open.id] })).body.code;
    expect((await cat.api("GET", `/api/spaces/join/${guest}`)).body).toMatchObject({ guest: true, member: false, channels: ["events"] });
    expect((await join(cat, guest)).role).toBe("guest");
    expect(await chatIds(cat)).toEqual([open.id]);
    expect((await cat.api("GET", `/api/spaces/${s.id}/channels`)).body.map((c: any) => c.name)).toEqual(["events"]);
    expect((await cat.api("POST", `/api/spaces/${s.id}/channels/${secret.id}/join`)).status).toBe(403);
    expect((await ann.api("GET", `/api/chats/${open.id}`)).body.guests).toEqual([cat.id]);

    // Turned off: the member link and the guest link stop working, with a sentence.
    expect((await ann.api("DELETE", `/api/spaces/${s.id}/invite`)).status).toBe(204);
    expect((await ann.api("DELETE", `/api/spaces/${s.id}/guest-invites/${guest}`)).status).toBe(204);
    const eve = await signUp(svc, "Late");
    for (const c of [code, guest, "no-such-code", "../x"]) {
      const res = await eve.api("POST", `/api/spaces/join/${encodeURIComponent(c)}`);
      expect([c, res.status, res.body.detail]).toEqual([c, 404, "This invite link was turned off, or it never existed."]);
    }
    expect((await eve.api("GET", "/api/spaces")).body).toEqual([]);
  });

  it("adding guests by name: admins only, into channels of this space only, and privacy settings keep people out", async () => {
    const ann = await signUp(svc, "Host");
    const bob = await signUp(svc, "Regular");
    const cat = await signUp(svc, "Visitor");
    const shy = await signUp(svc, "Private");
    const dan = await signUp(svc, "Elsewhere");
    await shy.api("PATCH", "/api/me/privacy", { groups_add: "nobody" });
    const s = await space(ann, "Studio");
    await join(bob, (await ann.api("POST", `/api/spaces/${s.id}/invite`)).body.code);
    const events = (await ann.api("POST", `/api/spaces/${s.id}/channels`, { name: "events" })).body;
    const board = (await ann.api("POST", `/api/spaces/${s.id}/channels`, { name: "board", private: true })).body;
    const foreign = (await dan.api("GET", `/api/spaces/${(await space(dan, "Other")).id}/channels`)).body[0];
    const add = (who: TestUser, user_ids: string[], channel_ids: string[]) => who.api("POST", `/api/spaces/${s.id}/guests`, { user_ids, channel_ids });

    // A member who is not an admin, and a channel of another space, are refused; nobody is added.
    const byMember = await add(bob, [cat.id], [events.id]);
    expect([byMember.status, byMember.body.detail]).toEqual([403, "Only the space's admins can invite guests."]);
    const elsewhere = await add(ann, [cat.id], [events.id, foreign.id]);
    expect([elsewhere.status, elsewhere.body.detail]).toEqual([404, "A channel you chose is not in the space."]);
    expect((await cat.api("GET", "/api/spaces")).body).toEqual([]);

    // Someone whose settings forbid it, and an unknown id, are skipped; a member of the space is
    // neither added nor skipped; the guest is in the chosen channel only.
    const nobody = crypto.randomUUID();
    const first = await add(ann, [cat.id, shy.id, nobody, bob.id], [events.id]);
    expect([first.status, first.body]).toEqual([200, { added: 1, skipped: [shy.id, nobody] }]);
    expect(await chatIds(cat)).toEqual([events.id]);
    expect((await cat.api("GET", "/api/spaces")).body).toMatchObject([{ id: s.id, role: "guest" }]);
    expect((await shy.api("GET", "/api/spaces")).body).toEqual([]);
    const roles = (await ann.api("GET", `/api/spaces/${s.id}/members`)).body.map((m: any) => [m.user.id, m.role]);
    expect(roles).toEqual(expect.arrayContaining([[bob.id, "member"], [cat.id, "guest"]]));
    expect(roles.some(([id]: string[]) => id === shy.id)).toBe(false);
    expect((await ann.api("GET", `/api/chats/${events.id}`)).body.guests).toEqual([cat.id]);

    // A guest added again joins the further channel once; a second time adds nobody.
    expect((await add(ann, [cat.id], [board.id, events.id])).body).toEqual({ added: 1, skipped: [] });
    expect((await add(ann, [cat.id], [board.id])).body).toEqual({ added: 0, skipped: [] });
    expect((await chatIds(cat)).sort()).toEqual([board.id, events.id].sort());
  });

  it("removing someone from a space takes them out of its channels and tells their devices", async () => {
    const ann = await signUp(svc, "Admin");
    const bob = await signUp(svc, "Removed");
    const s = await space(ann, "Work");
    await join(bob, (await ann.api("POST", `/api/spaces/${s.id}/invite`)).body.code);
    const general = (await ann.api("GET", `/api/spaces/${s.id}/channels`)).body[0].id;
    expect((await ann.api("GET", `/api/chats/${general}`)).body.member_count).toBe(2);
    const watcher = await listen(svc.url, { token: bob.token });
    expect((await ann.api("DELETE", `/api/spaces/${s.id}/members/${bob.id}`)).status).toBe(204);
    await watcher.next("space.updated", (p) => p.deleted === true);
    await watcher.next("chat.updated", (p) => p.chat_id === general && p.members === true);
    watcher.close();
    expect((await bob.api("GET", `/api/chats/${general}`)).status).toBe(404);
    expect((await ann.api("GET", `/api/chats/${general}`)).body.member_count).toBe(1);
    // The only member cannot leave; the owner deletes instead, and the channels go with it.
    const leave = await ann.api("POST", `/api/spaces/${s.id}/leave`);
    expect([leave.status, leave.body.detail]).toEqual([400, "You are the only member. Delete the space instead."]);
    expect((await ann.api("DELETE", `/api/spaces/${s.id}`)).status).toBe(204);
    expect((await ann.api("GET", `/api/chats/${general}`)).status).toBe(404);
  });

  it("a shared channel shows in both spaces; stopping the share removes the people who came through it", async () => {
    const ann = await signUp(svc, "Home");
    const bob = await signUp(svc, "Other");
    const cat = await signUp(svc, "Both");
    const home = await space(ann, "Home");
    const other = await space(bob, "Other");
    await join(cat, (await ann.api("POST", `/api/spaces/${home.id}/invite`)).body.code);
    await join(cat, (await bob.api("POST", `/api/spaces/${other.id}/invite`)).body.code);
    const channel = (await ann.api("POST", `/api/spaces/${home.id}/channels`, { name: "shared" })).body;
    await cat.api("POST", `/api/spaces/${home.id}/channels/${channel.id}/join`);
    const { code } = (await ann.api("POST", `/api/spaces/${home.id}/channels/${channel.id}/share`)).body;
    expect((await bob.api("GET", `/api/spaces/shares/${code}`)).body).toMatchObject({ space: "Home", name: "shared", spaces: [{ id: other.id, name: "Other" }] });
    // Only an admin of the other space may accept; the link then works once.
    expect((await cat.api("POST", `/api/spaces/shares/${code}`, { space_id: other.id })).status).toBe(403);
    expect((await bob.api("POST", `/api/spaces/shares/${code}`, { space_id: other.id })).body).toMatchObject({ id: channel.id, space_id: home.id, shared_with: [{ id: other.id, name: "Other" }] });
    const again = await bob.api("POST", `/api/spaces/shares/${code}`, { space_id: other.id });
    expect([again.status, again.body.detail]).toEqual([404, "This share link was already used or turned off."]);
    expect((await bob.api("GET", `/api/spaces/${other.id}/channels`)).body.map((c: any) => c.name)).toEqual(["general", "shared"]);

    // Stopping: Bob leaves the channel (he is only in the other space); Cat, in both, stays.
    expect((await ann.api("DELETE", `/api/spaces/${home.id}/channels/${channel.id}/shares/${other.id}`)).status).toBe(204);
    expect((await bob.api("GET", `/api/chats/${channel.id}`)).status).toBe(404);
    expect((await cat.api("GET", `/api/chats/${channel.id}`)).body.shared_with).toEqual([]);
    expect((await bob.api("GET", `/api/spaces/${other.id}/channels`)).body.map((c: any) => c.name)).toEqual(["general"]);
  });

  it("a space's photo: admins set and remove it within the photo limits; members, and holders of a working invite or share link, load it", async () => {
    const ann = await signUp(svc, "PhotoOwner");
    const bob = await signUp(svc, "PhotoMember");
    const eve = await signUp(svc, "PhotoStranger");
    const s = await space(ann, "Pictured");
    const { code } = (await ann.api("POST", `/api/spaces/${s.id}/invite`)).body;
    await join(bob, code);
    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(5_000, 3)]);
    const put = (user: TestUser, photo: string) => user.api("PUT", `/api/spaces/${s.id}/photo`, { photo });
    const load = async (url: string, user: TestUser) => {
      const res = await fetch(url.replace(/^https?:\/\/[^/]+/, svc.url), { headers: { Authorization: `Bearer ${user.token}` } });
      return { status: res.status, type: res.headers.get("content-type"), bytes: Buffer.from(await res.arrayBuffer()) };
    };
    const avatarOf = async (user: TestUser) => (await user.api("GET", `/api/spaces/${s.id}`)).body.avatar_url as string | null;

    // Rights: a member is told why; someone outside does not learn that the space exists.
    const refused = await put(bob, png.toString("base64"));
    expect([refused.status, refused.body.detail]).toEqual([403, "Only the space's admins can change its photo."]);
    expect((await bob.api("DELETE", `/api/spaces/${s.id}/photo`)).status).toBe(403);
    expect((await put(eve, png.toString("base64"))).status).toBe(404);
    // Limits: no picture, no Base64, or over 3 MB is refused with a sentence and changes nothing.
    for (const [photo, detail] of [
      [Buffer.from("GIF89a, not a kept kind").toString("base64"), "The photo must be a JPEG, PNG or WebP picture."],
      ["not base64!", "The photo is not valid Base64."],
      [Buffer.concat([png, Buffer.alloc(3 * 1024 * 1024)]).toString("base64"), "The photo is too large. Use a picture under 3 MB."],
    ]) {
      const res = await put(ann, photo);
      expect([res.status, res.body.detail]).toEqual([400, detail]);
    }
    expect(await avatarOf(ann)).toBeNull();

    expect((await put(ann, png.toString("base64"))).status).toBe(204);
    const url = (await avatarOf(bob))!;
    expect(await load(url, bob)).toEqual({ status: 200, type: "image/png", bytes: png });
    expect((await load(url, eve)).status).toBe(404);

    // Eve, shown the invite, sees the photo through it until the invite is turned off.
    const preview = (await eve.api("GET", `/api/spaces/join/${code}`)).body.avatar_url as string;
    expect((await load(preview, eve)).status).toBe(200);
    // An admin of another space shown a share link of one of its channels sees it the same way; a
    // share code of another space's channel opens nothing here.
    const evesSpace = await space(eve, "Elsewhere");
    const general = (await ann.api("GET", `/api/spaces/${s.id}/channels`)).body[0].id;
    const share = (await ann.api("POST", `/api/spaces/${s.id}/channels/${general}/share`)).body.code;
    expect((await load((await eve.api("GET", `/api/spaces/shares/${share}`)).body.space_avatar_url, eve)).status).toBe(200);
    const evesGeneral = (await eve.api("GET", `/api/spaces/${evesSpace.id}/channels`)).body[0].id;
    const foreign = (await eve.api("POST", `/api/spaces/${evesSpace.id}/channels/${evesGeneral}/share`)).body.code;
    expect((await load(`${url}?share=${foreign}`, eve)).status).toBe(404);
    expect((await ann.api("DELETE", `/api/spaces/${s.id}/invite`)).status).toBe(204);
    expect((await load(preview, eve)).status).toBe(404);

    // A new photo gets a new address, and the old one stops working; removing it forgets it.
    expect((await put(ann, Buffer.concat([png, Buffer.from([1])]).toString("base64"))).status).toBe(204);
    const next = (await avatarOf(bob))!;
    expect(next).not.toBe(url);
    expect((await load(url, bob)).status).toBe(404);
    expect((await ann.api("DELETE", `/api/spaces/${s.id}/photo`)).status).toBe(204);
    expect(await avatarOf(bob)).toBeNull();
    expect((await load(next, bob)).status).toBe(404);
  });

  it("channels follow the space's notification setting until they get their own", async () => {
    const ann = await signUp(svc, "Quiet");
    const s = await space(ann, "Loud");
    const general = (await ann.api("GET", `/api/spaces/${s.id}/channels`)).body[0].id;
    const muted = await ann.api("PATCH", `/api/spaces/${s.id}/notifications`, { muted_until: "9999-12-31T23:59:59Z", mentions_only: false });
    expect(muted.body).toEqual({ muted_until: "9999-12-31T23:59:59.000Z", mentions_only: false });
    expect((await ann.api("GET", `/api/chats/${general}`)).body).toMatchObject({ muted_until: "9999-12-31T23:59:59.000Z", mentions_only: false, notify_follows_space: true });
    // A setting of its own stops it following; "follow" brings the space's back.
    expect((await ann.api("PATCH", `/api/chats/${general}/me`, { muted_until: null })).body).toMatchObject({ muted_until: null, notify_follows_space: false });
    expect((await ann.api("PATCH", `/api/chats/${general}/me`, { follow_space: true })).body).toMatchObject({ muted_until: "9999-12-31T23:59:59.000Z", notify_follows_space: true });
  });

  it("announcement channels take messages from admins only and thread replies from everyone", async () => {
    const ann = await signUp(svc, "Announcer");
    const bob = await signUp(svc, "Reader");
    const s = await space(ann, "News");
    await join(bob, (await ann.api("POST", `/api/spaces/${s.id}/invite`)).body.code);
    const news = (await ann.api("POST", `/api/spaces/${s.id}/channels`, { name: "news", announcement: true, everyone: true })).body;
    const [annDevice, bobDevice] = [await withDevice(ann), await withDevice(bob)];
    const post = (user: TestUser, device: typeof annDevice, extra = {}) =>
      user.api("POST", `/api/chats/${news.id}/messages`, { client_id: crypto.randomUUID(), kind: "message", envelope: envelope(device.id, device.keys), ...extra });
    const root = await post(ann, annDevice);
    expect(root.status).toBe(201);
    expect((await post(bob, bobDevice)).status).toBe(403);
    expect((await post(bob, bobDevice, { thread_root: root.body.id })).status).toBe(201);
  });
});
