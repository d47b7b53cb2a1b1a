// Browse channels: every channel of the space the user may see (admins also see private ones),
// with Join for those they are not in and Open for the rest.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { isAdminRole } from "../rules";
import type { ChannelEntry, SpaceRecord } from "../types";
import { errorText, useSpaces } from "./shared";
import { ErrorLine } from "../../app/screens/forms";

export function BrowseChannels({ space, onClose }: { space: SpaceRecord; onClose: () => void }) {
  const [engine] = useSpaces();
  const navigate = useNavigate();
  const [list, setList] = useState<ChannelEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    if (!engine) return;
    let live = true;
    engine
      .allChannels(space.id, isAdminRole(space.role))
      .then((l) => live && setList(Array.isArray(l) ? l : []))
      .catch((e: unknown) => live && setError(errorText(e, "The channels could not be loaded.")));
    return () => {
      live = false;
    };
  }, [engine, space.id, space.role]);

  const open = (id: string) => {
    onClose();
    navigate(`/spaces/${encodeURIComponent(space.id)}/${encodeURIComponent(id)}`);
  };
  const join = async (c: ChannelEntry) => {
    if (!engine || busy) return;
    setBusy(c.id);
    setError(null);
    try {
      await engine.joinChannel(space.id, c.id);
      open(c.id);
    } catch (e) {
      setError(errorText(e, "You could not join that channel. Try again."));
      setBusy(null);
    }
  };

  return (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog space-dialog" role="dialog" aria-modal="true" aria-label="Browse channels" onKeyDown={(e) => e.key === "Escape" && onClose()}>
        <h3>Browse channels</h3>
        {list === null && !error && <p>Loading the channels.</p>}
        {list && !list.length && <p>This space has no channels you can see.</p>}
        <ul className="channel-directory">
          {list?.map((c) => (
            <li key={c.id}>
              <span>
                <strong>#{c.name}</strong>
                {c.private && <span className="hint"> Private</span>}
                {c.topic && <span className="hint"> {c.topic}</span>}
                {typeof c.member_count === "number" && <span className="hint"> {c.member_count === 1 ? "1 member" : `${c.member_count} members`}</span>}
              </span>
              {c.joined ? (
                <button onClick={() => open(c.id)}>Open</button>
              ) : (
                <button onClick={() => void join(c)} disabled={busy !== null} aria-label={`Join #${c.name}`}>
                  Join
                </button>
              )}
            </li>
          ))}
        </ul>
        <ErrorLine text={error} />
        <div className="dialog-actions">
          <button onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  );
}
