// What the timeline shows, derived from a conversation's list without React, so the rules are
// testable on their own.
import type { ChatRecord } from "../../api/types";
import type { TimelineMessage } from "../types";

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

export function dayLabel(t: number, now = Date.now()): string {
  const day = (x: number) => {
    const d = new Date(x);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  };
  const diff = Math.round((day(now) - day(t)) / 86400000);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  const d = new Date(t);
  const year = d.getFullYear() !== new Date(now).getFullYear() ? ` ${d.getFullYear()}` : "";
  return `${DAYS[d.getDay()]}, ${d.getDate()} ${MONTHS[d.getMonth()]}${year}`;
}

export type Item = { type: "day"; key: string; label: string } | { type: "message"; key: string; message: TimelineMessage; startsRun: boolean };

/** The timeline with day separators and the start of each author's run; votes are not bubbles. */
export function timelineItems(list: readonly TimelineMessage[], now = Date.now()): Item[] {
  const items: Item[] = [];
  let lastDay = "";
  let prev: TimelineMessage | null = null;
  for (const m of list) {
    if (m.content?.type === "vote") continue;
    const label = dayLabel(m.createdAt, now);
    const newDay = label !== lastDay;
    if (newDay) {
      items.push({ type: "day", key: "day:" + m.id, label });
      lastDay = label;
    }
    const startsRun = !prev || newDay || prev.kind === "system" || prev.content?.type === "notice" || prev.senderId !== m.senderId;
    items.push({ type: "message", key: m.id, message: m, startsRun });
    prev = m;
  }
  return items;
}

export function typingLine(userIds: readonly string[], chat: ChatRecord | undefined, me: string): string {
  const names = userIds.filter((u) => u !== me).map((u) => chat?.members?.find((m) => m.user.id === u)?.user.display_name?.split(/\s+/)[0] ?? "Someone");
  if (!names.length) return "";
  return `${names.join(" and ")} ${names.length === 1 ? "is" : "are"} typing…`;
}
