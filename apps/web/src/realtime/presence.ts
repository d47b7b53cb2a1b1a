// Presence: who is online, who was last seen when, and how that reads on screen.
import type { ChatRecord, PresenceEntry } from "../api/types";

export interface Presence {
  online: boolean;
  /** Milliseconds since the epoch, or null when unknown. */
  lastSeen: number | null;
}

export type PresenceMap = ReadonlyMap<string, Presence>;

function toMillis(value: unknown): number | null {
  if (typeof value !== "string" && typeof value !== "number") return null;
  const t = new Date(value).getTime();
  return Number.isFinite(t) ? t : null;
}

/** Sets one user's entry; returns a new map. */
export function withPresence(map: PresenceMap, userId: string, online: unknown, lastSeen: unknown): PresenceMap {
  const next = new Map(map);
  next.set(userId, { online: online === true, lastSeen: toMillis(lastSeen) });
  return next;
}

/** Merges an answer of GET /api/presence. */
export function withPresenceAnswer(map: PresenceMap, answer: Record<string, PresenceEntry> | null | undefined): PresenceMap {
  if (!answer || typeof answer !== "object") return map;
  let next = map;
  for (const [id, entry] of Object.entries(answer)) {
    if (entry && typeof entry === "object") next = withPresence(next, id, entry.online, entry.last_seen);
  }
  return next;
}

/** The other members of all direct chats, without duplicates and without this user. */
export function directChatPeers(chats: readonly ChatRecord[], selfId: string): string[] {
  const ids = new Set<string>();
  for (const chat of chats) {
    if (chat.kind !== "direct") continue;
    for (const m of chat.members ?? []) {
      const id = m?.user?.id;
      if (typeof id === "string" && id && id !== selfId) ids.add(id);
    }
  }
  return [...ids];
}

const startOfDay = (t: Date) => new Date(t.getFullYear(), t.getMonth(), t.getDate()).getTime();

/** "online", "last seen today at 9:05", "last seen Yesterday", "last seen Tuesday", "last seen 3 Mar"; null when nothing is known. */
export function presenceText(presence: Presence | undefined, now: Date = new Date()): string | null {
  if (!presence) return null;
  if (presence.online) return "online";
  if (presence.lastSeen === null) return null;
  const seen = new Date(presence.lastSeen);
  const days = Math.round((startOfDay(now) - startOfDay(seen)) / 86_400_000);
  if (days <= 0) return `last seen today at ${seen.getHours()}:${String(seen.getMinutes()).padStart(2, "0")}`;
  if (days === 1) return "last seen Yesterday";
  if (days < 7) return "last seen " + seen.toLocaleDateString("en-GB", { weekday: "long" });
  return "last seen " + seen.toLocaleDateString("en-GB", { day: "numeric", month: "short" });
}
