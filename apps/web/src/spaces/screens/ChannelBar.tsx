// The strip above an open channel: its notification setting (its own, or following the space's),
// its link on the service's origin, and leaving it.
import { useState } from "react";
import { useNavigate } from "react-router";
import { useChatList } from "../../app/context";
import { useMessaging } from "../../chat/screens/shared";
import { channelNotifyLine, leaveChannelText } from "../rules";
import type { SpaceRecord } from "../types";
import { errorText, LinkField, useSpaceLinks, useSpaces } from "./shared";
import { ErrorLine } from "../../app/screens/forms";

export function ChannelBar({ space, chatId }: { space: SpaceRecord; chatId: string }) {
  const [engine, , me] = useSpaces();
  const list = useChatList();
  const links = useSpaceLinks();
  const navigate = useNavigate();
  const [showLink, setShowLink] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chat = list?.chats.get(chatId);
  const [messaging] = useMessaging();
  if (!chat) return null;
  const leave = async () => {
    if (!engine) return;
    try {
      await engine.leaveChannel(space.id, chatId);
      navigate(`/spaces/${encodeURIComponent(space.id)}`);
    } catch (e) {
      setError(errorText(e, "You could not leave the channel. Try again."));
    }
  };
  const choose = (choice: string) => {
    const patch = NOTIFY_CHOICES[choice];
    if (!messaging || !patch) return;
    setError(null);
    void messaging.setChatSettings(chatId, patch).catch((e: unknown) => setError(errorText(e, "The setting could not be saved. Try again.")));
  };
  return (
    <div className="channel-bar" role="toolbar" aria-label="Channel">
      <label>
        <span className="hint">{channelNotifyLine(chat, space)}</span>
        <select aria-label="Notifications for this channel" value="" onChange={(e) => choose(e.target.value)}>
          <option value="" disabled>
            Change…
          </option>
          {Object.keys(NOTIFY_CHOICES).map((c) => (
            <option key={c}>{c}</option>
          ))}
        </select>
      </label>
      <button className="link" onClick={() => setShowLink((v) => !v)}>
        Link to channel
      </button>
      <button className="link" onClick={() => setLeaving(true)}>
        Leave channel
      </button>
      {showLink && <LinkField label="Channel link" link={links.channel(space.id, chatId)} />}
      {leaving && (
        <div className="confirm" role="alertdialog" aria-label={`Leave #${chat.title ?? ""}?`}>
          <strong>Leave #{chat.title ?? ""}?</strong>
          <p>{leaveChannelText(chat, me)}</p>
          <button className="danger" onClick={() => void leave()}>
            Leave
          </button>
          <button onClick={() => setLeaving(false)}>Cancel</button>
        </div>
      )}
      <ErrorLine text={error} />
    </div>
  );
}

const FOREVER = "9999-12-31T23:59:59Z";
const NOTIFY_CHOICES: Record<string, Record<string, unknown>> = {
  "Follow space setting": { follow_space: true },
  "All messages": { muted_until: null, mentions_only: false },
  "Mentions only": { muted_until: null, mentions_only: true },
  Muted: { muted_until: FOREVER },
};
