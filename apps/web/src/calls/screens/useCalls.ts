// React's view of the call store and of the media session.
import { useSyncExternalStore } from "react";
import { useSession } from "../../app/context";
import type { CallStore } from "../engine/callStore";
import type { CallState } from "../engine/types";
import { callsOf } from "../feature";
import type { Snapshot } from "./media/callRoom";
import { currentRoom, micChoiceBeforeRoom, onRoomChange } from "./media/session";

const NOOP = () => () => undefined;
const EMPTY: CallState = { active: null, incoming: null, history: [], joining: null, error: null, huddles: {} };

export function useCalls(): [CallState, CallStore | null] {
  const [session] = useSession();
  const store = callsOf(session.client);
  const state = useSyncExternalStore(store ? store.subscribe : NOOP, store ? store.getState : () => EMPTY);
  return [state, store];
}

export function useCallRoom(): Snapshot | null {
  const room = useSyncExternalStore(onRoomChange, currentRoom);
  return useSyncExternalStore(room ? room.subscribe : NOOP, room ? room.getSnapshot : () => null);
}

/** Whether the microphone is on, or will be once the media session has started. */
export function useMicOn(): boolean {
  const snapshot = useCallRoom();
  const before = useSyncExternalStore(onRoomChange, micChoiceBeforeRoom);
  return snapshot ? snapshot.micOn : (before ?? true);
}
