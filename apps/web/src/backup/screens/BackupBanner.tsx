// The banner at the top of the chat list: the PIN is needed to keep backing up, or this device
// cannot read its history yet. Hidden for "locked" while this device waits for approval (the
// approval banner offers the restore then).
import { BANNER } from "../texts";
import { useBackup } from "./useBackup";

export function BackupBanner() {
  const { feature, state, word } = useBackup();
  if (!feature || !state?.banner) return null;
  const trust = state.trust;
  if (state.banner === "locked" && trust?.hasKey && !trust.approved) return null;
  const { text, action } = state.banner === "behind" ? BANNER.behind : BANNER.locked(word);
  return (
    <div className="backup-banner" role="status">
      <span>{text}</span>
      <button type="button" onClick={() => feature.open("recover")}>
        {action}
      </button>
    </div>
  );
}
