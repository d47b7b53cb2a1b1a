// The open chat's composer with its own draft, so that typing draws the composer alone and not
// the timeline above it. Editing a message puts its text in the draft; a send that fails puts
// the text back.
import { useEffect, useState, type ReactNode } from "react";
import type { TimelineMessage } from "../types";
import { Composer, sendable } from "./Composer";

export interface ChatComposerProps {
  /** The message being edited, or null. */
  editing: TimelineMessage | null;
  onCancelEdit: () => void;
  /** Sends or saves the text; false when it did not go, so the text comes back. */
  onSubmit: (body: string) => Promise<boolean>;
  /** Told of every change of the draft, for typing notices. */
  onDraft: (text: string) => void;
  onPoll: () => void;
  /** More tools beside Poll (the attach button). */
  tools?: ReactNode;
}

export function ChatComposer({ editing, onCancelEdit, onSubmit, onDraft, onPoll, tools }: ChatComposerProps) {
  const [draft, setDraft] = useState("");
  useEffect(() => {
    if (editing) setDraft(editing.edited ?? String(editing.content?.body ?? ""));
  }, [editing]);

  const submit = async () => {
    if (!sendable(draft)) return;
    const body = draft.trim();
    setDraft("");
    if (!(await onSubmit(body))) setDraft(body);
  };

  return (
    <>
      <div className="composer-tools">
        <button type="button" className="link" onClick={onPoll} disabled={editing !== null}>
          Poll
        </button>
        {tools}
      </div>
      <Composer
        className="composer"
        label="Message"
        placeholder="Message"
        sendText="Send"
        editingText="Editing message"
        cancelText="Cancel"
        draft={draft}
        editing={editing !== null}
        onDraft={(text) => {
          setDraft(text);
          onDraft(text);
        }}
        onCancelEdit={() => {
          setDraft("");
          onCancelEdit();
        }}
        onSend={() => void submit()}
      />
    </>
  );
}
