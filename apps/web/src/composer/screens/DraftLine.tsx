// The chat list's line for a conversation with a draft: "Draft" and the draft's text, or "Reply"
// when only a reply target waits.
import { useSyncExternalStore } from "react";
import { useSession } from "../../app/context";
import { composerOf } from "../feature";
import { toPlainText } from "../markup/render";

const NONE = () => () => undefined;

/** The draft lines of the chat list: a chat's draft as one line of plain text, or null. */
export function useDraftLines(): (chatId: string) => string | null {
  const [state] = useSession();
  const drafts = composerOf(state.client)?.drafts;
  const all = useSyncExternalStore(drafts?.subscribe ?? NONE, drafts?.getSnapshot ?? (() => null));
  return (chatId) => {
    const d = all?.get(chatId);
    if (!d) return null;
    const text = toPlainText(d.body, d.format).replace(/\s+/g, " ").trim();
    return text || (d.replyTo ? "Reply" : null);
  };
}

export function DraftLine({ text }: { text: string }) {
  return (
    <span className="row-draft">
      <strong>Draft:</strong> {text}
    </span>
  );
}
