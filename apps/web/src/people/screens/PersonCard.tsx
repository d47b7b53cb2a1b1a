// A person as the contact screen, the lookup and a chat link show them: photo, name, number or
// username with presence, and "Message" (disabled while they are blocked). Nothing is created
// until the user chooses an action.
import { useState } from "react";
import { useNavigate } from "react-router";
import type { User } from "../../api/types";
import { ErrorLine } from "../../app/screens/forms";
import { errorText } from "../feature";
import { firstName, internationalPhone } from "../rules";
import { PersonPhoto, usePeople } from "./shared";
import { presenceText } from "../../realtime/presence";
import { useClientState } from "../../app/context";

export function PersonCard({ user, replace = false }: { user: User; replace?: boolean }) {
  const [people] = usePeople();
  const client = useClientState();
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const first = firstName(user.display_name) || "them";
  const presence = presenceText(client?.presence.get(user.id));
  const id = user.phone ? internationalPhone(user.phone) : user.handle ? "@" + user.handle : "";
  const message = async () => {
    if (!people) return;
    setBusy(true);
    setError(null);
    try {
      const chat = await people.directChat(user.id);
      navigate(`/chats/${encodeURIComponent(chat.id)}`, { replace });
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <section className="person-card" aria-label={user.display_name ?? "Person"}>
      <PersonPhoto user={user} size="5.5rem" />
      <h1>{user.display_name}</h1>
      <p className="person-line">{[id, presence].filter(Boolean).join(" · ")}</p>
      <div className="person-actions">
        <button type="button" className="primary" disabled={busy || user.is_blocked === true} onClick={() => void message()}>
          Message {first}
        </button>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}
