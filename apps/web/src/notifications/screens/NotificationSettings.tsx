// The notification settings: on the desktop the system decides whether Tovel may notify; in a
// browser a switch turns notifications (and web push) on and off. "Show message text" lets notices
// carry the message itself. Quiet hours hold message notices, banners and sounds on this device,
// and the service's pushes.
import { useState, useSyncExternalStore } from "react";
import type { QuietHours } from "../../api/types";
import { useSession } from "../../app/context";
import { notificationPrefs } from "../../app/preferences";
import { ErrorLine } from "../../app/screens/forms";
import { errorText } from "../../people/feature";
import { settingsOf } from "../../settings/feature";
import { SoundSettings } from "../../calls/screens/ToneChoices";
import { browserSupportsNotices, TURN_ON_TEXT, turnOffBrowserNotices, turnOnBrowserNotices } from "./browserNotices";

function usePref<T>(pref: { get(): T; subscribe(l: (v: T) => void): () => void }): T {
  return useSyncExternalStore((l) => pref.subscribe(l), () => pref.get());
}

const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const two = (n: number) => String(n).padStart(2, "0");
const clock = (minutes: number) => `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;
const minutesOf = (text: string) => {
  const [h, m] = text.split(":").map(Number);
  return (h ?? 0) * 60 + (m ?? 0);
};

export const NEW_QUIET_HOURS = { start: 1320, end: 420, days: 127, mentions: false };

function deviceZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

export function quietHoursRow(hours: QuietHours | null | undefined): string {
  return hours ? `No message notifications from ${clock(hours.start)} to ${clock(hours.end)}. Calls still ring.` : "Hold message notifications at night or at weekends. Calls still ring.";
}

function QuietHoursForm() {
  const [state] = useSession();
  const settings = settingsOf(state.client);
  const stored = state.me?.quiet_hours ?? null;
  const [form, setForm] = useState(() => stored ?? { ...NEW_QUIET_HOURS, tz: deviceZone() });
  const [error, setError] = useState<string | null>(null);
  const changed = !stored || JSON.stringify({ ...stored }) !== JSON.stringify({ ...stored, ...form });
  const act = async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const toggleDay = (bit: number) => {
    const days = form.days ^ (1 << bit);
    // The last remaining day stays: quiet hours on no day would be quiet hours that do nothing.
    if (days === 0) return;
    setForm({ ...form, days });
  };
  return (
    <section className="setting" aria-label="Quiet hours">
      <label className="switch-row">
        <input
          type="checkbox"
          checked={!!stored}
          onChange={(e) => void act(() => (e.target.checked ? settings!.setQuietHours({ ...form, tz: deviceZone() }) : settings!.clearQuietHours()))}
        />
        Quiet hours
      </label>
      <p className="setting-hint">{quietHoursRow(stored)}</p>
      {stored && (
        <>
          <div className="phone-row">
            <label className="field">
              <span>From</span>
              <input type="time" value={clock(form.start)} onChange={(e) => setForm({ ...form, start: minutesOf(e.target.value) })} />
            </label>
            <label className="field">
              <span>To</span>
              <input type="time" value={clock(form.end)} onChange={(e) => setForm({ ...form, end: minutesOf(e.target.value) })} />
            </label>
          </div>
          <div className="share-targets" role="group" aria-label="Days">
            {DAYS.map((d, i) => (
              <button key={d} type="button" aria-pressed={((form.days >> i) & 1) === 1} onClick={() => toggleDay(i)}>
                {d}
              </button>
            ))}
          </div>
          <label className="switch-row">
            <input type="checkbox" checked={form.mentions} onChange={(e) => setForm({ ...form, mentions: e.target.checked })} />
            Mentions still notify
          </label>
          {changed && (
            <button type="button" className="primary" onClick={() => void act(() => settings!.setQuietHours({ ...form, tz: deviceZone() }))}>
              Save quiet hours
            </button>
          )}
        </>
      )}
      <ErrorLine text={error} />
    </section>
  );
}

export function NotificationSettings() {
  const [, session] = useSession();
  const desktop = session.platform.kind === "desktop";
  const enabled = usePref(notificationPrefs.enabled);
  const showText = usePref(notificationPrefs.showText);
  const [said, setSaid] = useState<string | null>(null);
  const supported = !desktop && browserSupportsNotices();
  const browserOn = enabled === true && supported && Notification.permission === "granted";
  const setEnabled = (on: boolean) => notificationPrefs.enabled.set(on);
  const flip = async (on: boolean) => {
    setSaid(null);
    if (!on) return turnOffBrowserNotices(session.api, setEnabled);
    const result = await turnOnBrowserNotices(session.api, setEnabled);
    if (result !== "on") setSaid(TURN_ON_TEXT[result]);
  };
  return (
    <section className="setting" aria-label="Notifications">
      <h2>Notifications</h2>
      {desktop ? (
        <p className="setting-hint">Your computer shows Tovel's notifications. You can turn them on or off in your system settings.</p>
      ) : !supported ? (
        <p className="setting-hint">This browser cannot show notifications</p>
      ) : (
        <label className="switch-row">
          <input type="checkbox" checked={browserOn} onChange={(e) => void flip(e.target.checked)} />
          {browserOn ? "This browser tells you when a message arrives" : "Turn on to hear about new messages in this browser"}
        </label>
      )}
      {said && <p role="status">{said}</p>}
      <div className="setting">
        <label className="switch-row">
          <input type="checkbox" checked={showText} disabled={enabled === false} onChange={(e) => notificationPrefs.showText.set(e.target.checked)} />
          Show message text in notifications
        </label>
        <p className="setting-hint">Off by default. When it is off, a notification only says who wrote to you.</p>
      </div>
      <SoundSettings />
      <QuietHoursForm />
    </section>
  );
}
