// The signed-in client and its features, in the order they run. This module and everything it
// imports load as their own chunk, so the sign-in screens never wait for messaging and encryption.
// A new capability (calls, spaces, backup, settings, people, the composer) becomes
// one more feature in this list; see apps/web/README.md.
import type { Me } from "../api/types";
import { CallsFeature } from "../calls/feature";
import { validateContent } from "../chat/content";
import { MessagingFeature } from "../chat/feature";
import { ComposerFeature, type LinkPreviewSetting } from "../composer/feature";
import { EncryptionFeature } from "../crypto/feature";
import { MediaFeature } from "../media/feature";
import { BackupFeature } from "../backup/feature";
import { OPERATOR_KEY_FINGERPRINT } from "../backup/operatorKey";
import { LaterFeature } from "../later/feature";
import { NotificationsFeature } from "../notifications/feature";
import { chatMessageTone } from "../calls/tones/messageSounds";
import { prefs } from "../store/prefs";
import { SpacesFeature } from "../spaces/feature";
import { spaceSettingOf } from "../spaces/rules";
import { createPeopleFeature } from "../people/feature";
import { SettingsFeature } from "../settings/feature";
import { ChatClient, type ChatClientDeps } from "../session/chatClient";

export interface SignedInOptions {
  /** Whether notifications may carry the message's text (the user's "Show message text"). */
  showText(): boolean;
  /** The user's "Link previews" switch; off when not given. */
  linkPreviews?: LinkPreviewSetting;
}

export function createSignedInClient(deps: ChatClientDeps, me: Me, options: SignedInOptions): ChatClient {
  const client = new ChatClient(deps, me);
  const encryption = new EncryptionFeature(client, validateContent);
  const messaging = new MessagingFeature(client, encryption);
  // After messaging, so that its listeners hear of keys a restore brings.
  const backup = new BackupFeature(client, encryption, OPERATOR_KEY_FINGERPRINT);
  const spaces = new SpacesFeature(client, { messaging: messaging.messaging, crypto: encryption.messageCrypto });
  const notifications = new NotificationsFeature({
    me: me.id,
    chats: client.chats,
    preview: (chatId) => messaging.messaging.previewOfLast(chatId),
    showText: options.showText,
    silent: (chat) => !prefs.sounds.get() || chatMessageTone(chat, prefs.messageTone.get()) === "none",
    quietHours: () => client.me.quiet_hours ?? null,
    // A channel that follows its space notifies as the space's setting says.
    spaceOf: (chat) => spaceSettingOf(spaces.spaces.getSnapshot().byId)(chat),
  });
  const media = new MediaFeature(client, messaging);
  const later = new LaterFeature(client, { messaging: messaging.messaging, crypto: encryption.messageCrypto, notifications });
  const composer = new ComposerFeature(client, options.linkPreviews ?? { get: () => false, set: () => undefined });
  return client.use(encryption).use(messaging).use(media).use(backup).use(spaces).use(notifications).use(later).use(createPeopleFeature(client))
    .use(new SettingsFeature(client.api, (fresh) => client.setMe(fresh)))
    .use(composer)
    .use(new CallsFeature(client, messaging.messaging));
}
