// An invite link to a group: what the group is, and a button to join it.
import { useEffect, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { useClientState } from "../../app/context";
import type { InvitePreview } from "../engine";
import { failureText, useMessaging } from "./shared";
import "./info.css";

const CODE = /^[A-Za-z0-9_-]{1,128}$/;
const NOT_FOUND = "This invite link has expired or does not exist.";

export function JoinInvite() {
  const { code = "" } = useParams();
  const [messaging] = useMessaging();
  const client = useClientState();
  const navigate = useNavigate();
  const [preview, setPreview] = useState<InvitePreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [joining, setJoining] = useState(false);
  const offline = client?.connection === "offline";
  const valid = CODE.test(code);

  useEffect(() => {
    if (!messaging || !valid) return;
    let live = true;
    setError(null);
    messaging.invitePreview(code).then(
      (p) => live && setPreview(p),
      (e: unknown) => live && setError(failureText(e, false)),
    );
    return () => {
      live = false;
    };
  }, [messaging, code, valid]);

  const join = async () => {
    if (!messaging) return;
    setJoining(true);
    setError(null);
    try {
      const chat = await messaging.joinInvite(code);
      navigate(`/chats/${chat.id}`, { replace: true });
    } catch (e) {
      setError(failureText(e, offline));
      setJoining(false);
    }
  };

  let body;
  if (!valid) body = <p className="error">{NOT_FOUND}</p>;
  else if (!preview) body = error ? <p className="error">{error}</p> : <p>Opening the invite.</p>;
  else {
    const count = Number(preview.member_count ?? 0);
    body = (
      <>
        <h2>{preview.title || "Unnamed group"}</h2>
        <p className="info-subtitle">
          {count} {count === 1 ? "member" : "members"}
        </p>
        {preview.about && <p className="info-about">{preview.about}</p>}
        {preview.member ? (
          <Link className="button primary" to={`/chats/${preview.chat_id}`}>
            Open the group
          </Link>
        ) : (
          <button className="primary" disabled={joining} onClick={() => void join()}>
            {joining ? "Joining…" : "Join group"}
          </button>
        )}
        {error && <p className="error">{error}</p>}
      </>
    );
  }
  return (
    <section className="chat-info join-invite" aria-label="Group invite">
      <Link className="info-back" to="/chats">
        Back to chats
      </Link>
      {body}
    </section>
  );
}
