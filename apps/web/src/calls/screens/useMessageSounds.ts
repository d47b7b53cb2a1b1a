// Starts the message-sound observer for the signed-in client and hands it the page: whether it is
// visible and focused, the screen shown, the sound preferences and whether system notifications
// speak for the app while its window is elsewhere.
import { useEffect, useRef } from "react";
import { useLocation } from "react-router";
import { useSession, useSessionObject } from "../../app/context";
import { notificationPrefs, soundPrefs } from "../../app/preferences";
import { messagingOf } from "../../chat/feature";
import { spacesOf } from "../../spaces/feature";
import { spaceSettingOf } from "../../spaces/rules";
import { callsOf } from "../feature";
import { MessageSounds } from "../tones/messageSounds";
import { playShort } from "../tones/player";

export function useMessageSounds(): void {
  const [session] = useSession();
  const platform = useSessionObject().platform;
  const location = useLocation();
  const path = useRef(location.pathname);
  path.current = location.pathname;
  const client = session.client;

  useEffect(() => {
    const messaging = messagingOf(client);
    const calls = callsOf(client);
    if (!client || !messaging || !calls) return;
    const doc = globalThis.document;
    const sounds = new MessageSounds({
      me: client.me.id,
      messaging,
      calls,
      play: playShort,
      quietHours: () => client.me.quiet_hours ?? null,
      spaceOf: (chat) => spaceSettingOf(spacesOf(client)?.getSnapshot().byId ?? new Map())(chat),
      page: {
        soundsOn: () => soundPrefs.sounds.get(),
        messageTone: () => soundPrefs.messageTone.get(),
        visible: () => !doc?.hidden,
        focused: () => doc?.hasFocus() ?? false,
        systemNotices: () =>
          platform?.kind === "desktop"
            ? (platform.systemNotices?.() ?? false)
            : notificationPrefs.enabled.get() === true && globalThis.Notification?.permission === "granted",
        path: () => path.current,
      },
    });
    return () => sounds.stop();
  }, [client]);
}
