// The later feature: scheduled messages, reminders, pins and stars, joined to the signed-in
// client's lifecycle. Reminders and held messages load with every catch-up (the navigation badge
// counts due reminders, and a held message must be encrypted again when its chat's members
// change); pins and stars load with the chats that show them. A reminder that comes due raises a
// notice through the notifications feature.
import type { ChatRecord } from "../api/types";
import { chatTitle, previewOf } from "../chat/texts";
import type { MessageCrypto } from "../chat/types";
import type { NotificationsFeature } from "../notifications/feature";
import type { EventHandlers } from "../realtime/dispatcher";
import type { ChatClient } from "../session/chatClient";
import type { Feature } from "../session/feature";
import type { LaterMessaging } from "./engine/context";
import { Later } from "./engine/later";
import { apiLaterTransport, type LaterTransport } from "./engine/transport";
import type { Reminder } from "./types";

export const LATER = "later";

export interface LaterFeatureDeps {
  messaging: LaterMessaging;
  crypto: Pick<MessageCrypto, "encrypt">;
  notifications: Pick<NotificationsFeature, "raise"> | null;
  transport?: LaterTransport;
}

/** The members of a chat as a key: changes when someone joins or leaves. */
const membersKey = (chat: ChatRecord) => `${(chat.members ?? []).map((m) => m.user?.id).sort().join(",")}/${String(chat.member_count ?? "")}`;

export class LaterFeature implements Feature {
  readonly name = LATER;
  readonly later: Later;
  private readonly stops: (() => void)[] = [];
  private readonly seenMembers = new Map<string, string>();

  constructor(
    private readonly client: ChatClient,
    deps: LaterFeatureDeps,
  ) {
    this.later = new Later({ transport: deps.transport ?? apiLaterTransport(client.api), store: client.store, messaging: deps.messaging, crypto: deps.crypto as never });
    this.stops.push(this.later.onReminderDue((r) => deps.notifications?.raise(this.noticeOf(r))));
    // A held message follows its chat's members: a change re-encrypts it from the sealed copy.
    this.stops.push(
      client.chats.onPut((chat) => {
        const key = membersKey(chat);
        const before = this.seenMembers.get(chat.id);
        this.seenMembers.set(chat.id, key);
        if (before !== undefined && before !== key) void this.later.membersChanged(chat).catch(() => undefined);
      }),
    );
  }

  private noticeOf(r: Reminder) {
    const chat = this.client.chats.get(r.chatId);
    const title = chat ? (chat.kind === "channel" ? `#${chatTitle(chat, this.client.me.id)}` : chatTitle(chat, this.client.me.id)) : "A chat you left";
    const preview = r.message ? previewOf(r.message.content, r.message.problem ?? null, r.message.senderId, this.client.me.id) : "";
    return { title: "Reminder", body: `A message in ${title}`, full: preview ? `${title}: ${preview}` : undefined, chatId: r.chatId };
  }

  async catchUp(): Promise<void> {
    await Promise.allSettled([
      this.later.loadReminders(),
      this.later.loadScheduled().then((items) => {
        // Members that changed while this device was away: held messages are checked once.
        for (const chatId of new Set(items.map((s) => s.chatId))) {
          const chat = this.client.chats.get(chatId);
          if (chat) void this.later.membersChanged(chat).catch(() => undefined);
        }
      }),
    ]);
  }

  readonly events: EventHandlers = {
    "scheduled.updated": (p) => this.later.onScheduledUpdated(p.sent),
    "reminders.updated": () => this.later.onRemindersUpdated(),
    "pins.updated": (p) => this.later.onPinsUpdated(p.chat_id),
    "stars.updated": (p) => this.later.onStarsUpdated(p),
    "messages.hidden": (p) => this.later.dropHidden(p.chat_id, p.message_ids),
  };

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.later.stop();
  }
}

/** The later engine of a client, or null when it has none. */
export function laterOf(client: ChatClient | null | undefined): Later | null {
  return client?.feature<LaterFeature>(LATER)?.later ?? null;
}
