// Manage space: the space's photo, the invite link, guest links, new channels, each channel's switches (private,
// everyone joins, only admins post), sharing a channel with another space and stopping it,
// deleting a channel; the user's notification setting for the space; leaving or deleting it.
import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { Avatar } from "../../app/Avatar";
import { useChatList } from "../../app/context";
import { toneOfId } from "../../chat/texts";
import { profilePhotoBase64 } from "../../media/screens/photoReencode";
import { channelFormError, channelNameHint, isAdminRole, mayDeleteChannel, notifyLevel, type NotifyLevel } from "../rules";
import type { ChannelEntry, GuestInvite, SpaceRecord } from "../types";
import { errorText, LinkField, useSpaceLinks, useSpaces } from "./shared";
import "./spaces.css";

const FOREVER = "9999-12-31T23:59:59Z";

export function ManageSpace() {
  const { spaceId = "" } = useParams();
  const [, state] = useSpaces();
  const space = state?.byId.get(spaceId);
  if (!state) return <main className="space-page">Loading the space.</main>;
  if (!space) {
    return (
      <main className="space-page">
        <p>This space is not available. It may have been deleted, or you left it.</p>
        <Link to="/spaces">Back to spaces</Link>
      </main>
    );
  }
  const admin = isAdminRole(space.role);
  return (
    <main className="space-page" aria-label="Manage space">
      <p>
        <Link to={`/spaces/${encodeURIComponent(space.id)}`}>Back to {space.name}</Link>
      </p>
      <h2>Manage space</h2>
      {admin && <Photo space={space} />}
      <Notifications space={space} />
      {admin && <Invites space={space} />}
      {admin && <Channels space={space} />}
      <LeaveOrDelete space={space} />
    </main>
  );
}

function useAction(): [string | null, (run: () => Promise<unknown>, fallback: string) => Promise<boolean>] {
  const [error, setError] = useState<string | null>(null);
  const act = useCallback(async (run: () => Promise<unknown>, fallback: string) => {
    setError(null);
    try {
      await run();
      return true;
    } catch (e) {
      setError(errorText(e, fallback));
      return false;
    }
  }, []);
  return [error, act];
}

function Error({ text }: { text: string | null }) {
  return text ? (
    <p className="error" role="alert">
      {text}
    </p>
  ) : null;
}

/**
 * The space's photo, for its admins. A chosen picture is re-drawn the way a profile photo is, so
 * that nothing of the file's metadata (where it was taken, the camera) reaches the members.
 */
function Photo({ space }: { space: SpaceRecord }) {
  const [engine] = useSpaces();
  const [error, act] = useAction();
  const [busy, setBusy] = useState(false);
  const file = useRef<HTMLInputElement>(null);
  if (!engine) return null;
  const run = async (change: () => Promise<unknown>) => {
    setBusy(true);
    await act(change, "The photo could not be saved. Try again.");
    setBusy(false);
  };
  const chosen = (picked: File | undefined) => {
    if (file.current) file.current.value = "";
    if (picked) void run(async () => engine.setPhoto(space.id, await profilePhotoBase64(picked)));
  };
  const pickLabel = space.avatar_url ? "Change the space photo" : "Add a space photo";
  return (
    <section aria-label="Space photo">
      <h3>Photo</h3>
      {/* The words show beside the picture too, so that it reads as something to press. */}
      <button type="button" className="link space-photo-pick" aria-label={pickLabel} onClick={() => file.current?.click()} disabled={busy}>
        <Avatar name={space.name} photo={space.avatar_url} tone={toneOfId(space.id)} size="4.5rem" />
        <span aria-hidden="true">{pickLabel}</span>
      </button>
      <input ref={file} type="file" accept="image/*" hidden aria-label="Space photo file" onChange={(e) => chosen(e.target.files?.[0])} />
      {space.avatar_url && (
        <button type="button" disabled={busy} onClick={() => void run(() => engine.removePhoto(space.id))}>
          Remove photo
        </button>
      )}
      <Error text={error} />
    </section>
  );
}

