// The call buttons of a chat's header. Where the page cannot run encrypted call media (the Linux
// desktop's web view has no WebRTC) the buttons stay but say why in one sentence, and never dial.
import { useCalls } from "./useCalls";
import { useStartCall } from "./CallScreen";

export function CallButtons({ chatId, kind }: { chatId: string; kind: string }) {
  const [state] = useCalls();
  const { start, unsupported } = useStartCall();
  if (kind === "self") return null;
  const busy = state.joining !== null;
  return (
    <span className="call-buttons">
      <button className="link" disabled={busy || !!unsupported} aria-describedby={unsupported ? "calls-unsupported" : undefined} onClick={() => void start(chatId, "voice")}>
        Voice call
      </button>
      <button className="link" disabled={busy || !!unsupported} aria-describedby={unsupported ? "calls-unsupported" : undefined} onClick={() => void start(chatId, "video")}>
        Video call
      </button>
      {unsupported && (
        <span id="calls-unsupported" className="call-unsupported">
          {unsupported}
        </span>
      )}
    </span>
  );
}
