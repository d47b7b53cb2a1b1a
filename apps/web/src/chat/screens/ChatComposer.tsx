// The open chat's composer: the rich composer with its own state, so that typing draws the
// composer alone and not the timeline above it, and one menu beside it with the extra actions
// (attachments, a poll, sending later). The message being edited and the reply target are the
// screen's, since the rows set them; what attaching does comes from the screen too.
import { useRef, useState, type ReactNode } from "react";
import { ChartNoAxesColumn, CalendarClock } from "lucide-react";
import { AttachButton, type Picked } from "../../media/screens/Attach";
import type { ChatRecord } from "../../api/types";
import type { Content } from "../content";
import { mentionedIds } from "../../composer/markup/render";
import { Composer, type ComposerHandle } from "../../composer/screens/Composer";
import { TimeSheet, useLater } from "../../later/screens/shared";
import { scheduledToast, sendLaterChoices } from "../../later/times";
import { useConversationComposer } from "../../composer/screens/useConversationComposer";
import type { Messaging } from "../engine";
import type { TimelineMessage } from "../types";

export interface ChatComposerProps {
  messaging: Messaging;
  chatId: string;
  chat: ChatRecord | undefined;
  me: string;
  list: readonly TimelineMessage[];
  editing: TimelineMessage | null;
  setEditing: (m: TimelineMessage | null) => void;
  reply: TimelineMessage | null;
  setReply: (m: TimelineMessage | null) => void;
  onError: (text: string | null) => void;
  /** A new message is going out: the view follows it. */
  onSending: () => void;
  onPoll: () => void;
  /** What the menu's attachments do; without `onFiles` only the other choices are on. */
  attach: { onFiles?: (files: Picked[]) => void; onLocation: () => void; onContact: () => void };
  /** The voice message button, beside the menu, where voice messages can be recorded. */
  voice?: ReactNode;
  /** Files pasted or dropped on the composer. */
  onFiles?: (files: File[]) => void;
  onToast?: (text: string) => void;
}

export function ChatComposer(p: ChatComposerProps) {
  const composer = useConversationComposer({
    messaging: p.messaging,
    chatId: p.chatId,
    me: p.me,
    chat: p.chat,
    list: p.list,
    onError: p.onError,
    onSending: p.onSending,
    editing: [p.editing, p.setEditing],
    reply: [p.reply, p.setReply],
  });
  const [later] = useLater();
  const handle = useRef<ComposerHandle>(null);
  const [scheduling, setScheduling] = useState<Content | null>(null);

  // "Send later" takes what is written, as the same text message Send would make, and holds it
  // until the chosen time; the composer empties only once the service has it.
  const sendLater = () => {
    const value = handle.current?.getValue();
    if (!value || !value.body.trim()) return p.onError("Write a message first, then pick when it goes.");
    const mentions = mentionedIds(value.body, value.format, composer.props.people.map((x) => ({ id: x.id, name: x.name })));
    const content: Content = { type: "text", body: value.body };
    if (value.format) content.format = value.format;
    if (mentions.length) content.mentions = mentions;
    p.onError(null);
    setScheduling(content);
  };

  return (
    <>
      <Composer
        ref={handle}
        label="Message"
        placeholder="Message"
        sendText="Send"
        {...composer.props}
        onFiles={p.onFiles}
        focusOnOpen
        lead={
          <>
          <AttachButton
            disabled={p.editing !== null}
            filesDisabled={!p.attach.onFiles}
            onFiles={(files) => p.attach.onFiles?.(files)}
            onLocation={p.attach.onLocation}
            onContact={p.attach.onContact}
            more={[
              { label: "Poll", icon: <ChartNoAxesColumn className="icon" aria-hidden="true" />, onSelect: p.onPoll },
              ...(later ? [{ label: "Send later", icon: <CalendarClock className="icon" aria-hidden="true" />, onSelect: sendLater }] : []),
            ]}
          />
          {p.voice}
          </>
        }
      />
      {scheduling && later && (
        <TimeSheet
          title="Send later"
          choices={sendLaterChoices}
          onClose={() => setScheduling(null)}
          onPick={async (at) => {
            const mentions = Array.isArray(scheduling.mentions) ? (scheduling.mentions as string[]) : undefined;
            await later.schedule(p.chatId, scheduling, at, { mentions });
            handle.current?.clear();
            p.onToast?.(scheduledToast(at, Date.now()));
          }}
        />
      )}
    </>
  );
}