function Notifications({ space }: { space: SpaceRecord }) {
  const [engine] = useSpaces();
  const [error, act] = useAction();
  const level = notifyLevel(space);
  const choose = (next: NotifyLevel) => {
    if (!engine) return;
    const patch = next === "Muted" ? { muted_until: FOREVER } : { muted_until: null, mentions_only: next === "Mentions only" };
    void act(() => engine.setSpaceNotifications(space.id, patch), "The setting could not be saved. Try again.");
  };
  return (
    <section aria-label="Notifications">
      <h3>Notifications</h3>
      <label>
        Notify me about
        <select value={level} onChange={(e) => choose(e.target.value as NotifyLevel)}>
          <option>All messages</option>
          <option>Mentions only</option>
          <option>Muted</option>
        </select>
      </label>
      <p className="hint">Channels follow this unless you set one on its own.</p>
      <Error text={error} />
    </section>
  );
}

function Invites({ space }: { space: SpaceRecord }) {
  const [engine] = useSpaces();
  const links = useSpaceLinks();
  const [error, act] = useAction();
  const [guestLink, setGuestLink] = useState<string | null>(null);
  const [guestInvites, setGuestInvites] = useState<GuestInvite[]>([]);
  const loadGuestInvites = useCallback(async () => {
    const l = await engine?.guestInvites(space.id);
    setGuestInvites(Array.isArray(l) ? l : []);
  }, [engine, space.id]);
  useEffect(() => void loadGuestInvites().catch(() => undefined), [loadGuestInvites]);
  const [guestChannels, setGuestChannels] = useState<string[]>([]);
  const [channels, setChannels] = useState<ChannelEntry[]>([]);
  const list = useChatList();
  // A channel made on this page shows up here too: the list follows the chats.
  useEffect(() => {
    void engine?.allChannels(space.id, true).then((l) => setChannels(Array.isArray(l) ? l : [])).catch(() => undefined);
  }, [engine, space.id, list]);
  if (!engine) return null;
  return (
    <section aria-label="Invites">
      <h3>Invite people</h3>
      {space.invite_code ? (
        <>
          <LinkField label="Invite link" link={links.join(space.invite_code)} />
          <button onClick={() => void act(() => engine.revokeInvite(space.id), "The link could not be turned off. Try again.")}>Turn off invite link</button>
        </>
      ) : (
        <button onClick={() => void act(() => engine.createInvite(space.id), "The invite link could not be made. Try again.")}>Make invite link</button>
      )}
      <h4>Guests</h4>
      <p className="hint">Guests are only in the channels they are invited to. Each guest link names its channels. Turn a link off to stop new guests joining with it.</p>
      <fieldset>
        <legend>Channels for guests</legend>
        {channels.map((c) => (
          <label key={c.id} className="check">
            <input type="checkbox" checked={guestChannels.includes(c.id)} onChange={(e) => setGuestChannels((l) => (e.target.checked ? [...l, c.id] : l.filter((x) => x !== c.id)))} />#{c.name}
          </label>
        ))}
      </fieldset>
      <button
        disabled={!guestChannels.length}
        onClick={() =>
          void act(async () => {
            setGuestLink(links.join(await engine.createGuestInvite(space.id, guestChannels)));
            await loadGuestInvites();
          }, "The guest link could not be made. Try again.")
        }
      >
        Make guest link
      </button>
      {guestLink && <LinkField label="Guest link" link={guestLink} />}
      {guestInvites.length > 0 && (
        <ul className="channel-directory" aria-label="Guest links">
          {guestInvites.map((g) => {
            const names = (g.channels ?? channels.filter((c) => g.channel_ids?.includes(c.id))).map((c) => `#${c.name}`).join(", ");
            return (
              <li key={g.code}>
                <span>Guest link for {names || "channels that are gone"}</span>
                <button onClick={() => void act(() => engine.revokeGuestInvite(space.id, g.code).then(loadGuestInvites), "The guest link could not be turned off. Try again.")}>Turn off</button>
              </li>
            );
          })}
        </ul>
      )}
      <Error text={error} />
    </section>
  );
}

