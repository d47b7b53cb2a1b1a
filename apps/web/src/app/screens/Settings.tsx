// Settings (/you): the profile and status, the phone number and PIN, privacy, notifications and
// quiet hours, the theme, start at sign-in, the account screen, signing out and the server status.
import { useEffect, useState, useSyncExternalStore } from "react";
import { Link } from "react-router";
import { NotificationSettings } from "../../notifications/screens/NotificationSettings";
import { PhonePinSection } from "../../settings/screens/PhonePin";
import { PrivacySection } from "../../settings/screens/Privacy";
import { ProfileSection } from "../../settings/screens/Profile";
import "../../people/screens/people.css";
import { THEME_CHOICES, theme, type ThemeChoice } from "../../theme/theme";
import { composerOf } from "../../composer/feature";
import { useSession } from "../context";
import { ErrorLine } from "./forms";

function useThemeChoice(): ThemeChoice {
  return useSyncExternalStore(
    (onChange) => theme.subscribe(() => onChange()),
    () => theme.choice(),
  );
}

function ThemeRow() {
  const choice = useThemeChoice();
  const description = THEME_CHOICES.find((c) => c.value === choice)?.description;
  return (
    <fieldset className="setting">
      <legend>Theme</legend>
      <p className="setting-hint">{description}</p>
      <div className="segmented">
        {THEME_CHOICES.map((c) => (
          <label key={c.value}>
            <input type="radio" name="theme" value={c.value} checked={choice === c.value} onChange={() => theme.setChoice(c.value)} />
            {c.label}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

/** Desktop only: start with the computer, in the tray, so calls ring and messages notify. */
function LaunchAtLoginRow() {
  const [, session] = useSession();
  const control = session.platform.launchAtLogin;
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    control?.get().then(
      (value) => live && setOn(value),
      (e: unknown) => live && setError(e instanceof Error ? e.message : null),
    );
    return () => {
      live = false;
    };
  }, [control]);
  if (!control) return null;
  const change = async (next: boolean) => {
    setError(null);
    try {
      await control.set(next);
      setOn(next);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Tovel could not change that setting.");
    }
  };
  return (
    <section className="setting">
      <label className="switch-row">
        <input type="checkbox" checked={on === true} disabled={on === null} onChange={(e) => void change(e.target.checked)} />
        Open Tovel when you sign in to your computer
      </label>
      <p className="setting-hint">
        Tovel starts in the tray with its window closed, so calls ring and messages notify without you opening it.
      </p>
      <ErrorLine text={error} />
    </section>
  );
}

/** Link cards need the link's address to reach the server, so they wait for the user's word. */
function LinkPreviewRow() {
  const [state] = useSession();
  const setting = composerOf(state.client)?.linkPreviewSetting;
  const [on, setOn] = useState(() => setting?.get() ?? false);
  if (!setting) return null;
  return (
    <section className="setting">
      <label className="switch-row">
        <input
          type="checkbox"
          checked={on}
          onChange={(e) => {
            setting.set(e.target.checked);
            setOn(e.target.checked);
          }}
        />
        Link previews
      </label>
      <p className="setting-hint">
        When you send a message with a link, Tovel asks the server for a preview of the page. The server then sees the link, but not the rest of the message.
      </p>
    </section>
  );
}

export function Settings() {
  const [state, session] = useSession();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const me = state.me;
  const word = "device";
  const signOut = async () => {
    setError(null);
    setBusy(true);
    try {
      await session.signOutSafely();
    } catch (e) {
      setError(e instanceof Error ? e.message : "Could not sign out. Try again.");
      setBusy(false);
    }
  };
  return (
    <main className="settings">
      <h1>Settings</h1>
      {me && <ProfileSection />}
      <p>
        <Link to="/you/account">Account: signed-in devices and deleting your account</Link>
      </p>
      <PhonePinSection />
      <PrivacySection />
      <NotificationSettings />
      <ThemeRow />
      <LaunchAtLoginRow />
      <LinkPreviewRow />
      <section className="setting">
        {session.platform.kind === "desktop" && (
          <p className="setting-hint">
            Signing out saves this {word}'s message keys to your encrypted backup. They also stay in this {word}'s secure storage,
            so signing in again opens your messages at once.
          </p>
        )}
        <ErrorLine text={error} />
        <button type="button" className="danger" disabled={busy} onClick={() => void signOut()}>
          Sign out
        </button>
        <p>
          <Link to="/status">Server status</Link>
        </p>
      </section>
    </main>
  );
}
