import { describe, expect, it } from "vitest";
import { clearingTime, NO_STATUS, statusLine } from "./status";

describe("status clearing times", () => {
  const local = (y: number, m: number, d: number, h: number, min: number) => new Date(y, m - 1, d, h, min);
  it.each([
    // 8 March 2026 is a Sunday: "end of this week" is the same evening.
    ["week", local(2026, 3, 8, 10, 0), local(2026, 3, 8, 23, 59)],
    ["week", local(2026, 3, 9, 10, 0), local(2026, 3, 15, 23, 59)],
    ["today", local(2026, 3, 9, 23, 58), local(2026, 3, 9, 23, 59)],
    ["30m", local(2026, 3, 9, 23, 59), local(2026, 3, 10, 0, 29)],
  ] as const)("%s from %s", (choice, now, expected) => {
    expect(clearingTime(choice, now)).toEqual(expected);
  });
  it("is worked out at saving, so a sheet left open past midnight still saves a time ahead", () => {
    const saved = new Date(2026, 2, 10, 0, 5);
    expect(clearingTime("today", saved)!.getTime()).toBeGreaterThan(saved.getTime());
  });
  it("a passed status reads as none", () => {
    const now = new Date(2026, 2, 9, 12, 0);
    expect(statusLine({ status_emoji: "📅", status_text: "In a meeting", status_until: new Date(2026, 2, 9, 11, 0).toISOString() }, now)).toBe(NO_STATUS);
    expect(statusLine({ status_emoji: "📅", status_text: "In a meeting", status_until: new Date(2026, 2, 9, 13, 0).toISOString() }, now)).toBe("📅 In a meeting. Clears today at 13:00");
  });
});
