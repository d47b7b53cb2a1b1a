// The call buttons of a chat's header. Where the page cannot run encrypted call media (the Linux
// desktop's web view has no WebRTC) the buttons stay but say why in one sentence, and never dial.
// The sentence opens from the buttons rather than standing in the header, where it would push the
// chat's name out of sight; screen readers hear it as the buttons' description all the same.
import { useState } from "react";
import { Phone, Video } from "lucide-react";
import { useCalls } from "./useCalls";
import { useStartCall } from "./CallScreen";

export function CallButtons({ chatId, kind }: { chatId: string; kind: string }) {
  const [state] = useCalls();
  const { start, unsupported } = useStartCall();
  const [explaining, setExplaining] = useState(false);
  if (kind === "self") return null;
  const busy = state.joining !== null;
  const press = (media: "voice" | "video") => (unsupported ? setExplaining((v) => !v) : void start(chatId, media));
  return (
    <span className="call-buttons">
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