function Channels({ space }: { space: SpaceRecord }) {
  const [engine] = useSpaces();
  const links = useSpaceLinks();
  const list = useChatList();
  const [channels, setChannels] = useState<ChannelEntry[] | null>(null);
  const [error, act] = useAction();
  const [shareLinks, setShareLinks] = useState<Record<string, string>>({});
  const [name, setName] = useState("");
  const [topic, setTopic] = useState("");
  const [priv, setPriv] = useState(false);
  const [announcement, setAnnouncement] = useState(false);
  const [everyone, setEveryone] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);

  const reload = useCallback(async () => {
    if (!engine) return;
    const l = await engine.allChannels(space.id, true);
    setChannels(Array.isArray(l) ? l : []);
  }, [engine, space.id]);
  useEffect(() => {
    void reload().catch((e: unknown) => setFormError(errorText(e, "The channels could not be loaded.")));
  }, [reload, list]);
  if (!engine) return null;

  const create = async () => {
    const refusal = channelFormError({ name, topic });
    setFormError(refusal);
    if (refusal) return;
    const done = await act(() => engine.createChannel(space.id, { name, topic, private: priv, announcement, everyone }), "The channel could not be made. Try again.");
    if (done) {
      setName("");
      setTopic("");
      await reload().catch(() => undefined);
    }
  };
  const patch = (c: ChannelEntry, p: Parameters<typeof engine.updateChannel>[2]) => void act(() => engine.updateChannel(space.id, c.id, p).then(reload), "The channel could not be changed. Try again.");
  const own = (channels ?? []).filter((c) => (c.space_id ?? space.id) === space.id);

  return (
    <section aria-label="Channels">
      <h3>Channels</h3>
      <form
        className="new-channel"
        aria-label="New channel"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <label>
          Channel name
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <span className="hint">{channelNameHint(name)}</span>
        <label>
          Topic
          <input value={topic} onChange={(e) => setTopic(e.target.value)} />
        </label>
        <label className="check">
          <input type="checkbox" checked={priv} onChange={(e) => setPriv(e.target.checked)} />
          Private
        </label>
        <span className="hint">Only people added to it can see it or read it.</span>
        {!priv && (
          <label className="check">
            <input type="checkbox" checked={everyone} onChange={(e) => setEveryone(e.target.checked)} />
            Everyone in the space
          </label>
        )}
        {!priv && <span className="hint">Puts everyone in it now, and everyone who joins later.</span>}
        <label className="check">
          <input type="checkbox" checked={announcement} onChange={(e) => setAnnouncement(e.target.checked)} />
          Announcements
        </label>
        <span className="hint">Only admins post. Everyone can reply in threads.</span>
        <Error text={formError} />
        <button type="submit">Create channel</button>
      </form>
      <ul className="channel-directory">
        {(channels ?? []).map((c) => {
          const mine = own.includes(c);
          return (
            <li key={c.id} aria-label={`#${c.name}`}>
              <strong>#{c.name}</strong>
              {!mine && (
                <>
                  <span className="hint"> Shared from {c.space_name}</span>
                  <button onClick={() => setDeleting(`remove:${c.id}`)}>Remove from {space.name}</button>
                </>
              )}
              {deleting === `remove:${c.id}` && (
                <div className="confirm" role="alertdialog" aria-label={`Remove #${c.name} from ${space.name}?`}>
                  <strong>
                    Remove #{c.name} from {space.name}?
                  </strong>
                  <button className="danger" onClick={() => void act(() => engine.stopSharing(space.id, c.id, space.id).then(reload), "The channel could not be removed. Try again.").then(() => setDeleting(null))}>
                    Remove
                  </button>
                  <button onClick={() => setDeleting(null)}>Cancel</button>
                </div>
              )}
              {mine && (
                <span className="channel-switches">
                  <label className="check">
                    <input type="checkbox" checked={c.private === true} onChange={(e) => patch(c, { private: e.target.checked, ...(e.target.checked ? { auto_join: false } : {}) })} />
                    #{c.name} is private
                  </label>
                  <label className="check">
                    <input type="checkbox" checked={c.auto_join === true} disabled={c.private === true} onChange={(e) => patch(c, { auto_join: e.target.checked })} />
                    Everyone joins #{c.name}
                  </label>
                  <label className="check">
                    <input type="checkbox" checked={c.announcement === true} onChange={(e) => patch(c, { announcement: e.target.checked })} />
                    Only admins post in #{c.name}
                  </label>
                  <button
                    onClick={() =>
                      void act(async () => {
                        const code = await engine.shareChannel(space.id, c.id);
                        setShareLinks((l) => ({ ...l, [c.id]: links.share(code) }));
                      }, "The share link could not be made. Try again.")
                    }
                  >
                    Share with another space
                  </button>
                  {c.share_code && (
                    <button onClick={() => void act(() => engine.unshareLink(space.id, c.id).then(reload), "The share link could not be turned off. Try again.")}>Turn off share link</button>
                  )}
                  {mayDeleteChannel(space.id, c.id, own.map((x) => ({ id: x.id, space_id: x.space_id ?? space.id }))) && (
                    <button className="danger" onClick={() => setDeleting(c.id)}>
                      Delete channel
                    </button>
                  )}
                </span>
              )}
              {deleting === c.id && (
                <div className="confirm" role="alertdialog" aria-label={`Delete #${c.name}?`}>
                  <strong>Delete #{c.name}?</strong>
                  <p>Every message and file in it is deleted for everyone. This cannot be undone.</p>
                  <button className="danger" onClick={() => void act(() => engine.deleteChannel(space.id, c.id).then(reload), "The channel could not be deleted. Try again.").then(() => setDeleting(null))}>
                    Delete
                  </button>
                  <button onClick={() => setDeleting(null)}>Cancel</button>
                </div>
              )}
              {shareLinks[c.id] && (
                <>
                  <LinkField label={`Share link for #${c.name}`} link={shareLinks[c.id]!} />
                  <span className="hint">Send this link to an admin of the other space. It works once.</span>
                </>
              )}
              {mine &&
                (c.shared_with ?? []).map((s) => (
                  <span key={s.id} className="shared-with">
                    Shared with {s.name}
                    <button onClick={() => void act(() => engine.stopSharing(space.id, c.id, s.id).then(reload), "The channel could not be unshared. Try again.")}>Stop sharing with {s.name}</button>
                  </span>
                ))}
            </li>
          );
        })}
      </ul>
      <Error text={error} />
    </section>
  );
}

function LeaveOrDelete({ space }: { space: SpaceRecord }) {
  const [engine] = useSpaces();
  const navigate = useNavigate();
  const [error, act] = useAction();
  const [confirming, setConfirming] = useState(false);
  const owner = space.role === "owner";
  const what = owner ? "Delete space" : "Leave space";
  const question = owner ? `Delete ${space.name}?` : `Leave ${space.name}?`;
  const run = async () => {
    if (!engine) return;
    if (await act(() => engine.leaveSpace(space.id, owner), owner ? "The space could not be deleted. Try again." : "You could not leave the space. Try again.")) navigate("/spaces", { replace: true });
  };
  return (
    <section aria-label={what}>
      {confirming ? (
        <div className="confirm" role="alertdialog" aria-label={question}>
          <strong>{question}</strong>
          <p>{owner ? "Every channel, message and file in it is deleted for everyone. This cannot be undone." : "You leave every channel of the space."}</p>
          <button className="danger" onClick={() => void run()}>
            {what}
          </button>
          <button onClick={() => setConfirming(false)}>Cancel</button>
        </div>
      ) : (
        <button className="danger" onClick={() => setConfirming(true)}>
          {what}
        </button>
      )}
      <Error text={error} />
    </section>
  );
}
