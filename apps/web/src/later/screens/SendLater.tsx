// "Send later" for a composer, the open chat's and a thread's alike: it takes what is written, as
// the same text message Send would make, and holds it until the chosen time. A thread's message is
// held with its root, so the service posts it as a reply in that thread. The composer empties only
// once the service has the message.
import { useState, type ReactNode, type RefObject } from "react";
import type { Content } from "../../chat/content";
import { mentionedIds } from "../../composer/markup/render";
import type { ComposerHandle } from "../../composer/screens/Composer";
import type { Person } from "../../composer/suggestions";
import { scheduledToast, sendLaterChoices } from "../times";
import { TimeSheet, useLater } from "./shared";

export const WRITE_FIRST = "Write a message first, then pick when it goes.";

export interface SendLaterOptions {
  chatId: string;
  /** The thread's root when the composer answers in a thread. */
  threadRoot?: string;
  composer: RefObject<ComposerHandle | null>;
  /** The chat's members, whose names in the text become the message's mentions. */
  people: readonly Person[];
  onError: (text: string | null) => void;
  onToast?: (text: string) => void;
}

/**
 * `start` opens the time sheet for what is written (null without the later features); `sheet` is
 * the sheet itself, to be drawn beside the composer.
 */
export function useSendLater(o: SendLaterOptions): { start: (() => void) | null; sheet: ReactNode } {
  const [later] = useLater();
  const [holding, setHolding] = useState<Content | null>(null);

  const start = () => {
    const value = o.composer.current?.getValue();
    if (!value || !value.body.trim()) return o.onError(WRITE_FIRST);
    const mentions = mentionedIds(value.body, value.format, o.people.map((x) => ({ id: x.id, name: x.name })));
    const content: Content = { type: "text", body: value.body };
    if (value.format) content.format = value.format;
    if (mentions.length) content.mentions = mentions;
    o.onError(null);
    setHolding(content);
  };

  const sheet =
    holding && later ? (
      <TimeSheet
        title="Send later"
        choices={sendLaterChoices}
        onClose={() => setHolding(null)}
        onPick={async (at) => {
          const mentions = Array.isArray(holding.mentions) ? (holding.mentions as string[]) : undefined;
          await later.schedule(o.chatId, holding, at, { mentions, ...(o.threadRoot ? { threadRoot: o.threadRoot } : {}) });
          o.composer.current?.clear();
          o.onToast?.(scheduledToast(at, Date.now()));
        }}
      />
    ) : null;

  return { start: later ? start : null, sheet };
}
