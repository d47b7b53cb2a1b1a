// The chat list with its filters, search and actions.
import { useState, type KeyboardEvent } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { useClientState, useSession } from "../../app/context";
import type { Messaging } from "../engine";
import { FAR_FUTURE } from "../texts";
import { emptyText, FILTERS, listRows, type Filter, type Row } from "./list";
import { failureText, ToastBar, useMessaging, type Toast } from "./shared";

export function ChatList({ openId }: { openId: string | null }) {
  const [messaging, state, me] = useMessaging();
  const client = useClientState();
  const [params, setParams] = useSearchParams();
  const filter = (params.get("filter") as Filter | null) ?? "all";
  const [search, setSearch] = useState("");
  const [toast, setToast] = useState<Toast | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const offline = client?.connection === "offline";
  if (!messaging || !state) return <aside className="chat-list">Loading your chats.</aside>;
  const { rows, unreadCount, archivedRow } = listRows(state, me, filter, search);

  const act = async (row: Row, patch: Record<string, unknown>, text: string) => {
    setMenu(null);
    const undoPatch: Record<string, unknown> = {};
    for (const k of Object.keys(patch)) undoPatch[k] = row.chat[k] ?? (k === "muted_until" ? null : false);
    try {
      await messaging.setChatSettings(row.id, patch);
      setToast({ text, undo: () => void messaging.setChatSettings(row.id, undoPatch).catch(() => undefined) });
    } catch (error) {
      setToast({ text: failureText(error, offline) });
    }
  };
  const markRead = async (row: Row, read: boolean) => {
    setMenu(null);
    try {
      await messaging.markUnread(row.id, !read);
      setToast({ text: read ? "Marked as read." : "Marked as unread." });
    } catch (error) {
      setToast({ text: failureText(error, offline) });
    }
  };
  const muteFor = (row: Row, ms: number | null) => {
    const until = ms === null ? FAR_FUTURE : new Date(Date.now() + ms).toISOString();
    const when = ms === null ? "Muted until you turn it back on." : `Muted until ${new Date(until).toLocaleString("en-GB", { weekday: "short", hour: "2-digit", minute: "2-digit" })}.`;
    void act(row, { muted_until: until }, when);
  };
  const onKey = (event: KeyboardEvent, row: Row) => {
    if (!event.altKey) return;
    const k = event.key.toLowerCase();
    if (k === "u") void markRead(row, row.unread > 0 || row.markedUnread);
    else if (k === "p") void act(row, { pinned: !row.pinned }, row.pinned ? "Unpinned." : "Pinned to the top.");
    else if (k === "s") void act(row, { starred: !row.chat.starred }, row.chat.starred ? "Removed from Starred." : "Added to Starred.");
    else if (k === "a") void act(row, { archived: !row.archived }, row.archived ? "Moved back to your chats." : "Archived.");
    else return;
    event.preventDefault();
  };

  return (
    <aside className="chat-list" aria-label="Chats">
      <NewChat messaging={messaging} />
      <input className="chat-search" type="search" placeholder="Search" aria-label="Search chats" value={search} onChange={(e) => setSearch(e.target.value)} />
      <nav className="chat-filters">
        {filter === "archived" ? (
          <button onClick={() => setParams({})}>Back to chats</button>
        ) : (
          FILTERS.map((f) => (
            <button key={f.id} className={f.id === filter ? "active" : ""} aria-pressed={f.id === filter} onClick={() => setParams(f.id === "all" ? {} : { filter: f.id })}>
              {f.label}
              {f.id === "unread" && unreadCount > 0 ? ` ${unreadCount}` : ""}
            </button>
          ))
        )}
      </nav>
      <ul className="chat-rows">
        {archivedRow && (
          <li>
            <button className="chat-row archived-row" onClick={() => setParams({ filter: "archived" })}>
              <span className="row-title">Archived</span>
              <span className="row-preview">
                {archivedRow.count} {archivedRow.count === 1 ? "chat" : "chats"}
              </span>
              {archivedRow.badge > 0 && <span className="badge">{archivedRow.badge}</span>}
            </button>
          </li>
        )}
        {rows.map((row) => (
          <li key={row.id} className={row.id === openId ? "open" : ""}>
            <Link className="chat-row" to={`/chats/${row.id}`} data-chat-id={row.id} onKeyDown={(e) => onKey(e, row)}>
              <span className="row-title">
                {row.pinned && <span aria-label="Pinned">📌 </span>}
                {row.title}
                {row.muted && <span aria-label="Muted"> 🔕</span>}
              </span>
              <span className="row-time">{row.time}</span>
              <span className="row-preview">
                {row.status && <span className={`ticks ${row.status}`} aria-label={row.status}>{row.status === "sent" ? "✓" : "✓✓"} </span>}
                {row.sender && <span className="row-sender">{row.sender}: </span>}
                {client?.typing.get(row.id)?.some((u) => u !== me) ? <em>typing…</em> : row.preview}
              </span>
              {(row.unread > 0 || row.markedUnread) && <span className={`badge${row.muted ? " muted" : ""}`}>{row.unread > 0 ? row.unread : ""}</span>}
              {row.mentioned && <span className="mention-flag">@</span>}
            </Link>
            <button className="row-menu-button" aria-label={`Actions for ${row.title}`} onClick={() => setMenu(menu === row.id ? null : row.id)}>
              ⋯
            </button>
            {menu === row.id && (
              <div className="row-menu" role="menu">
                <button role="menuitem" onClick={() => void markRead(row, row.unread > 0 || row.markedUnread)}>
                  {row.unread > 0 || row.markedUnread ? "Mark as read" : "Mark as unread"}
                </button>
                <button role="menuitem" onClick={() => void act(row, { pinned: !row.pinned }, row.pinned ? "Unpinned." : "Pinned to the top.")}>
                  {row.pinned ? "Unpin" : "Pin to top"}
                </button>
                <button role="menuitem" onClick={() => void act(row, { starred: !row.chat.starred }, row.chat.starred ? "Removed from Starred." : "Added to Starred.")}>
                  {row.chat.starred ? "Unstar" : "Star"}
                </button>
                <button role="menuitem" onClick={() => void act(row, { archived: !row.archived }, row.archived ? "Moved back to your chats." : "Archived.")}>
                  {row.archived ? "Unarchive" : "Archive"}
                </button>
                {row.muted ? (
                  <button role="menuitem" onClick={() => void act(row, { muted_until: null }, "Unmuted.")}>
                    Unmute
                  </button>
                ) : (
                  <>
                    <button role="menuitem" onClick={() => muteFor(row, 3600000)}>For 1 hour</button>
                    <button role="menuitem" onClick={() => muteFor(row, 8 * 3600000)}>For 8 hours</button>
                    <button role="menuitem" onClick={() => muteFor(row, 7 * 86400000)}>For 1 week</button>
                    <button role="menuitem" onClick={() => muteFor(row, null)}>Until I turn it back on</button>
                  </>
                )}
              </div>
            )}
          </li>
        ))}
      </ul>
      {rows.length === 0 && !archivedRow && <p className="chat-list-empty">{emptyText(filter, search, state.chatsFresh, offline)}</p>}
      <ToastBar toast={toast} onClose={() => setToast(null)} />
    </aside>
  );
}

/** Starts a one-to-one chat with someone found by their email address. */
function NewChat({ messaging }: { messaging: Messaging }) {
  const [session] = useSession();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!open) {
    return (
      <button className="new-chat" onClick={() => setOpen(true)}>
        New chat
      </button>
    );
  }
  const start = async () => {
    const api = session.client?.api;
    if (!api || !email.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const found = (await api.searchUsers(email)).filter((u) => u.id !== session.client?.me.id);
      if (!found.length) {
        setError("Tovel found nobody with that email address.");
        return;
      }
      const chat = await messaging.createDirect(found[0]!.id);
      setOpen(false);
      setEmail("");
      navigate(`/chats/${chat.id}`);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "That did not work. Try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="new-chat-form"
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
    >
      <input type="email" aria-label="Email address" placeholder="Email address" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus />
      <button type="submit" className="primary" disabled={busy || !email.trim()}>
        Start chat
      </button>
      <button type="button" onClick={() => setOpen(false)}>
        Cancel
      </button>
      {error && <p className="error">{error}</p>}
    </form>
  );
}
