// The account screen (/you/account): signed-in devices with "Sign out" for the others, this
// device's identity key, and deleting the account.
import { useCallback, useEffect, useState } from "react";
import { Link } from "react-router";
import type { SessionEntry } from "../../api/types";
import { useSession } from "../../app/context";
import { ErrorLine } from "../../app/screens/forms";
import { errorText } from "../../people/feature";
import { settingsOf } from "../feature";
import { lastActive, sessionName } from "../sessions";
import { useFreshSignIn } from "./Reauth";
import "../../people/screens/people.css";

function identityKey(client: unknown): string | null {
  const encryption = (client as { feature?: (n: string) => { manager?: { ed25519?: string } } | null })?.feature?.("encryption");
  try {
    return encryption?.manager?.ed25519 || null;
  } catch {
    return null;
  }
}

function Devices() {
  const [session] = useSession();
  const settings = settingsOf(session.client);
  const [list, setList] = useState<SessionEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    if (!settings) return;
    try {
      setList(await settings.sessions());
    } catch (e) {
      setError(errorText(e));
    }
  }, [settings]);
  useEffect(() => void load(), [load]);
  const end = async (id: string) => {
    setError(null);
    try {
      await settings!.endSession(id);
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <section className="setting" aria-label="Signed-in devices">
      <h2>Signed-in devices</h2>
      <ErrorLine text={error} />
      {!list ? (
        <p aria-busy="true">Loading your devices.</p>
      ) : (
        <ul className="people-list">
          {list.map((s) => (
            <li key={s.id} className="person-row">
              <span className="person-text" style={{ flex: 1 }}>
                <span className="person-name">
                  {sessionName(s)}
                  {s.current && " · This device"}
                </span>
                <span className="person-line">{lastActive(s.last_used_at)}</span>
              </span>
              {!s.current && (
                <button type="button" onClick={() => void end(s.id)} aria-label={`Sign out ${sessionName(s)}`}>
                  Sign out
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function DeleteAccount() {
  const [state, session] = useSession();
  const settings = settingsOf(state.client);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [fresh, reauthSheet] = useFreshSignIn();
  const ready = typed.trim() === "DELETE";
  const remove = async () => {
    if (!settings || !ready) return;
    setBusy(true);
    setError(null);
    try {
      await fresh(() => settings.deleteAccount());
    } catch (e) {
      setBusy(false);
      return setError(errorText(e));
    }
    // The account is gone: this device keeps nothing of it.
    await session.signOut({ keep: false }).catch(() => session.redirect("/sign-in"));
  };
  return (
    <section className="setting" aria-label="Delete your account">
      <h2>Delete your account</h2>
      <p>Deleting your account removes your profile from Tovel and signs out every device.</p>
      <p>Messages you already sent stay encrypted for the people who received them, shown as from a deleted account.</p>
      <label className="field">
        <span>Type DELETE to confirm</span>
        <input value={typed} onChange={(e) => setTyped(e.target.value)} autoComplete="off" />
      </label>
      <ErrorLine text={error} />
      <button type="button" className="danger" disabled={!ready || busy} onClick={() => void remove()}>
        Delete account
      </button>
      {reauthSheet}
    </section>
  );
}

export function AccountScreen() {
  const [session] = useSession();
  const key = identityKey(session.client);
  return (
    <main className="settings">
      <p>
        <Link to="/you">Settings</Link>
      </p>
      <h1>Account</h1>
      <Devices />
      {key && (
        <section className="setting">
          <h2>This device's identity key</h2>
          <code style={{ wordBreak: "break-all" }}>{key}</code>
        </section>
      )}
      <DeleteAccount />
    </main>
  );
}
