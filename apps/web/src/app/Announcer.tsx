// What screen readers are told of things that happen away from the focus: a new message in the
// open chat, an incoming call. The two live regions are in the page from the start, because a
// region that appears together with its text is not reliably read; saying the same text twice
// empties the region first so it is read again.
import { useEffect, useState } from "react";

type Listener = (text: string, assertive: boolean) => void;
const listeners = new Set<Listener>();

/** Says the text to screen readers: politely after what they are reading, or at once. */
export function announce(text: string, assertive = false): void {
  for (const l of listeners) l(text, assertive);
}

export function Announcer() {
  const [polite, setPolite] = useState("");
  const [urgent, setUrgent] = useState("");
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const listener: Listener = (text, assertive) => {
      const set = assertive ? setUrgent : setPolite;
      set("");
      clearTimeout(timer);
      timer = setTimeout(() => set(text), 50);
    };
    listeners.add(listener);
    return () => {
      clearTimeout(timer);
      listeners.delete(listener);
    };
  }, []);
  return (
    <>
      <div className="sr-only" aria-live="polite" aria-atomic="true" data-testid="announce-polite">
        {polite}
      </div>
      <div className="sr-only" aria-live="assertive" aria-atomic="true" data-testid="announce-assertive">
        {urgent}
      </div>
    </>
  );
}
