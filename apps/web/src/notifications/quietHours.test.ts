import { describe, expect, it } from "vitest";
import { inQuietHours } from "./quietHours";

const hours = (start: string, end: string, days = 127, tz = "Europe/London") => {
  const m = (t: string) => Number(t.slice(0, 2)) * 60 + Number(t.slice(3));
  return { start: m(start), end: m(end), tz, days, mentions: false };
};
const MONDAY = 1;
const SUNDAY = 1 << 6;

describe("quiet hours", () => {
  it.each([
    // A window past midnight belongs to the day it starts on.
    ["Sunday 23:00, window from Sunday 22:00", hours("22:00", "07:00", SUNDAY), "2026-03-08T23:00:00Z", true],
    ["Monday 06:00, the morning of Sunday's window", hours("22:00", "07:00", SUNDAY), "2026-03-09T06:00:00Z", true],
    ["Monday 23:00, Monday not chosen", hours("22:00", "07:00", SUNDAY), "2026-03-09T23:00:00Z", false],
    ["Monday 07:00, the window's end is not inside", hours("22:00", "07:00"), "2026-03-09T07:00:00Z", false],
    ["a day window at noon on a chosen day", hours("09:00", "17:00", MONDAY), "2026-03-09T12:00:00Z", true],
    // British summer time: 21:30 UTC is 22:30 in London.
    ["the zone's own clock across summer time", hours("22:00", "23:00"), "2026-07-01T21:30:00Z", true],
    ["an unknown zone reads as UTC", hours("22:00", "23:00", 127, "Mars/Olympus"), "2026-07-01T21:30:00Z", false],
  ])("%s", (_, h, at, expected) => {
    expect(inQuietHours(h, new Date(at))).toBe(expected);
  });
});
