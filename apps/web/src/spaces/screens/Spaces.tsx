// The spaces section: the rail of the user's spaces in their own order, the open space with its
// sections of channels, and the open channel beside them.
import { useEffect, useMemo, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { Avatar } from "../../app/Avatar";
import { useChatList } from "../../app/context";
import { ChatBoundary } from "../../app/ErrorScreens";
import { foldedSections, saveFoldedSections, saveSpaceOrder, spaceOrder } from "../../app/spaceOrder";
import { ChatView } from "../../chat/screens/ChatView";
import { hasUnread, toneOfId } from "../../chat/texts";
import type { ChatRecord } from "../../api/types";
import { channelsOf, channelTitle, inviteCodeFrom, mentionsText, moveSpace, orderSpaces, sectionsOf, sharedMarker, spaceCounts, spaceNameError, toggleFolded } from "../rules";
import type { SpaceRecord } from "../types";
import { BrowseChannels } from "./BrowseChannels";
import { ChannelBar } from "./ChannelBar";
import { errorText, useSpaces } from "./shared";
import "./spaces.css";
import "../../chat/screens/chats.css";

export function SpacesScreen() {
  const { spaceId, chatId } = useParams();
  const [engine, state, me] = useSpaces();
  const list = useChatList();
  const [order, setOrder] = useState<string[]>(() => (me ? spaceOrder(me) : []));
  const [dialog, setDialog] = useState<"new" | "join" | null>(null);
  const navigate = useNavigate();
  const chats = useMemo(() => [...(list?.chats.values() ?? [])], [list]);
  const ordered = useMemo(() => orderSpaces(state?.spaces ?? [], order), [state, order]);

  // The stored order follows the rail, so that Ctrl+1 to Ctrl+9 open what the rail shows.
  const orderKey = ordered.map((s) => s.id).join(",");
  useEffect(() => {
    if (me && state?.fresh) saveSpaceOrder(me, ordered.map((s) => s.id));
  }, [me, orderKey, state?.fresh]);

  if (!engine || !state) return <main className="spaces-empty">Loading your spaces.</main>;
  const move = (id: string, by: -1 | 1) => setOrder(moveSpace(ordered.map((s) => s.id), id, by));
  const space = spaceId ? state.byId.get(spaceId) : undefined;

  return (
    <div className="spaces">
      <nav className="space-rail" aria-label="Spaces">
        <ul>
          {ordered.map((s, i) => {
            const counts = spaceCounts(s.id, chats, state.byId);
            return (
              <li key={s.id} className={s.id === spaceId ? "active" : ""}>
                <Link to={`/spaces/${encodeURIComponent(s.id)}`} aria-current={s.id === spaceId ? "page" : undefined} data-space-id={s.id}>
                  <Avatar name={s.name} photo={s.avatar_url} tone={toneOfId(s.id)} size="1.8rem" />
                  <span className="space-name">{s.name}</span>
                  {counts.mentions > 0 ? <span className="badge">{mentionsText(counts.mentions)}</span> : counts.unread ? <span className="dot" aria-label="Unread" /> : null}
                </Link>
                <span className="space-move">
                  <button className="link" aria-label={`Move ${s.name} up`} title="Move up" disabled={i === 0} onClick={() => move(s.id, -1)}>
                    Move up
                  </button>
                  <button className="link" aria-label={`Move ${s.name} down`} title="Move down" disabled={i === ordered.length - 1} onClick={() => move(s.id, 1)}>
                    Move down
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
        {!ordered.length && <p className="hint">You are not in any space yet.</p>}
        <button onClick={() => setDialog("new")}>New space</button>
        <button onClick={() => setDialog("join")}>Join a space</button>
      </nav>
      {space ? (
        <SpaceView space={space} chats={chats} openId={chatId ?? null} me={me} />
      ) : spaceId ? (
        <main className="space-view">
          <p>This space is not available. It may have been deleted, or you left it.</p>
          <Link to="/spaces">Back to spaces</Link>
        </main>
      ) : (
        <main className="space-view spaces-empty">Choose a space, or make a new one.</main>
      )}
      {space && chatId && (
        <ChatBoundary key={chatId}>
          <div className="space-channel">
            <ChannelBar space={space} chatId={chatId} />
            <ChatView chatId={chatId} home={`/spaces/${encodeURIComponent(space.id)}`} />
          </div>
        </ChatBoundary>
      )}
      {dialog === "new" && <NewSpace onClose={() => setDialog(null)} onMade={(s) => navigate(`/spaces/${encodeURIComponent(s.id)}`)} />}
      {dialog === "join" && <JoinByCode onClose={() => setDialog(null)} />}
    </div>
  );
}

function SpaceView({ space, chats, openId, me }: { space: SpaceRecord; chats: ChatRecord[]; openId: string | null; me: string }) {
  const [folded, setFolded] = useState<string[]>(() => foldedSections(me));
  const [browsing, setBrowsing] = useState(false);
  const channels = channelsOf(space.id, chats);
  const sections = sectionsOf(space.id, channels, folded, openId);
  const fold = (section: string) => {
    const next = toggleFolded(folded, space.id, section);
    setFolded(next);
    saveFoldedSections(me, next);
  };
  const base = `/spaces/${encodeURIComponent(space.id)}`;
  return (
    <main className="space-view" aria-label={space.name}>
      <header className="space-head">
        <div className="space-title">
          <Avatar name={space.name} photo={space.avatar_url} tone={toneOfId(space.id)} size="2.4rem" />
          <h2>{space.name}</h2>
        </div>
        {space.about && <p className="hint">{space.about}</p>}
        <nav className="space-links">
          <button className="link" onClick={() => setBrowsing(true)}>
            Browse channels
          </button>
          <Link to={`${base}/members`}>Members</Link>
          <Link to={`${base}/manage`}>Manage space</Link>
        </nav>
      </header>
      {sections.map((section) => (
        <section key={section.id} aria-label={section.title}>
          <h3>
            <button className="link" aria-expanded={!section.folded} onClick={() => fold(section.id)}>
              {section.title}
            </button>
          </h3>
          <ul className="channel-list">
            {section.channels.map((c) => {
              const marker = sharedMarker(c, space.id);
              return (
                <li key={c.id} className={c.id === openId ? "active" : ""}>
                  <Link to={`${base}/${encodeURIComponent(c.id)}`} data-chat-id={c.id} className={hasUnread(c) ? "unread" : ""}>
                    {channelTitle(c)}
                    {c.mentioned === true && <span className="badge">@</span>}
                  </Link>
                  {marker && <span className="hint">{marker}</span>}
                </li>
              );
            })}
          </ul>
          {section.id === "channels" && !section.channels.length && !section.folded && <p className="hint">You are in no channel of this space. Browse channels to join one.</p>}
        </section>
      ))}
      {browsing && <BrowseChannels space={space} onClose={() => setBrowsing(false)} />}
    </main>
  );
}

function NewSpace({ onClose, onMade }: { onClose: () => void; onMade: (s: SpaceRecord) => void }) {
  const [engine] = useSpaces();
  const [name, setName] = useState("");
  const [about, setAbout] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const refusal = spaceNameError(name);
    setError(refusal);
    if (refusal || !engine || busy) return;
    setBusy(true);
    try {
      const space = await engine.createSpace(name, about);
      onClose();
      onMade(space);
    } catch (e) {
      setError(errorText(e, "The space could not be made. Try again."));
      setBusy(false);
    }
  };
  return (
    <Dialog label="New space" onClose={onClose} onSubmit={submit} busy={busy} submitText="Create space" error={error}>
      <label>
        Name
        <input value={name} onChange={(e) => setName(e.target.value)} autoFocus />
      </label>
      <label>
        About
        <input value={about} onChange={(e) => setAbout(e.target.value)} />
      </label>
    </Dialog>
  );
}

function JoinByCode({ onClose }: { onClose: () => void }) {
  const navigate = useNavigate();
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const submit = () => {
    const code = inviteCodeFrom(text);
    if (!code) return setError("Paste an invite link or type its code.");
    onClose();
    navigate(`/spaces/join/${encodeURIComponent(code)}`);
  };
  return (
    <Dialog label="Join a space" onClose={onClose} onSubmit={submit} busy={false} submitText="Continue" error={error}>
      <label>
        Invite link or code
        <input value={text} onChange={(e) => setText(e.target.value)} autoFocus />
      </label>
    </Dialog>
  );
}

export function Dialog(p: { label: string; onClose: () => void; onSubmit: () => unknown; busy: boolean; submitText: string; error: string | null; children: React.ReactNode }) {
  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && !p.busy && p.onClose()}>
      <form
        className="dialog space-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={p.label}
        onSubmit={(e) => {
          e.preventDefault();
          void p.onSubmit();
        }}
        onKeyDown={(e) => e.key === "Escape" && !p.busy && p.onClose()}
      >
        <h3>{p.label}</h3>
        {p.children}
        {p.error && (
          <p className="error" role="alert">
            {p.error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" onClick={p.onClose} disabled={p.busy}>
            Cancel
          </button>
          <button type="submit" disabled={p.busy}>
            {p.submitText}
          </button>
        </div>
      </form>
    </div>
  );
}
