// @vitest-environment happy-dom
// A space's photo from "Manage space", with the real spaces engine against a scripted service: an
// admin's picture is re-drawn before it leaves (the file's own bytes never go), removing it goes
// back to initials, a file that is no picture gets one sentence, and members are not offered it.
import { act } from "react";
import { afterEach, describe, expect, test, vi, type MockInstance } from "vitest";
import type { ChatList } from "../../chat/chatList";
import { renderInSession, text, until } from "../../chat/screens/screenTesting";
import type { Session } from "../../session/session";
import { json, routedApi } from "../../session/testing";
import { SpacesEngine } from "../engine/spaces";
import { apiSpacesTransport } from "../engine/transport";
import { ManageSpace } from "./Manage";

let unmount: (() => void) | null = null;
// Only this file's stand-ins are undone: screenTesting keeps its own console filter.
const standIns: MockInstance[] = [];
afterEach(() => {
  unmount?.();
  unmount = null;
  for (const spy of standIns.splice(0)) spy.mockRestore();
});

/**
 * The platform's picture decoding and drawing, which this page lacks: a file that starts with the
 * JPEG marker decodes as a 3000 x 2000 picture and anything else does not; a canvas encodes to
 * bytes that name the size it was drawn at.
 */
function platformPictures() {
  const blobs = new Map<string, Blob>();
  standIns.push(
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      const url = `blob:http://localhost/${blobs.size}`;
      blobs.set(url, blob as Blob);
      return url;
    }),
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined),
  );
  const decode = vi.spyOn(HTMLImageElement.prototype, "decode").mockImplementation(async function (this: HTMLImageElement) {
    const head = new Uint8Array(await blobs.get(this.getAttribute("src") ?? "")!.slice(0, 2).arrayBuffer());
    if (head[0] !== 0xff || head[1] !== 0xd8) throw new DOMException("The source image cannot be decoded.", "EncodingError");
    Object.defineProperty(this, "naturalWidth", { value: 3000 });
    Object.defineProperty(this, "naturalHeight", { value: 2000 });
  });
  const context = { fillStyle: "", fillRect: () => undefined, drawImage: () => undefined };
  const getContext = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => context as never);
  const toBlob = vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation(function (this: HTMLCanvasElement, done: BlobCallback, type?: string) {
    done(new Blob([`${type} drawn at ${this.width}x${this.height}`], { type }));
  });
  standIns.push(decode, getContext, toBlob);
}

async function open(role: string) {
  const sent: { method: string; photo?: string }[] = [];
  let photo: string | null = null;
  const { api } = routedApi({
    "GET /api/spaces": () => [{ id: "s1", name: "Studio Crew", role, member_count: 2, avatar_url: photo }],
    "GET /api/spaces/s1/channels": () => [],
    "GET /api/spaces/s1/guest-invites": () => [],
    "PUT /api/spaces/s1/photo": (body) => {
      sent.push({ method: "PUT", photo: (body as { photo: string }).photo });
      if (role !== "owner" && role !== "admin") return json(403, { detail: "Only the space's admins can change its photo." });
      photo = `http://127.0.0.1:1/media/spaces/s1/${sent.length}`;
      return new Response(null, { status: 204 });
    },
    "DELETE /api/spaces/s1/photo": () => {
      sent.push({ method: "DELETE" });
      photo = null;
      return new Response(null, { status: 204 });
    },
  });
  const noop = async () => undefined;
  const engine = new SpacesEngine({
    transport: apiSpacesTransport(api),
    store: null,
    me: "me",
    chats: { subscribe: () => () => undefined, getSnapshot: () => null } as unknown as ChatList,
    messaging: { refreshChats: noop, refreshChat: async () => null, putChat: () => undefined, markSpaceRead: noop },
    rotate: noop,
  });
  await engine.refreshSpaces();
  const features: Record<string, unknown> = { spaces: { spaces: engine } };
  const client = { me: { id: "me" }, api, chats: null, subscribe: () => () => undefined, getSnapshot: () => ({}), feature: (name: string) => features[name] ?? null };
  const state = { client };
  const session = { subscribe: () => () => undefined, getSnapshot: () => state, platform: { serverOrigin: "http://127.0.0.1:1" } } as unknown as Session;
  unmount = renderInSession(session, [{ path: "spaces/:spaceId/manage", element: <ManageSpace /> }], "/spaces/s1/manage").unmount;
  await until(() => text().includes("Manage space"));
  return sent;
}

const section = () => document.querySelector('section[aria-label="Space photo"]');
const shownPhoto = () => section()?.querySelector(".avatar img")?.getAttribute("src") ?? null;
const alertText = () => section()?.querySelector('[role="alert"]')?.textContent ?? null;
function choose(bytes: number[], name: string) {
  const input = section()!.querySelector<HTMLInputElement>('input[type="file"]')!;
  const file = new File([new Uint8Array(bytes)], name, { type: "image/jpeg" });
  Object.defineProperty(input, "files", { configurable: true, value: [file] });
  act(() => void input.dispatchEvent(new Event("change", { bubbles: true })));
}
const press = (label: string) => {
  const button = [...section()!.querySelectorAll("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label)!;
  act(() => void button.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
};

// A JPEG start followed by what a camera writes: none of it may reach the service.
const CAMERA_JPEG = [0xff, 0xd8, 0xff, 0xe1, ...new TextEncoder().encode("Exif GPS 52.52 13.40 Fieldcam")];

describe("a space's photo in Manage space", () => {
  test("an admin sets a re-drawn photo, sees it, and removes it back to initials", async () => {
    platformPictures();
    const sent = await open("admin");
    expect(section()!.querySelector('[aria-label="Add a space photo"] .avatar')!.getAttribute("data-initials")).toBe("SC");
    expect(section()!.textContent).not.toContain("Remove photo");

    choose(CAMERA_JPEG, "crew.jpg");
    await until(() => shownPhoto() !== null);
    expect(shownPhoto()).toBe("http://127.0.0.1:1/media/spaces/s1/1");
    expect(sent).toHaveLength(1);
    // What went is the canvas's JPEG at the profile photo's size, never the picked file's bytes.
    expect(atob(sent[0]!.photo!)).toBe("image/jpeg drawn at 1024x683");
    expect(section()!.querySelector('[aria-label="Change the space photo"]')).not.toBeNull();

    press("Remove photo");
    await until(() => shownPhoto() === null);
    expect(sent.map((s) => s.method)).toEqual(["PUT", "DELETE"]);
    expect(section()!.querySelector(".avatar")!.getAttribute("data-initials")).toBe("SC");
    expect(alertText()).toBeNull();
  });

  test("a file that is no picture is refused with one sentence and nothing is sent", async () => {
    platformPictures();
    const sent = await open("owner");
    choose([...new TextEncoder().encode("this is not a picture")], "notes.jpg");
    await until(() => alertText() !== null);
    expect(alertText()).toBe("The photo could not be read.");
    expect(sent).toEqual([]);
    expect(shownPhoto()).toBeNull();
  });

  test("a member who is not an admin is not offered it", async () => {
    await open("member");
    expect(text()).toContain("Notifications");
    expect(section()).toBeNull();
    expect(document.querySelector('input[type="file"]')).toBeNull();
  });
});
