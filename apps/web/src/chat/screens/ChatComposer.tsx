// The open chat's composer: the rich composer with its own state, so that typing draws the
// composer alone and not the timeline above it, and one menu beside it with the extra actions
// (attachments, a poll, sending later). The message being edited and the reply target are the
// screen's, since the rows set them; what attaching does comes from the screen too.
import { useRef, type ReactNode } from "react";
import { ChartNoAxesColumn, CalendarClock } from "lucide-react";
import { AttachButton, type Picked } from "../../media/screens/Attach";
import type { ChatRecord } from "../../api/types";
import { Composer, type ComposerHandle } from "../../composer/screens/Composer";
import { useSendLater } from "../../later/screens/SendLater";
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
  const handle = useRef<ComposerHandle>(null);
  const later = useSendLater({ chatId: p.chatId, composer: handle, people: composer.props.people, onError: p.onError, onToast: p.onToast });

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
              ...(later.start ? [{ label: "Send later", icon: <CalendarClock className="icon" aria-hidden="true" />, onSelect: later.start }] : []),
            ]}
          />
          {p.voice}
          </>
        }
      />
      {later.sheet}
    </>
  );
}
