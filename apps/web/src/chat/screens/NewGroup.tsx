// Starts a group: a name and the people to add, each found by their email address.
import { useState } from "react";
import { useNavigate } from "react-router";
import { useClientState, useSession } from "../../app/context";
import type { Messaging } from "../engine";
import { PeoplePicker, personName, usePeoplePick } from "../../people/screens/PeoplePicker";
import { actionFailure } from "./list";

/** The group name's limit on the service. */
const TITLE_LIMIT = 100;

export function NewGroup({ messaging, onClose, onNotice }: { messaging: Messaging; onClose: () => void; onNotice: (text: string) => void }) {
  const [session] = useSession();
  const client = useClientState();
  const navigate = useNavigate();
  const [title, setTitle] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const offline = client?.connection === "offline";
  const api = session.client?.api;
  const pick = usePeoplePick(api ? (email) => api.searchUsers(email) : null, session.client?.me.id, "You are in the group already, as the one who starts it.", setError);

  const add = async () => {
    if (!pick.email.trim()) return;
    setBusy(true);
    setError(null);
    try {
      await pick.addTyped();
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
      let list = pick.people;
      if (pick.email.trim()) {
        const next = await pick.addTyped();
        if (!next) return;
        list = next;
      }
      const ids = list.map((u) => u.id);
      const chat = await messaging.createGroup(name, ids);
      // The service leaves out people whose privacy settings forbid it; say who, when the answer
      // lists every member and so shows it.
      const present = chat.members ?? [];
      if (present.length >= Number(chat.member_count ?? 0)) {
        const skipped = list.filter((u) => !present.some((m) => m.user.id === u.id));
        if (skipped.length) {
          onNotice(`${skipped.map((u) => personName(u).split(/\s+/)[0]).join(", ")} could not be added because of their privacy settings. Send them an invite link instead.`);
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
      <PeoplePicker pick={pick} busy={busy} onAdd={() => void add()} />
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
