// The one media session of the page: created when a call becomes active, disconnected when it
// stops being active, so a new call always starts from a closed previous session.
import type { ActiveCall } from "../../engine/types";
import type { Place } from "../../media/problems";
import type { CallRoom } from "./callRoom";

let current: { callId: string; room: CallRoom } | null = null;
/** The call the page wants a session for; a session that loads after the call went is not made. */
let wanted: string | null = null;
const listeners = new Set<() => void>();

function announce(): void {
  for (const l of [...listeners]) l();
}

export function currentRoom(): CallRoom | null {
  return current?.room ?? null;
}

/**
 * A microphone choice made while the call screen already shows but the media session does not
 * exist yet (its library is still loading); the session starts with it.
 */
let micBeforeRoom: boolean | null = null;

export function micChoiceBeforeRoom(): boolean | null {
  return micBeforeRoom;
}

/** Turns the microphone on or off, also in the moment before the media session exists. */
export async function setMic(on: boolean): Promise<void> {
  if (current) return current.room.setMic(on);
  micBeforeRoom = on;
  announce();
}

export function onRoomChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * Brings the media session in line with the active call. A connection failure calls `failed`
 * with the sentence to show (the caller then leaves the call).
 */
export function syncRoom(active: ActiveCall | null, place: Place, options: { micOn?: boolean }, failed: (text: string) => void): void {
  wanted = active?.call.id ?? null;
  if (!active) micBeforeRoom = null;
  if (current && current.callId !== active?.call.id) {
    void current.room.disconnect();
    current = null;
    announce();
  }
  if (!active || current) return;
  const callId = active.call.id;
  // The media library loads with the first call, not with every page.
  void import("./callRoom")
    .then(({ CallRoom }) => {
      if (current || wanted !== callId) return;
      const room = new CallRoom(place);
      const micOn = options.micOn ?? micBeforeRoom ?? undefined;
      micBeforeRoom = null;
      current = { callId, room };
      announce();
      return room.connect({ url: active.livekitUrl, token: active.token, key: active.key, video: active.call.media === "video", micOn });
    })
    .catch((error: unknown) => failed(error instanceof Error && error.message.startsWith("This browser") ? error.message : "Tovel could not connect the call. Check your connection and try again."));
}
