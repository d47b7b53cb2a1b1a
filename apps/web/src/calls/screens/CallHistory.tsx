// The Calls tab: the call history, newest first, with each call's outcome or length. Showing it
// counts as looking at missed calls: the time is kept on this device and with the account.
import { useEffect, useRef } from "react";
import { Link } from "react-router";
import { callPrefs } from "../../app/preferences";
import { useChatList, useSession } from "../../app/context";
import { chatTitle } from "../../chat/texts";
import { formatTalkTime, isMissed, missedCount, OUTCOME_TEXT, outcomeOf, talkSeconds } from "../engine/rules";
import { useCalls } from "./useCalls";

export function CallHistory() {
  const [session] = useSession();
  const [state, store] = useCalls();
  const chats = useChatList();
  const me = session.client?.me.id ?? "";
  // A call missed while the list is open is seen at once, so the badge never counts what is shown.
  const unseen = missedCount(state.history, me, callPrefs.seen.get(), session.me?.calls_seen_at);
  const marked = useRef(false);
  useEffect(() => {
    if (!store || (marked.current && unseen === 0)) return;
    marked.current = true;
    const now = new Date().toISOString();
    callPrefs.seen.set(now);
    store.markSeen(now);
  }, [store, unseen]);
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
