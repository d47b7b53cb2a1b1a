// Screens open to everyone: the server choice, the server status and the page-not-found screen.
import { useEffect, useState } from "react";
import { Link } from "react-router";
import { useSession } from "../context";
import { ErrorLine, Field, Page, useBusy } from "./forms";

export function OwnServer() {
  const [, session] = useSession();
  const platform = session.platform;
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const change = (origin: string | null) =>
    run(async () => {
      setError(null);
      try {
        await platform.setServerOrigin(origin);
      } catch (e) {
        setError(e instanceof Error && e.message ? e.message : "That server address did not work.");
      }
    });
  const current = platform.serverOrigin || globalThis.location?.origin || "";
  return (
    <Page>
      <h1>Connect to your own server</h1>
      <p>If your organisation runs its own Tovel server, enter its address here. Otherwise keep the Tovel server.</p>
      <form onSubmit={change(address)}>
        <Field
          label="Server address"
          name="server"
          type="url"
          value={address}
          onChange={setAddress}
          hint="Changing the server signs you out on this device."
        />
        <p className="current-server">This app uses {current}</p>
        <ErrorLine text={error} />
        <button type="submit" className="primary" disabled={busy}>
          Connect
        </button>
        <button type="button" onClick={change(null)} disabled={busy}>
          Use the Tovel server
        </button>
      </form>
      <Link to="/sign-in">Back to sign in</Link>
    </Page>
  );
}

export function Status() {
  const [, session] = useSession();
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    // A raw request, not a JSON call: the answer is read here whatever its status. It goes
    // through the setting's own fetch, because on the desktop the page itself may not reach a
    // service on another origin.
    session.api
      .raw("GET", "/api/health")
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((h: { status?: unknown; version?: unknown }) => setText(`Server ${String(h.status)}, version ${String(h.version)}`))
      .catch(() => setText("The server could not be reached."));
  }, [session]);
  return (
    <Page>
      <h1>Server status</h1>
      <p role="status">{text ?? "Checking the server"}</p>
    </Page>
  );
}

export function NotFound() {
  const [state] = useSession();
  const signedIn = state.status === "ready";
  return (
    <Page>
      <h1>Page not found</h1>
      <p>There is no page at this address in Tovel.</p>
      <Link className="button primary" to={signedIn ? "/chats" : "/sign-in"}>
        {signedIn ? "Go to your chats" : "Go to sign in"}
      </Link>
    </Page>
  );
}

export { ErrorLine };
