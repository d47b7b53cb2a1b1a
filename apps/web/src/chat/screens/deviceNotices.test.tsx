// @vitest-environment happy-dom
import { afterEach, describe, expect, test } from "vitest";
import { act } from "react";
import type { ChatRecord } from "../../api/types";
import type { TrustNotice } from "../../crypto/engine/types";
import { ENCRYPTION } from "../../crypto/feature";
import { routedApi } from "../../session/testing";
import { DeviceNotices } from "./DeviceNotices";
import { renderSignedIn, text, until } from "./screenTesting";

const chat: ChatRecord = {
  id: "g",
  kind: "group",
  members: [
    { user: { id: "me", display_name: "Mia" } },
    { user: { id: "ann", display_name: "Ann Lee" } },
  ],
};

/** The encryption feature as the band reads it: its notices, and dismissing one. */
function encryption(notices: TrustNotice[]) {
  let state = { notices };
  const listeners = new Set<() => void>();
  const dismissed: string[] = [];
  return {
    dismissed,
    getSnapshot: () => state,
    subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
    async dismissNotice(id: string) {
      dismissed.push(id);
      state = { notices: state.notices.filter((n) => n.id !== id) };
      listeners.forEach((l) => l());
    },
  };
}

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

describe("the device notices band", () => {
  test("shows the notices about the chat's other members, and OK dismisses one", async () => {
    const feature = encryption([
      { kind: "unapproved_device", userId: "ann", deviceId: "d2", deviceName: "Ann's laptop", id: "n1", at: 1 },
      { kind: "key_changed", userId: "me", id: "n2", at: 2 },
      { kind: "key_changed", userId: "stranger", id: "n3", at: 3 },
    ]);
    unmount = renderSignedIn(routedApi({}).api, "me", [{ path: "/", element: <DeviceNotices chat={chat} /> }], "/", { [ENCRYPTION]: feature }).unmount;
    await until(() => text().includes("Device notices"));
    expect(text()).toContain("Ann Lee has a device they have not approved (Ann's laptop). Your messages are not sent to it.");
    expect(text()).not.toContain("safety number");
    const ok = [...document.querySelectorAll("button")].find((b) => b.textContent === "OK")!;
    await act(async () => ok.click());
    expect(feature.dismissed).toEqual(["n1"]);
    expect(text()).not.toContain("Device notices");
  });
});
