// The members of a space with their roles; admins make others admins or members, or remove them
// (which takes them out of every channel of the space and changes those channels' keys), and add
// people by name as guests in the channels they choose.
import { useCallback, useEffect, useState } from "react";
import { Link, useParams } from "react-router";
import { useSession } from "../../app/context";
import { PeoplePicker, usePeoplePick } from "../../people/screens/PeoplePicker";
import { guestsAddedText, isAdminRole, ROLE_LABELS } from "../rules";
import type { ChannelEntry, SpaceMember, SpaceRecord } from "../types";
import { errorText, useSpaces } from "./shared";
import "./spaces.css";
import { ErrorLine } from "../../app/screens/forms";

export function SpaceMembers() {
  const { spaceId = "" } = useParams();
  const [engine, state, me] = useSpaces();
  const space = state?.byId.get(spaceId);
  const [members, setMembers] = useState<SpaceMember[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);

  const reload = useCallback(async () => {
    if (!engine || !spaceId) return;
    try {
      const list = await engine.members(spaceId);
      setMembers(Array.isArray(list) ? list : []);
    } catch (e) {
      setError(errorText(e, "The members could not be loaded."));
    }
  }, [engine, spaceId]);
  useEffect(() => void reload(), [reload]);

  if (!engine || !state) return <main className="space-page">Loading the space.</main>;
  if (!space) {
    return (
      <main className="space-page">
        <p>This space is not available. It may have been deleted, or you left it.</p>
        <Link to="/spaces">Back to spaces</Link>
      </main>
    );
  }
  const admin = isAdminRole(space.role);
  const run = async (work: () => Promise<unknown>, fallback: string) => {
    setError(null);
    try {
      await work();
      await reload();
    } catch (e) {
      setError(errorText(e, fallback));
    }
  };

  return (
    <main className="space-page" aria-label="Members">
      <p>
        <Link to={`/spaces/${encodeURIComponent(space.id)}`}>Back to {space.name}</Link>
      </p>
      <h2>Members</h2>
      {members === null && !error && <p>Loading the members.</p>}
      <ul className="member-list">
        {members?.map((m) => {
          const name = m.user.display_name || "Someone";
          const changeable = admin && m.user.id !== me && m.role !== "owner";
          return (
            <li key={m.user.id} aria-label={name}>
              <span>{name}</span> <span className="hint">{ROLE_LABELS[m.role] ?? m.role}</span>
              {changeable && m.role === "member" && <button onClick={() => void run(() => engine.setRole(space.id, m.user.id, "admin"), "The role could not be changed. Try again.")}>Make admin</button>}
              {changeable && m.role === "admin" && <button onClick={() => void run(() => engine.setRole(space.id, m.user.id, "member"), "The role could not be changed. Try again.")}>Make member</button>}
              {changeable &&
                (removing === m.user.id ? (
                  <span className="confirm" role="alertdialog" aria-label={`Remove ${name}?`}>
                    Remove {name} from the space and all its channels?
                    <button className="danger" onClick={() => void run(() => engine.removeMember(space.id, m.user.id), "They could not be removed. Try again.").then(() => setRemoving(null))}>
                      Remove
                    </button>
                    <button onClick={() => setRemoving(null)}>Cancel</button>
                  </span>
                ) : (
                  <button className="danger" onClick={() => setRemoving(m.user.id)}>
                    Remove from space
                  </button>
                ))}
            </li>
          );
        })}
      </ul>
      <ErrorLine text={error} />
      {admin && <AddGuests space={space} onAdded={() => void reload()} />}
    </main>
  );
}

/** Adding people as guests: who, found by their email address, and the channels they go into. */
function AddGuests({ space, onAdded }: { space: SpaceRecord; onAdded: () => void }) {
  const [engine, , me] = useSpaces();
  const [session] = useSession();
  const api = session.client?.api;
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [channels, setChannels] = useState<ChannelEntry[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const pick = usePeoplePick(api ? (email) => api.searchUsers(email) : null, me, "You are in the space already.", setError);

  useEffect(() => {
    void engine
      ?.allChannels(space.id, true)
      .then((l) => setChannels(Array.isArray(l) ? l : []))
      .catch((e: unknown) => setError(errorText(e, "The channels could not be loaded.")));
  }, [engine, space.id]);
  if (!engine) return null;

  const run = async (work: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e, fallback));
    } finally {
      setBusy(false);
    }
  };
  const submit = () =>
    run(async () => {
      setDone(null);
      // An address typed but not yet added is meant to be added too.
      let people = pick.people;
      if (pick.email.trim()) {
        const next = await pick.addTyped();
        if (!next) return;
        people = next;
      }
      if (!people.length) return setError("Add someone by their email address first.");
      if (!chosen.length) return setError("Choose at least one channel for the guests.");
      const { added, skipped } = await engine.addGuests(space.id, people.map((u) => u.id), chosen);
      pick.setPeople([]);
      setDone(guestsAddedText(added, skipped));
      onAdded();
    }, "The guests could not be added. Try again.");

  return (
    <form
      className="space-guests"
      aria-label="Add guests"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h3>Add guests</h3>
      <p className="hint">Guests are only in the channels they are invited to.</p>
      <PeoplePicker pick={pick} busy={busy} onAdd={() => void run(async () => void (await pick.addTyped()), "Tovel could not look that address up. Try again.")} listLabel="Guests to add" />
      <fieldset>
        <legend>Channels for guests</legend>
        {channels.map((c) => (
          <label key={c.id} className="check">
            <input type="checkbox" checked={chosen.includes(c.id)} onChange={(e) => setChosen((l) => (e.target.checked ? [...l, c.id] : l.filter((x) => x !== c.id)))} />#{c.name}
          </label>
        ))}
      </fieldset>
      <button type="submit" disabled={busy}>
        Add guests
      </button>
      {done && <p role="status">{done}</p>}
      <ErrorLine text={error} />
    </form>
  );
}
