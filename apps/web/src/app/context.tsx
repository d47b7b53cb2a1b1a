// React's view of the engine: the session and the running client, read through their snapshots.
import { createContext, useContext, useSyncExternalStore } from "react";
import type { ChatListState } from "../chat/chatList";
import type { ClientState } from "../session/chatClient";
import type { Session, SessionState } from "../session/session";

export const SessionContext = createContext<Session | null>(null);

export function useSessionObject(): Session {
  const session = useContext(SessionContext);
  if (!session) throw new Error("The session is not available here.");
  return session;
}

export function useSession(): [SessionState, Session] {
  const session = useSessionObject();
  const state = useSyncExternalStore(session.subscribe, session.getSnapshot);
  return [state, session];
}

const NO_CLIENT = () => () => undefined;

/** The running client's state, or null while no client runs. */
export function useClientState(): ClientState | null {
  const [state] = useSession();
  const client = state.client;
  return useSyncExternalStore(client ? client.subscribe : NO_CLIENT, client ? client.getSnapshot : () => null);
}

/** The running client's chat list (the one owner of the chats), or null while no client runs. */
export function useChatList(): ChatListState | null {
  const [state] = useSession();
  const list = state.client?.chats;
  return useSyncExternalStore(list ? list.subscribe : NO_CLIENT, list ? list.getSnapshot : () => null);
}
