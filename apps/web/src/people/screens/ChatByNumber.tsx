// A chat link with a phone number (/chat/:digits). The person is shown first, with "Message" and
// their name: opening the link alone creates nothing and tells the service nothing beyond a lookup.
import { useEffect, useState } from "react";
import { Navigate, useNavigate, useParams } from "react-router";
import type { User } from "../../api/types";
import { useSession } from "../../app/context";
import { errorText } from "../feature";
import { internationalPhone, phoneFromDigits } from "../rules";
import { InviteSheet } from "./Invite";
import { PersonCard } from "./PersonCard";
import { useFeatures, usePeople } from "./shared";
import "./people.css";

type Found = { kind: "person"; user: User } | { kind: "absent" } | { kind: "failed"; text: string };

export function ChatByNumber() {
  const { digits = "" } = useParams();
  const [state] = useSession();
  const [people] = usePeople();
  const features = useFeatures();
  const navigate = useNavigate();
  const [found, setFound] = useState<Found | null>(null);
  const [inviting, setInviting] = useState(false);
  const e164 = phoneFromDigits(digits);
  const own = !!e164 && state.me?.phone === e164;

  useEffect(() => {
    if (!features?.phone || !e164 || !people) return;
    let live = true;
    if (own) {
      people.selfChat().then(
        (chat) => live && navigate(`/chats/${encodeURIComponent(chat.id)}`, { replace: true }),
        (e: unknown) => live && setFound({ kind: "failed", text: errorText(e) }),
      );
    } else {
      people.findByPhone(e164).then(
        (user) => live && setFound(user ? { kind: "person", user } : { kind: "absent" }),
        (e: unknown) => live && setFound({ kind: "failed", text: errorText(e) }),
      );
    }
    return () => {
      live = false;
    };
  }, [features?.phone, e164, own, people, navigate]);

  if (!features) return <main className="people" aria-busy="true">Opening the chat</main>;
  if (!features.phone) {
    return (
      <main className="people">
        <h1>Phone numbers are not on this server yet</h1>
        <p>
          This link opens a chat with a phone number. This Tovel server does not find people by phone number yet, so ask them for the email address they
          use for Tovel.
        </p>
      </main>
    );
  }
  if (!e164) return <Navigate to="/chats" replace />;
  if (!found) return <main className="people" aria-busy="true">Opening the chat</main>;
  if (found.kind === "failed") {
    return (
      <main className="people">
        <h1>The chat did not open</h1>
        <p>{found.text}</p>
      </main>
    );
  }
  if (found.kind === "absent") {
    const shown = internationalPhone(e164);
    return (
      <main className="people">
        <h1>{shown} is not on Tovel</h1>
        <p>Send them an invitation. Once they join, you can message them here.</p>
        <button type="button" className="primary" onClick={() => setInviting(true)}>
          Invite to Tovel
        </button>
        {inviting && <InviteSheet who={shown} phone={e164} onClose={() => setInviting(false)} />}
      </main>
    );
  }
  return (
    <main className="people">
      <PersonCard user={found.user} replace />
    </main>
  );
}
