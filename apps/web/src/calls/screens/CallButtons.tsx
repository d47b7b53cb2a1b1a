// The call buttons of a chat's header. Where the page cannot run encrypted call media (the Linux
// desktop's web view has no WebRTC) the buttons stay but say why in one sentence, and never dial.
import { Phone, Video } from "lucide-react";
import { useCalls } from "./useCalls";
import { useStartCall } from "./CallScreen";

export function CallButtons({ chatId, kind }: { chatId: string; kind: string }) {
  const [state] = useCalls();
  const { start, unsupported } = useStartCall();
  if (kind === "self") return null;
  const busy = state.joining !== null;
  return (
    <span className="call-buttons">
      <button className="icon-button" disabled={busy || !!unsupported} aria-describedby={unsupported ? "calls-unsupported" : undefined} aria-label="Voice call" title="Voice call" onClick={() => void start(chatId, "voice")}>
        <Phone className="icon" aria-hidden="true" />
      </button>
      <button className="icon-button" disabled={busy || !!unsupported} aria-describedby={unsupported ? "calls-unsupported" : undefined} aria-label="Video call" title="Video call" onClick={() => void start(chatId, "video")}>
        <Video className="icon" aria-hidden="true" />
      </button>
      {unsupported && (
        <span id="calls-unsupported" className="call-unsupported">
          {unsupported}
        </span>
      )}
    </span>
  );
}
