// Entering the password again, for the actions the service keeps to a fresh sign-in (starting
// over, turning advanced protection off). The action runs again once the password was taken.
import { useState } from "react";
import { useSession } from "../../app/context";
import { REAUTH } from "../texts";
import { errorText } from "./useBackup";

export function ReauthField({ onDone }: { onDone: () => void }) {
  const [session] = useSession();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await session.client!.api.reauthenticate(password);
      setPassword("");
      onDone();
    } catch (e) {
      setError(errorText(e, "Tovel could not reach the server. Try again."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="backup-reauth"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <p>{REAUTH.prompt}</p>
      <label>
        {REAUTH.label}
        <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      {error && <p className="backup-error" role="alert">{error}</p>}
      <button type="submit" className="primary" disabled={busy || !password}>
        {REAUTH.confirm}
      </button>
    </form>
  );
}
