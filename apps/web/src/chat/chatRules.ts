// Pure rules of the chat list: its order, the unread totals that the title, the navigation badge
// and the tray show, and how a fetched record is merged with what is already known.
import type { ChatRecord, User } from "../api/types";
import { isMuted } from "./texts";

/**
 * The unread total: each chat that is not muted and not archived counts its unread messages,
 * or 1 when it has none but is marked unread. The window title leaves channels out; the tray's
 * badge counts them too.
 */
export function unreadTotal(chats: Iterable<ChatRecord>, options: { channels: boolean; now?: number }): number {
  const now = options.now ?? Date.now();
  let total = 0;
  for (const chat of chats) {
    if (chat.archived === true || isMuted(chat, now)) continue;
    if (!options.channels && chat.kind === "channel") continue;
    const unread = typeof chat.unread === "number" && chat.unread > 0 ? chat.unread : 0;
    total += unread > 0 ? unread : chat.marked_unread === true ? 1 : 0;
  }
  return total;
}

/**
 * Orders chat ids: pinned chats first, then by the time of the last message, newest first; ties
 * keep their earlier place, so a list does not shuffle when nothing changed.
 */
export function orderChats(ids: readonly string[], chats: ReadonlyMap<string, ChatRecord>): string[] {
  const index = new Map(ids.map((id, i) => [id, i]));
  return [...ids].sort((a, b) => {
    const ca = chats.get(a)!;
    const cb = chats.get(b)!;
    if (!!ca.pinned !== !!cb.pinned) return ca.pinned ? -1 : 1;
    const ta = String(ca.last_message_at ?? "");
    const tb = String(cb.last_message_at ?? "");
    if (ta !== tb) return ta < tb ? 1 : -1;
    return index.get(a)! - index.get(b)!;
  });
}

/**
 * A fetched chat record with the other members' read and delivery markers kept where the known
 * record is further on: those markers only move forward, and a receipt that arrived while the
 * record was on its way would otherwise be undone until the next one. The user's own markers are
 * taken as fetched, since marking a chat unread from a message moves them back on purpose.
 */
export function keepNewerMarkers(fetched: ChatRecord, known: ChatRecord | undefined, me: string): ChatRecord {
  if (!known?.members?.length || !fetched.members?.length) return fetched;
  const before = new Map(known.members.map((m) => [m.user?.id, m]));
  let changed = false;
  const members = fetched.members.map((m) => {
    const old = m.user?.id === me ? undefined : before.get(m.user?.id);
    if (!old) return m;
    const read = Math.max(m.read_seq ?? 0, old.read_seq ?? 0);
    const delivered = Math.max(m.delivered_seq ?? 0, old.delivered_seq ?? 0, read);
    if (read === (m.read_seq ?? 0) && delivered === (m.delivered_seq ?? 0)) return m;
    changed = true;
    return { ...m, read_seq: read, delivered_seq: delivered };
  });
  return changed ? { ...fetched, members } : fetched;
}

/** The chat with a member's public record replaced (a changed name or photo); null when not a member. */
export function withMember(chat: ChatRecord, userId: string, user: User): ChatRecord | null {
  if (!chat.members?.some((m) => m?.user?.id === userId)) return null;
  return { ...chat, members: chat.members.map((m) => (m?.user?.id === userId ? { ...m, user: { ...m.user, ...user } } : m)) };
}

/**
 * The copy of the list kept for the next start. It shows before the keys are open, and an invite
 * code lets anyone holding it join the group, so codes stay out of that copy.
 */
export function cachedCopy(list: readonly ChatRecord[]): ChatRecord[] {
  return list.map((c) => {
    if (c.invite_code === undefined) return c;
    const copy = { ...c };
    delete copy.invite_code;
    return copy;
  });
}
