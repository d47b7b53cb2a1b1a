// The members of a space with their roles; admins make others admins or members, or remove them
// (which takes them out of every channel of the space and changes those channels' keys).
import { useCallback, useEffect, useState } from "react";
import { Link, useParams } from "react-router";
import { isAdminRole, ROLE_LABELS } from "../rules";
import type { SpaceMember } from "../types";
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
    </main>
  );
}
