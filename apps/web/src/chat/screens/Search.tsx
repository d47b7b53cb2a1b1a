// Search: finds messages kept on this device, in every chat or in one, and opens a result at its
// message. The query lives in the address (`q`, and `chat` for one chat), so going back returns
// to the same results.
import { useEffect, useMemo, useState } from "react";
import { Link, useSearchParams } from "react-router";
import type { TimelineMessage } from "../types";
import { searchRow, searchScopes, searchWords, type SearchRow } from "./search";
import { errorText, useMessaging } from "./shared";
import "./search.css";

const TYPING_PAUSE_MS = 250;
const LIMIT = 50;

function Result({ row }: { row: SearchRow }) {
  return (
    <li>
      <Link className="search-result" to={row.href} data-message-id={row.id}>
        <span className="result-chat">{row.chat}</span>
        <time className="result-time">{row.time}</time>
        <span className="result-sender">{row.sender}</span>
        <span className="result-text">
          {row.pieces.map((p, i) => (p.match ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
        </span>
      </Link>
    </li>
  );
}

export function SearchScreen() {
  const [messaging, state, me] = useMessaging();
  const [params, setParams] = useSearchParams();
  const query = params.get("q") ?? "";
  const scope = params.get("chat") ?? "";
  const [draft, setDraft] = useState(query);
  const [found, setFound] = useState<{ query: string; scope: string; messages: TimelineMessage[] } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const commit = (q: string, chat: string) => {
    const next = new URLSearchParams();
    if (q.trim()) next.set("q", q.trim());
    if (chat) next.set("chat", chat);
    setParams(next, { replace: true });
  };

  // The address follows the field once typing pauses.
  useEffect(() => {
    if (draft.trim() === query) return;
    const timer = setTimeout(() => commit(draft, scope), TYPING_PAUSE_MS);
    return () => clearTimeout(timer);
    // `commit` is made anew each render; the draft and the scope are what start the wait.
  }, [draft, scope]);

  useEffect(() => {
    setError(null);
    if (!messaging || !searchWords(query).length) {
      setFound(null);
      return;
    }
    let live = true;
    messaging.search(query, { chatId: scope || undefined, limit: LIMIT }).then(
      (messages) => live && setFound({ query, scope, messages }),
      (e: unknown) => live && setError(errorText(e, "Search did not work. Try again.")),
    );
    return () => {
      live = false;
    };
  }, [messaging, query, scope]);

  const scopes = useMemo(() => (state ? searchScopes(state.chatOrder, state.chats, me) : []), [state, me]);
  const words = searchWords(query);
  const rows = found && found.query === query && found.scope === scope ? found.messages.map((m) => searchRow(m, state?.chats.get(m.chatId), me, words)) : null;

  return (
    <main className="search-screen" aria-label="Search">
      <Link className="search-back" to="/chats">
        Back to chats
      </Link>
      <h1>Search</h1>
      <form
        role="search"
        className="search-form"
        onSubmit={(e) => {
          e.preventDefault();
          commit(draft, scope);
        }}
      >
        <input type="search" aria-label="Search messages" placeholder="Search messages" autoFocus value={draft} onChange={(e) => setDraft(e.target.value)} />
        <select aria-label="Search in" value={scope} onChange={(e) => commit(draft, e.target.value)}>
          <option value="">All chats</option>
          {scopes.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
      </form>
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : !words.length ? (
        <p className="hint">Type a word or two to find messages. Tovel searches the messages kept on this device.</p>
      ) : rows === null ? (
        <p className="hint" aria-busy="true">
          Searching your messages.
        </p>
      ) : rows.length === 0 ? (
        <div className="search-empty" role="status">
          <p>No messages match.</p>
          <p className="hint">{scope ? "Try other words, or search all chats." : "Try other words."} Tovel searches the messages kept on this device.</p>
        </div>
      ) : (
        <>
          <p className="hint" role="status">
            {rows.length === LIMIT ? `The newest ${LIMIT} matches.` : rows.length === 1 ? "1 message matches." : `${rows.length} messages match.`}
          </p>
          <ul className="search-results">
            {rows.map((row) => (
              <Result key={row.id} row={row} />
            ))}
          </ul>
        </>
      )}
    </main>
  );
}
