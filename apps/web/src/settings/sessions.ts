// How the list of signed-in devices names each session.
import type { SessionEntry } from "../api/types";
import { browserName, systemWord } from "../platform/browserName";

export function sessionName(session: Pick<SessionEntry, "kind" | "user_agent">): string {
  const agent = session.user_agent ?? "";
  if (session.kind === "web") return browserName(agent);
  const system = systemWord(agent);
  return system ? `Tovel app on ${system}` : "Tovel app";
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");

/** "Last active 3 Mar, 14:05": day, short month and time, British style. */
export function lastActive(iso: string): string {
  const d = new Date(iso);
  if (!Number.isFinite(d.getTime())) return "";
  return `Last active ${d.getDate()} ${MONTHS[d.getMonth()]}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}
