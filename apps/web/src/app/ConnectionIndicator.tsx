// Tells the user when the realtime connection is down: nothing for the first two seconds (a
// quick reconnect should not flicker), then "Connecting…" or "Waiting for network".
import { useEffect, useState } from "react";
import type { ConnectionState } from "../realtime/connection";

export const INDICATOR_DELAY_MS = 2_000;

export function indicatorText(connection: ConnectionState, downForMs: number, networkAvailable: boolean): string | null {
  if (connection === "online" || downForMs < INDICATOR_DELAY_MS) return null;
  return networkAvailable ? "Connecting…" : "Waiting for network";
}

function online(): boolean {
  return (globalThis as { navigator?: { onLine?: boolean } }).navigator?.onLine !== false;
}

export function ConnectionIndicator({ connection }: { connection: ConnectionState }) {
  const [downSince, setDownSince] = useState<number | null>(null);
  const [, tick] = useState(0);
  useEffect(() => {
    if (connection === "online") {
      setDownSince(null);
      return;
    }
    setDownSince((since) => since ?? Date.now());
    const timer = setTimeout(() => tick((n) => n + 1), INDICATOR_DELAY_MS);
    const onNetwork = () => tick((n) => n + 1);
    globalThis.addEventListener?.("online", onNetwork);
    globalThis.addEventListener?.("offline", onNetwork);
    return () => {
      clearTimeout(timer);
      globalThis.removeEventListener?.("online", onNetwork);
      globalThis.removeEventListener?.("offline", onNetwork);
    };
  }, [connection]);
  const text = indicatorText(connection, downSince === null ? 0 : Date.now() - downSince, online());
  if (!text) return null;
  return (
    <p className="connection" role="status">
      {text}
    </p>
  );
}
