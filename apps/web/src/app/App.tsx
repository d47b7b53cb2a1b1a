import { useEffect, useState } from "react";
import type { HostBridge } from "../platform/host";

const DEEP_LINK_EVENT = "deep-link://new-url";

/** The first screen: it says where the client runs and shows what the host reports. */
export function App({ bridge }: { bridge: HostBridge | null }) {
  const [sources, setSources] = useState<string[] | null>(null);
  const [links, setLinks] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!bridge) return;
    bridge.invoke<string[]>("connect_sources").then(setSources, (e: Error) => setError(e.message));
    bridge.invoke<string[]>("shell_deep_link_current").then(
      (urls) => setLinks((old) => [...old, ...urls]),
      () => undefined,
    );
    return bridge.listen(DEEP_LINK_EVENT, (payload) => {
      if (Array.isArray(payload)) setLinks((old) => [...old, ...payload.map(String)]);
    });
  }, [bridge]);

  return (
    <main className="start">
      <h1>Tovel</h1>
      <p id="setting">{bridge ? "Tovel for desktop is running." : "Tovel is running in your browser."}</p>
      {error && <p role="alert">{error}</p>}
      {sources && (
        <p id="sources">
          This app may connect to {sources.length} kinds of address.
        </p>
      )}
      {links.length > 0 && (
        <ul id="links" aria-label="Opened links">
          {links.map((link, i) => (
            <li key={i}>{link}</li>
          ))}
        </ul>
      )}
    </main>
  );
}
