// The open chat's composer: the rich composer with its own state, so that typing draws the
// composer alone and not the timeline above it, and the poll button beside it. The message being
// edited and the reply target are the screen's, since the rows set them.
import type { ChatRecord } from "../../api/types";
import { Composer } from "../../composer/screens/Composer";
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
  return (
    <>
      <div className="composer-tools">
        <button type="button" className="link" onClick={p.onPoll} disabled={p.editing !== null}>
          Poll
        </button>
      </div>
      <Composer label="Message" placeholder="Message" sendText="Send" {...composer.props} />
    </>
  );
}
