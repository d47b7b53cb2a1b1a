// Whether a moment falls inside someone's quiet hours. The hours are minutes after midnight in
// the person's own time zone; a window whose end is not after its start runs past midnight, and
// then belongs to the day it started on. Days are seven bits, bit 0 Monday to bit 6 Sunday.

export interface QuietHours {
  start: number;
  end: number;
  tz: string;
  days: number;
  mentions: boolean;
}

const WEEKDAYS: Record<string, number> = { Mon: 0, Tue: 1, Wed: 2, Thu: 3, Fri: 4, Sat: 5, Sun: 6 };

/** The weekday (0 Monday) and minute of the day of `at` in the time zone; UTC when it is unknown. */
function localClock(at: Date, tz: string): { day: number; minute: number } {
  let parts: Intl.DateTimeFormatPart[];
  try {
    parts = new Intl.DateTimeFormat("en-GB", { timeZone: tz, weekday: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).formatToParts(at);
  } catch {
    parts = new Intl.DateTimeFormat("en-GB", { timeZone: "UTC", weekday: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).formatToParts(at);
  }
  const get = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
  return { day: WEEKDAYS[get("weekday")] ?? 0, minute: Number(get("hour")) * 60 + Number(get("minute")) };
}

const dayOn = (days: number, day: number) => ((days >> day) & 1) === 1;

export function inQuietHours(hours: QuietHours | null | undefined, at: Date): boolean {
  if (!hours || !Number.isInteger(hours.start) || !Number.isInteger(hours.end)) return false;
  const { day, minute } = localClock(at, hours.tz);
  if (hours.start === hours.end) return dayOn(hours.days, day);
  if (hours.start < hours.end) return minute >= hours.start && minute < hours.end && dayOn(hours.days, day);
  // Past midnight: the evening part belongs to today, the morning part to yesterday's window.
  if (minute >= hours.start) return dayOn(hours.days, day);
  if (minute < hours.end) return dayOn(hours.days, (day + 6) % 7);
  return false;
}

/** Whether a message should stay quiet: inside the hours, unless it mentions the person and mentions break through. */
export function holdsMessage(hours: QuietHours | null | undefined, at: Date, mentioned: boolean): boolean {
  if (!inQuietHours(hours, at)) return false;
  return !(mentioned && hours?.mentions === true);
}
