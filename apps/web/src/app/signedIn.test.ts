// The signed-in client with its features, against the reference service with real encryption:
// what the lifecycle must do for keys to reach a user's other devices and merged stores.
import { describe, expect, it, vi } from "vitest";
import type { ChatRecord } from "../api/types";
import { messagingOf } from "../chat/feature";
import { engineDevice, randomKey, serviceForFile } from "../crypto/engine/testing/devices";
import type { SignedIn } from "../crypto/engine/testing/service";
import { fakeSocketFactory } from "../realtime/testing";
import type { ChatClient, OlderStore } from "../session/chatClient";
import { MemoryKv } from "../store/kv";
import { SealedStore } from "../store/sealed";
import { createSignedInClient } from "./signedIn";

const file = serviceForFile();
const clients: ChatClient[] = [];

interface Device {
  client: ChatClient;
  raw: MemoryKv;
  key: Uint8Array;
}

/** A signed-in client as the app makes it, on a device's own store and pickle key. */
async function device(who: SignedIn, older: OlderStore[] = [], on: { raw: MemoryKv; key: Uint8Array } = { raw: new MemoryKv(), key: randomKey() }): Promise<Device> {
  const pickleKey = async () => on.key;
  const client = createSignedInClient(
    {
      api: who.api,
      store: new SealedStore(on.raw, pickleKey),
      pickleKey,
      deviceName: "Test device",
      device: "web",
      options: { uploadSpool: null as never, socketUrl: "http://127.0.0.1:1", socketToken: () => who.token },
      olderStores: async () => older,
      createSocket: fakeSocketFactory().factory,
    },
    { id: who.userId },
    { showText: () => false },
  );
  clients.push(client);
  await client.start();
  await client.catchUp();
  return { client, ...on };
}

const stopAll = () => clients.splice(0).forEach((c) => c.stop());
const bodies = (d: Device, chatId: string) => messagingOf(d.client)!.list(chatId).map((m) => (m.content?.type === "text" ? m.content.body : m.problem));

describe("keys between a user's own devices", () => {
  it("a device that was offline when its user signed in elsewhere shares history once it comes back", async () => {
    const ann = await file.svc.signUp("Ann");
    const bob = await file.svc.signUp("Bob");
    const first = await device(ann);
    await device(bob);
    const chat: ChatRecord = await messagingOf(first.client)!.createDirect(bob.userId);
    expect(await messagingOf(first.client)!.send(chat.id, { type: "text", body: "before the new device" })).toBe("sent");
    first.client.stop();

    // Ann signs in on a second device while the first is away; it registers and asks for nothing.
    const secondWho = await file.svc.signIn(ann.email);
    const registered = await engineDevice(secondWho);
    registered.manager.stop();

    // The first device comes back; its start shares what it holds with the new own device.
    await device(ann, [], first);
    const second = await device(secondWho, [], { raw: registered.store as unknown as MemoryKv, key: registered.pickleKey });
    await messagingOf(second.client)!.openChat(chat.id);
    await vi.waitFor(
      async () => {
        await second.client.catchUp();
        expect(bodies(second, chat.id)).toEqual(["before the new device"]);
      },
      { timeout: 15_000, interval: 300 },
    );
    stopAll();
  });
});

describe("a merged account's older store", () => {
  it("has its group keys imported at start, so its messages open under the account they were merged into", async () => {
    const old = await file.svc.signUp("Old");
    const bob = await file.svc.signUp("Bob");
    const before = await device(old);
    const bobs = await device(bob);
    const chat = await messagingOf(bobs.client)!.createDirect(old.userId);
    expect(await messagingOf(bobs.client)!.send(chat.id, { type: "text", body: "kept across the merge" })).toBe("sent");
    await before.client.catchUp();
    await messagingOf(before.client)!.openChat(chat.id);
    expect(bodies(before, chat.id)).toEqual(["kept across the merge"]);
    before.client.stop();

    // The same person, now under another account, starting on this device with the older store.
    const merged = await device(await file.svc.signUp("Merged"), [{ userId: old.userId, store: before.raw, key: before.key }]);
    const record = (await bobs.client.api.request<Record<string, unknown>[]>("GET", `/api/chats/${chat.id}/messages`, undefined, { after: 0 })).at(-1)!;
    const outcome = await (merged.client.feature("encryption") as unknown as { manager: { decrypt(r: unknown): Promise<{ ok: boolean; content?: unknown }> } }).manager.decrypt(record);
    expect(outcome).toMatchObject({ ok: true, content: { type: "text", body: "kept across the merge" } });
    stopAll();
  });
});
