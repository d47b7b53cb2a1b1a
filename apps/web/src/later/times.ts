// Times of the later features: the preset choices of "Send later", "Remind me" and "Remind me
// later", the custom time's checks, and how a time is worded. Pure functions of "now", in the
// device's own time zone.
export interface TimeChoice {
  label: string;
  at: number;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

function at(now: number, dayOffset: number, hour: number, minute = 0): number {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + dayOffset, hour, minute, 0, 0).getTime();
}

/** Days from `now` to next Monday; a Monday gives the Monday a week later. */
function daysToMonday(now: number): number {
  const day = new Date(now).getDay(); // 0 Sunday ... 6 Saturday
  return ((8 - day) % 7) || 7;
}

const sameMinute = (a: number, b: number) => Math.floor(a / MINUTE) === Math.floor(b / MINUTE);

/** Drops a choice that falls in the same minute as one before it. */
function distinct(choices: TimeChoice[]): TimeChoice[] {
  return choices.filter((c, i) => !choices.slice(0, i).some((d) => sameMinute(c.at, d.at)));
}

/** "Send later": this evening (only before 17:00), tomorrow morning, Monday morning. */
export function sendLaterChoices(now: number): TimeChoice[] {
  const choices: TimeChoice[] = [];
  if (new Date(now).getHours() < 17) choices.push({ label: "This evening", at: at(now, 0, 18) });
  choices.push({ label: "Tomorrow morning", at: at(now, 1, 9) });
  choices.push({ label: "Monday morning", at: at(now, daysToMonday(now), 9) });
  return distinct(choices);
}

/** "Remind me": the message menu's choices (a custom time comes after them). */
export function remindChoices(now: number): TimeChoice[] {
  return distinct([
    { label: "In 20 minutes", at: now + 20 * MINUTE },
    { label: "In 1 hour", at: now + HOUR },
    { label: "In 3 hours", at: now + 3 * HOUR },
    { label: "Tomorrow at 9:00", at: at(now, 1, 9) },
    { label: "Next week on Monday at 9:00", at: at(now, daysToMonday(now), 9) },
  ]);
}

/** "Remind me later" on a reminder. */
export function snoozeChoices(now: number): TimeChoice[] {
  return distinct([
    { label: "In 20 minutes", at: now + 20 * MINUTE },
    { label: "In 1 hour", at: now + HOUR },
    { label: "In 3 hours", at: now + 3 * HOUR },
    { label: "Tomorrow morning", at: at(now, 1, 9) },
    { label: "Monday morning", at: at(now, daysToMonday(now), 9) },
  ]);
}

export const PICK_A_TIME = "Pick a time…";

/** The custom time field's value (local date and time, to the minute) for an instant. */
export function localInputValue(t: number): string {
  const d = new Date(t);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Where the custom time starts: an hour from now. */
export const customStart = (now: number): string => localInputValue(now + HOUR);

/** The instant a custom time field holds, or the sentence that says what is wrong with it. */
export function customTime(value: string, now: number): { at: number } | { error: string } {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(value.trim());
  const t = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])).getTime() : NaN;
  if (!m || !Number.isFinite(t) || localInputValue(t) !== value.trim()) return { error: "Pick a date and time." };
  if (t - now < MINUTE) return { error: "Pick a time at least a minute from now." };
  return { at: t };
}

const time = (t: number) => new Date(t).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
const dayStart = (t: number) => at(t, 0, 0);

/**
 * "Today at 18:00", "Tomorrow at 09:00", "Yesterday at 09:00", the weekday within the coming
 * week, else day and short month (and the year when it is another year).
 */
export function whenText(t: number, now: number): string {
  const days = Math.round((dayStart(t) - dayStart(now)) / (24 * HOUR));
  if (days === 0) return `Today at ${time(t)}`;
  if (days === 1) return `Tomorrow at ${time(t)}`;
  if (days === -1) return `Yesterday at ${time(t)}`;
  if (days > 1 && days < 7) return `${new Date(t).toLocaleDateString("en-GB", { weekday: "long" })} at ${time(t)}`;
  const sameYear = new Date(t).getFullYear() === new Date(now).getFullYear();
  const date = new Date(t).toLocaleDateString("en-GB", sameYear ? { day: "numeric", month: "short" } : { day: "numeric", month: "short", year: "numeric" });
  return `${date} at ${time(t)}`;
}

/** The wording inside a sentence: the time's text in lower case. */
export const inSentence = (text: string): string => text.toLowerCase();

export const scheduledToast = (t: number, now: number) => `Scheduled for ${inSentence(whenText(t, now))}.`;
export const reminderToast = (t: number, now: number) => `Reminder set for ${inSentence(whenText(t, now))}.`;

export const PIN_DURATIONS = [
  { id: "24h", label: "24 hours" },
  { id: "7d", label: "7 days" },
  { id: "30d", label: "30 days" },
] as const;
export type PinDuration = (typeof PIN_DURATIONS)[number]["id"];

export const pinToast = (duration: PinDuration) => `Pinned for everyone in this chat for ${PIN_DURATIONS.find((d) => d.id === duration)!.label}.`;
