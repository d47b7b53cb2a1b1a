// The status: its presets, the clearing choices and their times, and how a status reads.
export type Clearing = "30m" | "1h" | "4h" | "today" | "week" | "never";

export const PRESETS: { emoji: string; text: string; clears: Clearing }[] = [
  { emoji: "📅", text: "In a meeting", clears: "1h" },
  { emoji: "🚌", text: "Commuting", clears: "30m" },
  { emoji: "🤒", text: "Out sick", clears: "today" },
  { emoji: "🌴", text: "On holiday", clears: "never" },
  { emoji: "🏠", text: "Working from home", clears: "today" },
  { emoji: "⛪", text: "At church", clears: "4h" },
];

export const CLEARINGS: { id: Clearing; label: string }[] = [
  { id: "30m", label: "In 30 minutes" },
  { id: "1h", label: "In 1 hour" },
  { id: "4h", label: "In 4 hours" },
  { id: "today", label: "At the end of today" },
  { id: "week", label: "At the end of this week" },
  { id: "never", label: "Do not clear" },
];

const endOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), 23, 59, 0, 0);

/**
 * When a status clears, computed at the moment it is saved (not when the sheet opened, so a sheet
 * left open past midnight cannot save a time already gone). `week` is 23:59 on the coming Sunday,
 * today when it is Sunday. Null means never.
 */
export function clearingTime(choice: Clearing, now: Date): Date | null {
  switch (choice) {
    case "30m":
      return new Date(now.getTime() + 30 * 60_000);
    case "1h":
      return new Date(now.getTime() + 60 * 60_000);
    case "4h":
      return new Date(now.getTime() + 4 * 60 * 60_000);
    case "today":
      return endOfDay(now);
    case "week": {
      const sunday = new Date(now);
      sunday.setDate(now.getDate() + ((7 - now.getDay()) % 7));
      return endOfDay(sunday);
    }
    case "never":
      return null;
  }
}

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");

/** "Today at 17:00", "Tomorrow at 09:30", "Friday at 23:59", "3 Mar at 10:00", "3 Mar 2027 at 10:00". */
export function whenWords(at: Date, now: Date): string {
  const time = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const days = Math.round((new Date(at.getFullYear(), at.getMonth(), at.getDate()).getTime() - new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()) / 86_400_000);
  if (days === 0) return `Today at ${time}`;
  if (days === 1) return `Tomorrow at ${time}`;
  if (days === -1) return `Yesterday at ${time}`;
  if (days > 1 && days < 7) return `${WEEKDAYS[at.getDay()]} at ${time}`;
  const year = at.getFullYear() === now.getFullYear() ? "" : ` ${at.getFullYear()}`;
  return `${at.getDate()} ${MONTHS[at.getMonth()]}${year} at ${time}`;
}

export const NO_STATUS = "Let people know you are busy or away.";

/** The status row: emoji and text, then ". Clears " and when, in lower case; the hint when there is none. */
export function statusLine(me: { status_emoji?: string | null; status_text?: string | null; status_until?: string | null }, now: Date): string {
  const until = me.status_until ? new Date(me.status_until) : null;
  if (until && Number.isFinite(until.getTime()) && until.getTime() <= now.getTime()) return NO_STATUS;
  const shown = [me.status_emoji, me.status_text].filter((s) => s && s.trim()).join(" ");
  if (!shown) return NO_STATUS;
  return until && Number.isFinite(until.getTime()) ? `${shown}. Clears ${whenWords(until, now).toLowerCase()}` : shown;
}
