// The user's own order of their spaces on this device, which Ctrl+1 to Ctrl+9 follow.
import { readUserPref, spaceKeys } from "../store/prefs";

/** The user's spaces in their own order, as far as this device knows it. */
export function spaceOrder(userId: string): string[] {
  try {
    const list: unknown = JSON.parse(readUserPref(spaceKeys.order(userId)) ?? "[]");
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}
