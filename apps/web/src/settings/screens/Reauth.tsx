// Actions that need a fresh sign-in: when the service answers `reauth_required`, the password is
// asked for, entered again, and the action runs once more.
import { useState, type ReactNode } from "react";
import { ApiError } from "../../api/errors";
import { ErrorLine } from "../../app/screens/forms";
import { Sheet } from "../../people/screens/shared";
import { errorText } from "../../people/feature";
import { settingsOf } from "../feature";
import { useSession } from "../../app/context";

export function isReauthRequired(error: unknown): boolean {
  return error instanceof ApiError && error.status === 403 && error.code === "reauth_required";
}

/** Runs an action; when it needs a fresh sign-in, resolves only after the password and a retry. */
export function useFreshSignIn(): [(action: () => Promise<void>) => Promise<void>, ReactNode] {
  const [session] = useSession();
  const settings = settingsOf(session.client);
  const [pending, setPending] = useState<{ action: () => Promise<void>; done: (e?: unknown) => void; detail: string } | null>(null);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = (action: () => Promise<void>) =>
    action().catch(
      (e: unknown) =>
        new Promise<void>((resolve, reject) => {
          if (!isReauthRequired(e)) return reject(e);
          setPassword("");
          setError(null);
          setPending({ action, detail: (e as ApiError).detail, done: (err) => (err ? reject(err) : resolve()) });
        }),
    );
  const confirm = async () => {
    if (!pending || !settings) return;
    setBusy(true);
    setError(null);
    try {
      await settings.reauthenticate(password);
    } catch (e) {
      setBusy(false);
      return setError(errorText(e));
    }
    const current = pending;
    setPending(null);
    setBusy(false);
    current.action().then(() => current.done(), (e: unknown) => current.done(e));
  };
  const cancel = () => {
    pending?.done(new Error("Nothing was changed."));
    setPending(null);
  };
  const sheet = pending && (
    <Sheet title="Enter your password" onClose={cancel}>
      <p>{pending.detail}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void confirm();
        }}
      >
        <label className="field">
          <span>Password</span>
          <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} autoFocus />
        </label>
        <ErrorLine text={error} />
        <button type="submit" className="primary" disabled={busy || !password}>
          Continue
        </button>
      </form>
    </Sheet>
  );
  return [run, sheet];
}
