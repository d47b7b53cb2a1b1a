// The call buttons of a chat's header. Where the page cannot run encrypted call media (the Linux
// desktop's web view has no WebRTC) the buttons stay but say why in one sentence, and never dial.
// The sentence opens from the buttons rather than standing in the header, where it would push the
// chat's name out of sight; screen readers hear it as the buttons' description all the same.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { Phone, Video } from "lucide-react";
import { useCalls } from "./useCalls";
import { useStartCall } from "./CallScreen";

export function CallButtons({ chatId, kind }: { chatId: string; kind: string }) {
  const [state, store] = useCalls();
  const { start, unsupported } = useStartCall();
  const navigate = useNavigate();
  const [explaining, setExplaining] = useState(false);
  // A channel's standing call rings nobody, so opening the channel is how its members find it.
  useEffect(() => {
    if (kind === "channel") void store?.loadHuddle(chatId);
  }, [store, chatId, kind]);
  if (kind === "self") return null;
  const busy = state.joining !== null;
  const press = (media: "voice" | "video") => (unsupported ? setExplaining((v) => !v) : void start(chatId, media));
  const huddle = kind === "channel" ? state.huddles[chatId] : undefined;
  const joinHuddle = () => {
    if (!huddle) return;
    if (unsupported) return setExplaining((v) => !v);
    navigate(`/calls/${chatId}`);
    void store?.joinCall(huddle.id).catch(() => undefined);
  };
  return (
    <span className="call-buttons">
      {huddle && state.active?.call.id !== huddle.id && (
        <button className="primary join-huddle" disabled={busy} aria-describedby={unsupported ? "calls-unsupported" : undefined} onClick={joinHuddle}>
          Join call
        </button>
      )}
      <button className="icon-button" disabled={busy} aria-disabled={unsupported ? true : undefined} aria-describedby={unsupported ? "calls-unsupported" : undefined} aria-label="Voice call" title={unsupported ?? "Voice call"} onClick={() => press("voice")}>
        <Phone className="icon" aria-hidden="true" />
      </button>
      <button className="icon-button" disabled={busy} aria-disabled={unsupported ? true : undefined} aria-describedby={unsupported ? "calls-unsupported" : undefined} aria-label="Video call" title={unsupported ?? "Video call"} onClick={() => press("video")}>
        <Video className="icon" aria-hidden="true" />
      </button>
      {unsupported && (
        <span id="calls-unsupported" className={explaining ? "call-unsupported" : "sr-only"} aria-live="polite">
          {unsupported}
        </span>
      )}
    </span>
  );
}
