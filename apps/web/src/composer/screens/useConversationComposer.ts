// What a timeline screen (the open chat or a thread) needs to run its composer: the edit and reply
// targets, sending with mentions and the link card, Arrow Up to edit the last message, and the
// people and channels to suggest.
import { useMemo, useState } from "react";
import { useChatList, useSession } from "../../app/context";
import type { ChatRecord } from "../../api/types";
import { ENVELOPE_LIMIT, estimateEnvelope, validateLinkCard, type Content } from "../../chat/content";
import type { Messaging } from "../../chat/engine";
import { previewOf } from "../../chat/texts";
import type { TimelineMessage } from "../../chat/types";
import { fitCard, type Card } from "../engine/linkPreviews";
import type { ComposerValue } from "../markup/document";
import { mentionedIds } from "../markup/render";
import { channelName, type Channel, type Person } from "../suggestions";
import type { ComposerProps, Editing } from "./Composer";
import { mentionNames } from "./Markup";

export const SAVE_FAILED = "That message could not be saved on this device.";
export const EDIT_FAILED = "That edit did not go through.";

/** Whether the user may edit this message: their own stored text, or a caption that is not a voice message's. */
export function editable(m: TimelineMessage, me: string): boolean {
  if (m.senderId !== me || m.seq <= 0 || m.deleted || !m.content || m.kind !== "message") return false;
  return m.content.type === "text" || (m.content.type === "media" && m.content.kind !== "voice");
}

interface Options {
  messaging: Messaging | null;
  chatId: string;
  threadRoot?: string;
  me: string;
  chat: ChatRecord | undefined;
  list: readonly TimelineMessage[];
  onError(text: string | null): void;
  /** Called before a message goes out, for the timeline to follow it. */
  onSending?(): void;
  /** The message being edited and the reply target, when the screen holds them (rows set them). */
  editing?: [TimelineMessage | null, (m: TimelineMessage | null) => void];
  reply?: [TimelineMessage | null, (m: TimelineMessage | null) => void];
}

export function useConversationComposer(o: Options): { props: Omit<ComposerProps, "label" | "placeholder" | "sendText">; startEdit(m: TimelineMessage): void; startReply(m: TimelineMessage): void } {
  const [state] = useSession();
  const chatList = useChatList();
  const ownEditing = useState<TimelineMessage | null>(null);
  const ownReply = useState<TimelineMessage | null>(null);
  const [editing, setEditing] = o.editing ?? ownEditing;
  const [reply, setReply] = o.reply ?? ownReply;
  const conversation = o.threadRoot ? `${o.chatId}#${o.threadRoot}` : o.chatId;

  const people: Person[] = useMemo(() => (o.chat?.members ?? []).flatMap((m) => (m.user.display_name ? [{ id: m.user.id, name: m.user.display_name, handle: m.user.handle }] : [])), [o.chat?.members]);
  // There are no spaces yet: the channels are the ones the chat list knows.
  const channels: Channel[] = useMemo(
    () => [...(chatList?.chats.values() ?? [])].filter((c) => c.kind === "channel" && c.title).map((c) => ({ name: channelName(c.title!) })).filter((c) => c.name),
    [chatList?.chats],
  );

  const editingValue: Editing | null = editing
    ? {
        id: editing.id,
        banner: editing.content?.type === "media" ? "Editing the caption" : o.threadRoot ? "Editing your reply" : "Editing your message",
        body: editing.edited ?? String((editing.content?.type === "media" ? editing.content.caption : editing.content?.body) ?? ""),
        format: editing.edited !== null ? editing.editedFormat : typeof editing.content?.format === "string" ? editing.content.format : undefined,
        mentions: mentionNames(editing.content?.mentions, o.chat?.members),
      }
    : null;

  const onSend = async (value: ComposerValue, card: Card | null): Promise<boolean> => {
    o.onError(null);
    if (!o.messaging) return false;
    state.client?.stoppedTyping(o.chatId);
    if (editing) {
      try {
        const mentions = mentionedIds(value.body, value.format, people.map((x) => ({ id: x.id, name: x.name })));
        await o.messaging.edit(o.chatId, editing.id, value.body, value.format, mentions.length ? mentions : undefined);
        setEditing(null);
        return true;
      } catch {
        o.onError(EDIT_FAILED);
        return false;
      }
    }
    // Mentions are the people the parser finds in the body, as every receiver will.
    const found = mentionedIds(value.body, value.format, people.map((x) => ({ id: x.id, name: x.name })));
    value = { ...value, mentions: found };
    const content: Content = { type: "text", body: value.body };
    if (value.format) content.format = value.format;
    if (reply) content.reply_to = reply.id;
    if (value.mentions.length) content.mentions = value.mentions;
    const preview = fitCard(value.body, value.mentions.length, card ? validateLinkCard(card, value.body) : null, estimateEnvelope, ENVELOPE_LIMIT);
    if (preview) content.preview = preview;
    o.onSending?.();
    try {
      await o.messaging.send(o.chatId, content, { threadRoot: o.threadRoot, mentions: value.mentions.length ? value.mentions : undefined });
    } catch {
      o.onError(SAVE_FAILED);
      return false;
    }
    setReply(null);
    return true;
  };

  return {
    startEdit: (m) => setEditing(m),
    startReply: (m) => {
      setEditing(null);
      setReply(m);
    },
    props: {
      conversation,
      me: o.me,
      people,
      channels,
      editing: editingValue,
      reply: reply ? { id: reply.id, name: reply.senderId === o.me ? "yourself" : (o.chat?.members?.find((x) => x.user.id === reply.senderId)?.user.display_name ?? "Someone"), text: reply.edited ?? previewOf(reply.content, reply.problem ?? null, reply.senderId, o.me) } : null,
      onCancelEdit: () => setEditing(null),
      onCancelReply: () => setReply(null),
      onRestoreReply: (id) => {
        const target = o.list.find((m) => m.id === id);
        if (target) setReply(target);
      },
      onEditLast: () => {
        const last = [...o.list].reverse().find((m) => editable(m, o.me));
        if (!last) return false;
        setEditing(last);
        return true;
      },
      onSend,
      onChange: (v) => {
        if (editing) return;
        if (v.body) state.client?.typed(o.chatId);
        else state.client?.stoppedTyping(o.chatId);
      },
    },
  };
}
