// The preferences screens read and change, handed on from the store so screens stay out of it.
import { prefs, type Preference } from "../store/prefs";

export const notificationPrefs: { enabled: Preference<boolean | null>; showText: Preference<boolean>; promptDismissed: Preference<boolean> } = {
  enabled: prefs.notifications,
  showText: prefs.notificationText,
  promptDismissed: prefs.notificationPromptDismissed,
};
