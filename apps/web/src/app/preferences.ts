// The preferences screens read and change, handed on from the store so screens stay out of it.
import { prefs, type Preference } from "../store/prefs";

export const notificationPrefs: { enabled: Preference<boolean | null>; showText: Preference<boolean>; promptDismissed: Preference<boolean> } = {
  enabled: prefs.notifications,
  showText: prefs.notificationText,
  promptDismissed: prefs.notificationPromptDismissed,
};

/** In-app sounds: the switch, and the message tone and ringtone chosen for every chat. */
export const soundPrefs: { sounds: Preference<boolean>; messageTone: Preference<string>; ringtone: Preference<string> } = {
  sounds: prefs.sounds,
  messageTone: prefs.messageTone,
  ringtone: prefs.ringtone,
};

/** When this device last showed the call history, for the missed-call badge on Calls. */
export const callPrefs: { seen: Preference<string | null> } = { seen: prefs.callsSeen };
