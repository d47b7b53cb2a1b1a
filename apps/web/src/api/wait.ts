// Turns a rate limit's retry time into the words screens use ("in 30 seconds", "at 14:05",
// "tomorrow at 09:00", "on 3 March at 18:20").
import { ApiError } from "./errors";

const MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];

const two = (n: number) => String(n).padStart(2, "0");

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The wait until `retryAt` in words; a time in the past or unreadable still waits one second. */
export function waitText(retryAt: string | null, now: Date = new Date()): string {
  const at = retryAt ? new Date(retryAt) : new Date(NaN);
  const ms = at.getTime() - now.getTime();
  const seconds = Number.isFinite(ms) ? Math.max(1, Math.ceil(ms / 1000)) : 1;
  if (seconds < 90 || !Number.isFinite(ms)) return `in ${seconds} ${seconds === 1 ? "second" : "seconds"}`;
  const time = `${two(at.getHours())}:${two(at.getMinutes())}`;
  if (sameDay(at, now)) return `at ${time}`;
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  if (sameDay(at, tomorrow)) return `tomorrow at ${time}`;
  const year = at.getFullYear() === now.getFullYear() ? "" : ` ${at.getFullYear()}`;
  return `on ${at.getDate()} ${MONTHS[at.getMonth()]}${year} at ${time}`;
}

/** The refusal of a texted invite, worded by its code. */
export function smsInviteRefusal(error: ApiError, now: Date = new Date()): string {
  const wait = waitText(error.retryAt, now);
  switch (error.code) {
    case "sms_invite_cooldown":
      return `You just texted this number. You can send another text ${wait}.`;
    case "sms_invite_number_daily":
      return `You have texted this number 3 times today. You can send another text ${wait}.`;
    case "sms_invite_daily":
      return `You have sent 10 texted invites today. You can send another ${wait}.`;
    default:
      return `You can send another text ${wait}.`;
  }
}
