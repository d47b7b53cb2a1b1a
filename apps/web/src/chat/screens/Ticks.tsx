// The delivery mark of one's own message, in a bubble and in the chat list. Each state has its own
// shape as well as its own colour, so that delivered and read tell apart without colour vision:
// one tick sent, two thin ticks delivered, two heavy ticks on a filled disc read.
import { Check, CheckCheck, Clock } from "lucide-react";

export type TickStatus = "sending" | "sent" | "delivered" | "read" | "failed";

export function Ticks({ status, readText }: { status: TickStatus; readText?: string }) {
  if (status === "failed") {
    return (
      <span className="ticks failed" role="img" aria-label={status}>
        {" Not sent"}
      </span>
    );
  }
  const Icon = status === "sending" ? Clock : status === "sent" ? Check : CheckCheck;
  return (
    <span className={`ticks ${status}`} role="img" aria-label={status}>
      <span className="tick-mark">
        <Icon className="icon" aria-hidden="true" strokeWidth={status === "read" ? 3 : 2} />
      </span>
      {readText && status === "read" ? <span className="tick-text">{readText}</span> : null}
    </span>
  );
}
