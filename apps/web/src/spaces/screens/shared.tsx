// What the spaces screens share: the engine and its state, the user's own order of spaces, and
// a link field that shows a link and copies it.
import { useState, useSyncExternalStore } from "react";
import { useSession } from "../../app/context";
import type { SpacesEngine, SpacesState } from "../engine/spaces";
import { spacesOf } from "../feature";
import { spaceLinks } from "../rules";

const NOOP = () => () => undefined;
const EMPTY: SpacesState | null = null;

export function useSpaces(): [SpacesEngine | null, SpacesState | null, string] {
  const [session] = useSession();
  const engine = spacesOf(session.client);
  const state = useSyncExternalStore(engine ? engine.subscribe : NOOP, engine ? engine.getSnapshot : () => EMPTY);
  return [engine, state, session.client?.me.id ?? ""];
}

/** Links on the service's origin; the page's own origin only where no service origin is known (a plain browser). */
export function useSpaceLinks() {
  const [, session] = useSession();
  return spaceLinks(session.platform.serverOrigin || window.location.origin);
}

export const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

/** A link people can copy: shown in full, with a button that puts it on the clipboard. */
export function LinkField({ label, link }: { label: string; link: string }) {
  const [copied, setCopied] = useState<string | null>(null);
  return (
    <div className="link-field">
      <label>
        {label}
        <input readOnly value={link} onFocus={(e) => e.currentTarget.select()} />
      </label>
      <button
        type="button"
        onClick={() =>
          void navigator.clipboard
            ?.writeText(link)
            .then(() => setCopied("Link copied."))
            .catch(() => setCopied("Tovel could not copy the link. Select it and copy it yourself."))
        }
      >
        Copy link
      </button>
      {copied && <span role="status">{copied}</span>}
    </div>
  );
}
