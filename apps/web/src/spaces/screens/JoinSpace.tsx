// Opening an invite link to a space (as a member or a guest) or a share link to a channel: what
// it leads to first, then one button to accept.
import { useEffect, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { Avatar } from "../../app/Avatar";
import { toneOfId } from "../../chat/texts";
import { guestJoinText } from "../rules";
import type { JoinPreview, SharePreview } from "../types";
import { errorText, useSpaces } from "./shared";
import "./spaces.css";
import { ErrorLine } from "../../app/screens/forms";

export function JoinSpace() {
  const { code = "" } = useParams();
  const [engine] = useSpaces();
  const navigate = useNavigate();
  const [preview, setPreview] = useState<JoinPreview | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!engine) return;
    let live = true;
    engine
      .joinPreview(code)
      .then((p) => live && setPreview(p))
      .catch((e: unknown) => live && setProblem(errorText(e, "The invite could not be checked.")));
    return () => {
      live = false;
    };
  }, [engine, code]);

  const join = async () => {
    if (!engine || busy) return;
    setBusy(true);
    setError(null);
    try {
      const space = await engine.joinSpace(code);
      navigate(`/spaces/${encodeURIComponent(space.id)}`, { replace: true });
    } catch (e) {
      setError(errorText(e, "You could not join the space. Try again."));
      setBusy(false);
    }
  };

  return (
    <main className="space-page" aria-label="Join a space">
      {problem ? (
        <>
          <h2>This invite does not work</h2>
          <p>{problem}</p>
        </>
      ) : !preview ? (
        <p>Checking the invite.</p>
      ) : (
        <>
          <div className="space-title">
            <Avatar name={preview.name} photo={preview.avatar_url} tone={toneOfId(preview.id)} size="3.5rem" />
            <h2>{preview.name}</h2>
          </div>
          {preview.about && <p>{preview.about}</p>}
          {preview.guest && <p>{guestJoinText(preview.channels ?? [])}</p>}
          {preview.member ? (
            <Link to={`/spaces/${encodeURIComponent(preview.id)}`}>Open the space</Link>
          ) : (
            <button onClick={() => void join()} disabled={busy}>
              {preview.guest ? "Join as a guest" : "Join the space"}
            </button>
          )}
        </>
      )}
      <ErrorLine text={error} />
      <p>
        <Link to="/spaces">Back to spaces</Link>
      </p>
    </main>
  );
}

export function AcceptShare() {
  const { code = "" } = useParams();
  const [engine, state] = useSpaces();
  const navigate = useNavigate();
  const [preview, setPreview] = useState<SharePreview | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [target, setTarget] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!engine) return;
    let live = true;
    engine
      .sharePreview(code)
      .then((p) => {
        if (!live) return;
        setPreview(p);
        setTarget(p.spaces?.[0]?.id ?? "");
      })
      .catch((e: unknown) => live && setProblem(errorText(e, "The share link could not be checked.")));
    return () => {
      live = false;
    };
  }, [engine, code]);

  const targets = preview?.spaces ?? state?.spaces.filter((s) => s.role === "owner" || s.role === "admin") ?? [];
  const accept = async () => {
    if (!engine || busy || !target) return;
    setBusy(true);
    setError(null);
    try {
      const chat = await engine.acceptShare(code, target);
      navigate(`/spaces/${encodeURIComponent(target)}/${encodeURIComponent(chat.id)}`, { replace: true });
    } catch (e) {
      setError(errorText(e, "The channel could not be added. Try again."));
      setBusy(false);
    }
  };

  return (
    <main className="space-page" aria-label="Shared channel">
      {problem ? (
        <>
          <h2>This share link does not work</h2>
          <p>{problem}</p>
        </>
      ) : !preview ? (
        <p>Checking the share link.</p>
      ) : (
        <>
          <h2>#{preview.name}</h2>
          <p className="space-title">
            <Avatar name={preview.space} photo={preview.space_avatar_url} size="1.8rem" />
            Shared by {preview.space}
            {preview.private ? ". Private channel." : "."}
          </p>
          {preview.topic && <p>{preview.topic}</p>}
          {targets.length ? (
            <>
              <label>
                Add to
                <select value={target} onChange={(e) => setTarget(e.target.value)}>
                  {targets.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.name}
                    </option>
                  ))}
                </select>
              </label>
              <button onClick={() => void accept()} disabled={busy || !target}>
                Add channel
              </button>
            </>
          ) : (
            <p>You need to be an admin of another space to add this channel to it.</p>
          )}
        </>
      )}
      <ErrorLine text={error} />
      <p>
        <Link to="/spaces">Back to spaces</Link>
      </p>
    </main>
  );
}
