import { describe, expect, test, vi } from "vitest";
import type { ActiveCall } from "../../engine/types";

const connects: { micOn?: boolean }[] = [];
const setMics: boolean[] = [];
vi.mock("./callRoom", () => ({
  CallRoom: class {
    async connect(options: { micOn?: boolean }) {
      connects.push(options);
    }
    async setMic(on: boolean) {
      setMics.push(on);
    }
    async disconnect() {}
  },
}));

const { currentRoom, micChoiceBeforeRoom, setMic, syncRoom } = await import("./session");

function active(id: string): ActiveCall {
  const call = { id, chat_id: "c1", media: "voice" } as ActiveCall["call"];
  return { call, chatId: "c1", livekitUrl: "ws://127.0.0.1:1", token: "t", key: "k", outgoing: false, joinedAt: 0 };
}

describe("the microphone before the media session exists", () => {
  test("a mute pressed while the session's library loads is the session's start, and later presses go to the session", async () => {
    syncRoom(active("call-1"), "browser", {}, () => undefined);
    // The call screen already shows; the media library has not loaded yet.
    expect(currentRoom()).toBeNull();
    await setMic(false);
    expect(micChoiceBeforeRoom()).toBe(false);
    await vi.waitFor(() => expect(connects).toHaveLength(1));
    expect(connects[0]!.micOn).toBe(false);
    expect(micChoiceBeforeRoom()).toBeNull();
    await setMic(true);
    expect(setMics).toEqual([true]);

    // The choice belongs to one call: the next one starts with the microphone on.
    syncRoom(null, "browser", {}, () => undefined);
    await setMic(false);
    syncRoom(null, "browser", {}, () => undefined);
    syncRoom(active("call-2"), "browser", {}, () => undefined);
    await vi.waitFor(() => expect(connects).toHaveLength(2));
    expect(connects[1]!.micOn).toBeUndefined();
  });
});
