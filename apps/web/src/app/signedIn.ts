// The signed-in client and its features, in the order they run. This module and everything it
// imports load as their own chunk, so the sign-in screens never wait for messaging and encryption.
// A new capability (attachments, calls, spaces, backup, settings, people, the composer) becomes
// one more feature in this list; see apps/web/README.md.
import type { Me } from "../api/types";
import { validateContent } from "../chat/content";
import { MessagingFeature } from "../chat/feature";
import { ComposerFeature, type LinkPreviewSetting } from "../composer/feature";
import { EncryptionFeature } from "../crypto/feature";
import { NotificationsFeature } from "../notifications/feature";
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
  const notifications = new NotificationsFeature({
    me: me.id,
    chats: client.chats,
    preview: (chatId) => messaging.messaging.previewOfLast(chatId),
    showText: options.showText,
    quietHours: () => client.me.quiet_hours ?? null,
  });
  const composer = new ComposerFeature(client, options.linkPreviews ?? { get: () => false, set: () => undefined });
  return client.use(encryption).use(messaging).use(notifications).use(createPeopleFeature(client))
    .use(new SettingsFeature(client.api, (fresh) => client.setMe(fresh)))
    .use(composer);
}
