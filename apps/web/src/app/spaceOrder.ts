// The user's own order of their spaces on this device, which Ctrl+1 to Ctrl+9 follow, and the
// sections of a space view they folded.
import { readUserPref, spaceKeys, writeUserPref } from "../store/prefs";

function readList(key: string): string[] {
  try {
    const list: unknown = JSON.parse(readUserPref(key) ?? "[]");
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

/** The user's spaces in their own order, as far as this device knows it. */
export function spaceOrder(userId: string): string[] {
  return readList(spaceKeys.order(userId));
}

/** Keeps the order the rail shows, so that the shortcuts follow it. */
export function saveSpaceOrder(userId: string, ids: readonly string[]): void {
  writeUserPref(spaceKeys.order(userId), JSON.stringify(ids));
}

export function foldedSections(userId: string): string[] {
  return readList(spaceKeys.folded(userId));
}

export function saveFoldedSections(userId: string, keys: readonly string[]): void {
  writeUserPref(spaceKeys.folded(userId), JSON.stringify(keys));
}
