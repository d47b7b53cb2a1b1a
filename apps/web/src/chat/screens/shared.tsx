// What the chat screens share: the messaging engine and its state for the signed-in user, the
// wording of failed list-wide actions, and the toast with its undo.
import { useSyncExternalStore } from "react";
import { useSession } from "../../app/context";
import type { Messaging, MessagingState } from "../engine";
import { messagingOf } from "../feature";

const EMPTY: MessagingState | null = null;
const NOOP = () => () => undefined;

export function useMessaging(): [Messaging | null, MessagingState | null, string] {
  const [session] = useSession();
  const messaging = messagingOf(session.client);
  const state = useSyncExternalStore(messaging ? messaging.subscribe : NOOP, messaging ? messaging.getSnapshot : () => EMPTY);
  return [messaging, state, session.client?.me.id ?? ""];
}

/** An error's own sentence, else the fallback. */
export const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

export function failureText(error: unknown, offline: boolean): string {
  if (offline) return "You are offline. Try again when you are connected.";
  return error instanceof Error && error.message ? error.message : "That did not work. Try again.";
}

export interface Toast {
  text: string;
  undo?: () => void;
}

/** The toast of a screen, in a status region that stays in the page so each new toast is read out. */
export function ToastBar({ toast, onClose }: { toast: Toast | null; onClose: () => void }) {
  return (
    <div className="toast-region" role="status">
      {toast && (
        <div className="toast">
          {toast.text}
          {toast.undo && (
            <button
              className="link"
              onClick={() => {
                toast.undo!();
                onClose();
              }}
            >
              Undo
            </button>
          )}
          <button className="link" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
      )}
    </div>
  );
}
