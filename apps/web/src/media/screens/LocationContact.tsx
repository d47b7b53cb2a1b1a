// The attach sheet's other two choices: the device's current position, and a person to share.
import type { Content } from "../../chat/content";
import type { Messaging, MessagingState } from "../../chat/engine";

const NO_LOCATION = "Tovel could not get your location. Check that location is on and try again.";
const NO_FIX = "Tovel could not find your location. Try again in a moment.";
const NOT_SENT = "That location could not be sent.";

/** Sends where the device is; answers the sentence to show when it could not. */
export async function sendLocation(messaging: Messaging, chatId: string): Promise<string | null> {
  const geo = (globalThis as { navigator?: Navigator }).navigator?.geolocation;
  if (!geo) return NO_LOCATION;
  let position: GeolocationPosition;
  try {
    position = await new Promise((resolve, reject) => geo.getCurrentPosition(resolve, reject, { enableHighAccuracy: true, timeout: 15000, maximumAge: 60000 }));
  } catch (e) {
    return (e as GeolocationPositionError)?.code === 1 ? NO_LOCATION : NO_FIX;
  }
  const round = (v: number) => Math.round(v * 1e6) / 1e6;
  try {
    const answer = await messaging.send(chatId, { type: "location", lat: round(position.coords.latitude), lng: round(position.coords.longitude) });
    return answer === "refused" ? NOT_SENT : null;
  } catch {
    return NOT_SENT;
  }
}

/** Picks one of the people in the user's chats to share as a contact. */
export function ContactPicker({ state, me, onPick, onClose }: { state: MessagingState; me: string; onPick: (content: Content) => void; onClose: () => void }) {
  const people = new Map<string, string>();
  for (const chat of state.chats.values()) {
    for (const m of chat.members ?? []) if (m.user?.id && m.user.id !== me) people.set(m.user.id, m.user.display_name || "Someone");
  }
  const sorted = [...people].sort((a, b) => a[1].localeCompare(b[1]));
  return (
    <div className="attach-tray" role="dialog" aria-label="Share a contact">
      {sorted.length === 0 ? <p>There is no one to share yet.</p> : null}
      <ul className="contact-choices">
        {sorted.map(([id, name]) => (
          <li key={id}>
            <button type="button" onClick={() => onPick({ type: "contact", user_id: id, name })}>
              {name}
            </button>
          </li>
        ))}
      </ul>
      <div className="tray-actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
      </div>
    </div>
  );
}
