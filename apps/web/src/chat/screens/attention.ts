// Whether the reader can be looking at the page: it is shown and its window has the focus. Messages
// count as read only then.
import { useSyncExternalStore } from "react";

export function attentiveNow(): boolean {
  if (typeof document === "undefined") return false;
  return document.visibilityState === "visible" && document.hasFocus();
}

function subscribe(onChange: () => void): () => void {
  document.addEventListener("visibilitychange", onChange);
  window.addEventListener("focus", onChange);
  window.addEventListener("blur", onChange);
  return () => {
    document.removeEventListener("visibilitychange", onChange);
    window.removeEventListener("focus", onChange);
    window.removeEventListener("blur", onChange);
  };
}

export function useAttention(): boolean {
  return useSyncExternalStore(subscribe, attentiveNow, () => false);
}
