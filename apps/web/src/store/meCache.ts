// The last known signed-in user, kept in Web Storage so the client can start before the network
// answers. Only a record with a non-empty string id counts.
import type { Me } from "../api/types";
import { readText, writeText } from "./webStorage";

const KEY = "tovel.me";

export function readCachedMe(): Me | null {
  const text = readText(KEY);
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value && typeof value === "object" && typeof (value as Me).id === "string" && (value as Me).id) {
      return value as Me;
    }
  } catch {
    // A damaged cache is the same as no cache.
  }
  return null;
}

export function writeCachedMe(me: Me): void {
  if (typeof me?.id === "string" && me.id) writeText(KEY, JSON.stringify(me));
}

export function clearCachedMe(): void {
  writeText(KEY, null);
}
