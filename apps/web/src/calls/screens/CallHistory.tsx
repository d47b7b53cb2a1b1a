// The Calls tab: the call history, newest first, with each call's outcome or length.
import { Link } from "react-router";
import { useChatList, useSession } from "../../app/context";
import { chatTitle } from "../../chat/texts";
import { formatTalkTime, isMissed, OUTCOME_TEXT, outcomeOf, talkSeconds } from "../engine/rules";
import { useCalls } from "./useCalls";

export function CallHistory() {
  const [session] = useSession();
  const [state] = useCalls();
  const chats = useChatList();
  const me = session.client?.me.id ?? "";
  return (
    <main className="section call-history">
      <h1>Calls</h1>
      {state.history.length === 0 && <p className="muted">No calls yet.</p>}
      <ul>
        {state.history.map((call) => {
          const chat = chats?.chats.get(call.chat_id);
          const seconds = talkSeconds(call);
          const outcome = outcomeOf(call, me);
          const line = !call.ended_at
            ? "Now"
            : isMissed(call, me)
              ? "Missed"
              : outcome
                ? OUTCOME_TEXT[outcome]
                : seconds !== null
                  ? formatTalkTime(seconds)
                  : "";
          return (
            <li key={call.id}>
              <Link to={`/calls/${call.chat_id}`}>{chat ? chatTitle(chat, me) : "Chat"}</Link>{" "}
              <span>{call.media === "video" ? "Video call" : "Voice call"}</span> <span className="muted">{line}</span>
            </li>
          );
        })}
      </ul>
    </main>
  );
}
