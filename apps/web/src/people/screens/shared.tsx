// What the people screens share: the feature and its state, the feature flags, a person's photo,
// and a small modal sheet.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import type { Features, User } from "../../api/types";
import { UserAvatar } from "../../app/Avatar";
import { useClientState, useSession } from "../../app/context";
import { presenceText } from "../../realtime/presence";
import { peopleOf, type PeopleFeature, type PeopleState } from "../feature";
import { internationalPhone } from "../rules";

const NOOP = () => () => undefined;
const NONE: PeopleState | null = null;

export function usePeople(): [PeopleFeature | null, PeopleState | null] {
  const [session] = useSession();
  const people = peopleOf(session.client);
  const state = useSyncExternalStore(people ? people.subscribe : NOOP, people ? people.getSnapshot : () => NONE);
  return [people, state];
}

/** The service's feature flags, null while they load. */
export function useFeatures(): Features | null {
  const [, session] = useSession();
  const [features, setFeatures] = useState<Features | null>(null);
  useEffect(() => {
    let live = true;
    void session.api.features().then((f) => live && setFeatures(f));
    return () => {
      live = false;
    };
  }, [session]);
  return features;
}

/** The second line of a person: presence, else the number, else the about line. */
export function usePersonLine(user: User): string {
  const client = useClientState();
  const presence = presenceText(client?.presence.get(user.id));
  return presence ?? (user.phone ? internationalPhone(user.phone) : (user.about ?? ""));
}

export function PersonPhoto({ user, size = "2.6rem" }: { user: User; size?: string }) {
  const client = useClientState();
  const online = client?.presence.get(user.id)?.online === true;
  return (
    <span className="person-photo" style={{ width: size, height: size }}>
      <UserAvatar user={user} size={size} />
      {online && <span className="online-mark" role="img" aria-label="Online" />}
    </span>
  );
}

export function Sheet({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="sheet-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="sheet" role="dialog" aria-modal="true" aria-label={title}>
        <header className="sheet-head">
          <h2>{title}</h2>
          <button type="button" className="link" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}
