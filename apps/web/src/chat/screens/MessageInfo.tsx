// Who has received and read one of the user's own messages.
import { useEffect, useState } from "react";
import type { ChatRecord } from "../../api/types";
import type { Messaging } from "../engine";
import { recipientLine, whenText, type Recipient } from "./timeline";

type Info = { sent_at: string; recipients: Recipient[] };

export function MessageInfo({ messaging, chat, chatId, messageId, onClose }: { messaging: Messaging; chat: ChatRecord | undefined; chatId: string; messageId: string; onClose: () => void }) {
  const [info, setInfo] = useState<Info | "loading" | "failed">("loading");

  useEffect(() => {
    let live = true;
    setInfo("loading");
    messaging.messageInfo(chatId, messageId).then(
      (answer) => live && setInfo({ sent_at: answer?.sent_at, recipients: Array.isArray(answer?.recipients) ? answer.recipients : [] }),
      () => live && setInfo("failed"),
    );
    return () => {
      live = false;
    };
  }, [messaging, chatId, messageId]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onClose]);

  const sent = typeof info === "object" ? Date.parse(info.sent_at) : NaN;
  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <section className="dialog message-info" role="dialog" aria-modal="true" aria-label="Message info">
        <h3>Message info</h3>
        {info === "loading" ? (
          <p className="hint">Loading message info.</p>
        ) : info === "failed" ? (
          <p className="error" role="alert">
            Message info could not be loaded.
          </p>
        ) : (
          <>
            {Number.isFinite(sent) && <p className="subtitle">Sent {whenText(sent)}</p>}
            {info.recipients.length === 0 ? (
              <p className="hint">There is nobody else in this chat yet.</p>
            ) : (
              <ul className="recipients">
                {info.recipients.map((r) => (
                  <li key={r.user_id}>
                    <span className="name">{chat?.members?.find((x) => x.user.id === r.user_id)?.user.display_name ?? "Someone"}</span>
                    <span className="state">{recipientLine(r)}</span>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </section>
    </div>
  );
}
