// The band of device notices a chat shows: a member's device they have not approved, or a safety
// number that changed. Each can be dismissed with "OK" and is not raised again.
import { useSyncExternalStore } from "react";
import type { ChatRecord } from "../../api/types";
import { useSession } from "../../app/context";
import { NOTICE_DISMISS_LABEL, NOTICES_BAND_LABEL, noticesForChat, trustNoticeText } from "../../crypto/engine/texts";
import { ENCRYPTION, type EncryptionFeature } from "../../crypto/feature";

const NONE = () => () => undefined;

export function DeviceNotices({ chat }: { chat: ChatRecord | undefined }) {
  const [session] = useSession();
  const encryption = session.client?.feature<EncryptionFeature>(ENCRYPTION) ?? null;
  const state = useSyncExternalStore(encryption ? encryption.subscribe : NONE, encryption ? encryption.getSnapshot : () => null);
  const me = session.client?.me.id ?? "";
  if (!encryption || !state || !chat?.members) return null;
  const shown = noticesForChat(
    state.notices,
    chat.members.map((m) => m.user.id),
    me,
  );
  if (!shown.length) return null;
  const nameOf = (userId: string) => chat.members?.find((m) => m.user.id === userId)?.user.display_name;
  return (
    <section className="device-notices" aria-label={NOTICES_BAND_LABEL}>
      <h3>{NOTICES_BAND_LABEL}</h3>
      <ul>
        {shown.map((notice) => (
          <li key={notice.id}>
            <span>{trustNoticeText(notice, nameOf(notice.userId))}</span>
            <button type="button" onClick={() => void encryption.dismissNotice(notice.id).catch(() => undefined)}>
              {NOTICE_DISMISS_LABEL}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
