// The profile card of Settings: photo (changed, or removed), name, number or username, about line,
// "Edit", and the status row with its sheet.
import { useRef, useState } from "react";
import type { Me } from "../../api/types";
import { useSession } from "../../app/context";
import { ErrorLine } from "../../app/screens/forms";
import { profilePhotoBase64 } from "../../media/screens/photoReencode";
import { errorText } from "../../people/feature";
import { internationalPhone, personalLink } from "../../people/rules";
import { serverOrigin, ShareTargets } from "../../people/screens/Invite";
import { QrCode } from "../../people/screens/QrCode";
import { PersonPhoto, Sheet } from "../../people/screens/shared";
import { settingsOf } from "../feature";
import { CLEARINGS, PRESETS, statusLine, type Clearing } from "../status";

const HANDLE_TEXT = "Use 3 to 32 lowercase letters, numbers or underscores for your username.";

function EditProfile({ me, onClose }: { me: Me; onClose: () => void }) {
  const [state] = useSession();
  const settings = settingsOf(state.client);
  const [name, setName] = useState(me.display_name ?? "");
  const [handle, setHandle] = useState(me.handle ?? "");
  const [about, setAbout] = useState(me.about ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await settings!.updateProfile(me, { name, handle, about });
      onClose();
    } catch (err) {
      setError((err as { status?: number }).status === 422 ? HANDLE_TEXT : errorText(err));
      setBusy(false);
    }
  };
  return (
    <Sheet title="Edit your profile" onClose={onClose}>
      <form onSubmit={(e) => void save(e)}>
        <label className="field">
          <span>Display name</span>
          <input required maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field">
          <span>Username</span>
          <input required pattern="[a-z0-9_]{3,32}" minLength={3} maxLength={32} value={handle} onChange={(e) => setHandle(e.target.value)} />
          <small>Lowercase letters, numbers and underscores. It shows on your profile.</small>
        </label>
        <label className="field">
          <span>About</span>
          <input maxLength={140} value={about} onChange={(e) => setAbout(e.target.value)} />
        </label>
        <ErrorLine text={error} />
        <button type="submit" className="primary" disabled={busy}>
          Save
        </button>
      </form>
    </Sheet>
  );
}

function StatusSheet({ onClose }: { onClose: () => void }) {
  const [state] = useSession();
  const settings = settingsOf(state.client);
  const [emoji, setEmoji] = useState("");
  const [text, setText] = useState("");
  const [clears, setClears] = useState<Clearing>("today");
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setError(null);
    try {
      // The clearing time is worked out now, at saving.
      await settings!.setStatus(emoji, text, clears);
      onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Sheet title="Set a status" onClose={onClose}>
      <div className="share-targets">
        {PRESETS.map((p) => (
          <button
            key={p.text}
            type="button"
            onClick={() => {
              setEmoji(p.emoji);
              setText(p.text);
              setClears(p.clears);
            }}
          >
            {p.emoji} {p.text}
          </button>
        ))}
      </div>
      <label className="field">
        <span>Emoji</span>
        <input maxLength={8} value={emoji} onChange={(e) => setEmoji(e.target.value)} />
      </label>
      <label className="field">
        <span>Status</span>
        <input maxLength={100} placeholder="What are you up to?" value={text} onChange={(e) => setText(e.target.value)} />
      </label>
      <label className="field">
        <span>Clear it</span>
        <select value={clears} onChange={(e) => setClears(e.target.value as Clearing)}>
          {CLEARINGS.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <ErrorLine text={error} />
      <button type="button" className="primary" onClick={() => void save()}>
        Save status
      </button>
    </Sheet>
  );
}

/** The user's personal link as a QR code, with the share targets for the link. */
function MyQrCode({ me, onClose }: { me: Me; onClose: () => void }) {
  const [, session] = useSession();
  const link = personalLink(serverOrigin(session.platform.serverOrigin), me.phone);
  return (
    <Sheet title="My QR code" onClose={onClose}>
      {link && (
        <figure className="qr">
          <QrCode text={link} label={link} />
          <figcaption>People who scan it can message you on Tovel</figcaption>
        </figure>
      )}
      <p className="profile-name">{me.display_name}</p>
      <p className="profile-detail">{me.phone ? internationalPhone(me.phone) : ""}</p>
      <ShareTargets text={`Message me on Tovel: ${link ?? ""}`} link={link} />
    </Sheet>
  );
}

export function ProfileSection() {
  const [state] = useSession();
  const me = state.me;
  const settings = settingsOf(state.client);
  const file = useRef<HTMLInputElement>(null);
  const [editing, setEditing] = useState(false);
  const [statusOpen, setStatusOpen] = useState(false);
  const [qrOpen, setQrOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!me) return null;
  const act = async (action: () => Promise<unknown>) => {
    setError(null);
    setBusy(true);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const photoChosen = (chosen: File | undefined) => {
    if (!chosen || !settings) return;
    void act(async () => settings.setPhoto(await profilePhotoBase64(chosen)));
    if (file.current) file.current.value = "";
  };
  return (
    <section className="profile" aria-label="Profile">
      <button type="button" className="link" aria-label={me.avatar_url ? "Change profile photo" : "Add a profile photo"} onClick={() => file.current?.click()} disabled={busy}>
        <PersonPhoto user={me} size="4.5rem" />
      </button>
      <input ref={file} type="file" accept="image/*" hidden aria-label="Profile photo file" onChange={(e) => photoChosen(e.target.files?.[0])} />
      <p className="profile-name">{me.display_name}</p>
      <p className="profile-detail">{me.phone ? internationalPhone(me.phone) : me.handle ? "@" + me.handle : ""}</p>
      {me.about && <p className="profile-detail">{me.about}</p>}
      <div className="person-actions" style={{ justifyContent: "flex-start" }}>
        <button type="button" onClick={() => setEditing(true)}>
          Edit
        </button>
        {me.avatar_url && (
          <button type="button" onClick={() => void act(() => settings!.removePhoto())}>
            Remove photo
          </button>
        )}
        {me.phone && (
          <button type="button" onClick={() => setQrOpen(true)}>
            My QR code
          </button>
        )}
      </div>
      <ErrorLine text={error} />
      <div className="setting">
        <strong>Status</strong>
        <p className="setting-hint">{statusLine(me, new Date())}</p>
        <div className="person-actions" style={{ justifyContent: "flex-start" }}>
          <button type="button" onClick={() => setStatusOpen(true)}>
            Set a status
          </button>
          {(me.status_emoji || me.status_text) && (
            <button type="button" onClick={() => void act(() => settings!.clearStatus())}>
              Clear the status
            </button>
          )}
        </div>
      </div>
      {editing && <EditProfile me={me} onClose={() => setEditing(false)} />}
      {statusOpen && <StatusSheet onClose={() => setStatusOpen(false)} />}
      {qrOpen && <MyQrCode me={me} onClose={() => setQrOpen(false)} />}
    </section>
  );
}
