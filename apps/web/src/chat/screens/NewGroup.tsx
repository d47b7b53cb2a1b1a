// Starts a group: a name and the people to add, each found by their email address.
import { useState } from "react";
import { useNavigate } from "react-router";
import type { User } from "../../api/types";
import { useClientState, useSession } from "../../app/context";
import type { Messaging } from "../engine";
import { actionFailure } from "./list";

/** The group name's limit on the service. */
const TITLE_LIMIT = 100;

const nameOf = (u: User) => u.display_name?.trim() || u.handle || "Someone";

export function NewGroup({ messaging, onClose, onNotice }: { messaging: Messaging; onClose: () => void; onNotice: (text: string) => void }) {
  const [session] = useSession();
  const client = useClientState();
  const navigate = useNavigate();
  const [title, setTitle] = useState("");
  const [email, setEmail] = useState("");
  const [members, setMembers] = useState<User[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const offline = client?.connection === "offline";
  const me = session.client?.me.id;

  /** Finds the person behind the typed address; answers the list with them, or null after an error. */
  const findMember = async (list: User[]): Promise<User[] | null> => {
    const api = session.client?.api;
    if (!api) return null;
    const answer = await api.searchUsers(email);
    const found = answer.filter((u) => u.id !== me);
    if (!found.length) {
      setError(answer.length ? "You are in the group already, as the one who starts it." : "Tovel found nobody with that email address.");
      return null;
    }
    const person = found[0]!;
    setEmail("");
    return list.some((u) => u.id === person.id) ? list : [...list, person];
  };

  const add = async () => {
    if (!email.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const next = await findMember(members);
      if (next) setMembers(next);
    } catch (e) {
      setError(actionFailure(e, offline));
    } finally {
      setBusy(false);
    }
  };

  const create = async () => {
    const name = title.trim();
    if (!name) {
      setError("Give the group a name.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      // An address typed but not yet added is meant to be in the group too.
      let list = members;
      if (email.trim()) {
        const next = await findMember(members);
        if (!next) return;
        list = next;
        setMembers(next);
      }
      const ids = list.map((u) => u.id);
      const chat = await messaging.createGroup(name, ids);
      // The service leaves out people whose privacy settings forbid it; say who, when the answer
      // lists every member and so shows it.
      const present = chat.members ?? [];
      if (present.length >= Number(chat.member_count ?? 0)) {
        const skipped = list.filter((u) => !present.some((m) => m.user.id === u.id));
        if (skipped.length) {
          onNotice(`${skipped.map((u) => nameOf(u).split(/\s+/)[0]).join(", ")} could not be added because of their privacy settings. Send them an invite link instead.`);
        }
      }
      onClose();
      navigate(`/chats/${chat.id}`);
    } catch (e) {
      setError(actionFailure(e, offline));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="new-chat-form new-group-form"
      aria-label="New group"
      onSubmit={(e) => {
        e.preventDefault();
        void create();
      }}
    >
      <input aria-label="Group name" placeholder="Group name" value={title} maxLength={TITLE_LIMIT} onChange={(e) => setTitle(e.target.value)} autoFocus />
      <div className="new-group-add">
        <input
          type="email"
          aria-label="Add people by email address"
          placeholder="Add people by email address"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          onKeyDown={(e) => {
            // Enter in the address field adds that person rather than creating the group.
            if (e.key !== "Enter") return;
            e.preventDefault();
            void add();
          }}
        />
        <button type="button" disabled={busy || !email.trim()} onClick={() => void add()}>
          Add
        </button>
      </div>
      {members.length > 0 && (
        <ul className="new-group-members" aria-label="People to add">
          {members.map((u) => (
            <li key={u.id}>
              {nameOf(u)}
              <button type="button" className="link" aria-label={`Remove ${nameOf(u)}`} onClick={() => setMembers(members.filter((m) => m.id !== u.id))}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
      <button type="submit" className="primary" disabled={busy}>
        Create group
      </button>
      <button type="button" onClick={onClose}>
        Cancel
      </button>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}
