// Preferences kept as short texts in Web Storage. Each preference keeps an in-memory snapshot,
// read once, that it updates together with the stored text; readers subscribe to changes. A
// missing key means the default, and a refused write still changes the snapshot for this page.
import { readText, writeText } from "./webStorage";

export interface Preference<T> {
  readonly key: string;
  get(): T;
  set(value: T): void;
  subscribe(listener: (value: T) => void): () => void;
}

interface Codec<T> {
  /** The value a stored text means; the default for null or anything unrecognised. */
  parse(text: string | null): T;
  /** The text to store, or null to remove the key (the default is not stored). */
  format(value: T): string | null;
}

const all = new Map<string, { reset(): void }>();

export function definePreference<T>(key: string, codec: Codec<T>): Preference<T> {
  let loaded = false;
  let value: T;
  const listeners = new Set<(value: T) => void>();
  const load = (): T => {
    if (!loaded) {
      value = codec.parse(readText(key));
      loaded = true;
    }
    return value;
  };
  const pref: Preference<T> = {
    key,
    get: load,
    set(next) {
      load();
      writeText(key, codec.format(next));
      value = codec.parse(codec.format(next));
      for (const l of [...listeners]) l(value);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  all.set(key, { reset: () => (loaded = false) });
  return pref;
}

/** Forgets every snapshot so the next read goes back to Web Storage (tests only). */
export function resetPreferenceSnapshots(): void {
  for (const p of all.values()) p.reset();
}

/** A switch stored as `on`/`off`; a missing key is the default, which is not written. */
export function onOffCodec(defaultValue: boolean): Codec<boolean> {
  return {
    parse: (t) => (t === "on" ? true : t === "off" ? false : defaultValue),
    format: (v) => (v === defaultValue ? null : v ? "on" : "off"),
  };
}

/** A three-state switch: on, off, or not chosen yet (null). */
const chosenSwitch: Codec<boolean | null> = {
  parse: (t) => (t === "on" ? true : t === "off" ? false : null),
  format: (v) => (v === null ? null : v ? "on" : "off"),
};

/** A marker such as `dismissed` or `seen`: true when the stored text equals it. */
function markerCodec(marker: string): Codec<boolean> {
  return { parse: (t) => t === marker, format: (v) => (v ? marker : null) };
}

/** A free text with a default that is not stored. */
function textCodec(defaultValue: string): Codec<string> {
  return { parse: (t) => (t ? t : defaultValue), format: (v) => (v === defaultValue || !v ? null : v) };
}

/** A JSON list, cut to a maximum length; anything unreadable is the empty list. */
function listCodec<T>(max: number, accept: (item: unknown) => item is T): Codec<T[]> {
  return {
    parse(t) {
      if (!t) return [];
      try {
        const v: unknown = JSON.parse(t);
        return Array.isArray(v) ? v.filter(accept).slice(0, max) : [];
      } catch {
        return [];
      }
    },
    format: (v) => (v.length ? JSON.stringify(v.slice(0, max)) : null),
  };
}

const isString = (x: unknown): x is string => typeof x === "string";

export const prefs = {
  notifications: definePreference("tovel.notifications", chosenSwitch),
  notificationText: definePreference("tovel.notifications.text", onOffCodec(false)),
  notificationPromptDismissed: definePreference("tovel.notifications.prompt", markerCodec("dismissed")),
  sounds: definePreference("tovel.sounds", onOffCodec(true)),
  /** Off until chosen: a preview sends the link's address to the server in clear. */
  linkPreviews: definePreference("tovel.link-previews", onOffCodec(false)),
  messageTone: definePreference("tovel.tone.message", textCodec("tovel")),
  ringtone: definePreference("tovel.tone.ring", textCodec("tovel")),
  dictation: definePreference("tovel.dictation", onOffCodec(true)),
  dictationNoticeSeen: definePreference("tovel.dictation.notice", markerCodec("seen")),
  transcriptsNoticeSeen: definePreference("tovel.transcripts.notice", markerCodec("seen")),
  /** null follows the dictation switch. */
  transcripts: definePreference("tovel.transcripts", chosenSwitch),
  recentEmoji: definePreference("tovel.emoji.recent", listCodec(24, isString)),
  emojiTone: definePreference<number>("tovel.emoji.tone", {
    parse(t) {
      const n = t !== null && /^\d$/.test(t) ? Number(t) : 0;
      return n <= 5 ? n : 0;
    },
    format: (v) => (Number.isInteger(v) && v >= 1 && v <= 5 ? String(v) : null),
  }),
  seenDevices: definePreference("tovel.seen-devices", {
    parse: listCodec(50, isString).parse,
    // The newest ids are kept: the list is appended to and only the last 50 matter.
    format: (v: string[]) => (v.length ? JSON.stringify(v.slice(-50)) : null),
  }),
  callsSeen: definePreference<string | null>("tovel:calls-seen", {
    parse: (t) => t || null,
    format: (v) => v || null,
  }),
};

/** Whether voice-message transcripts are allowed: their own switch, else the dictation switch. */
export function transcriptsAllowed(): boolean {
  return prefs.transcripts.get() ?? prefs.dictation.get();
}

/**
 * Per-user preferences of spaces. When Web Storage refuses a write they keep an in-memory copy,
 * so the user's order still holds for the page's lifetime.
 */
const userFallback = new Map<string, string>();

export function readUserPref(key: string): string | null {
  return readText(key) ?? userFallback.get(key) ?? null;
}

export function writeUserPref(key: string, value: string | null): void {
  if (writeText(key, value)) {
    userFallback.delete(key);
  } else if (value === null) {
    userFallback.delete(key);
  } else {
    userFallback.set(key, value);
  }
}

export const spaceKeys = {
  order: (userId: string) => `tovel.spaces.order.${userId}`,
  folded: (userId: string) => `tovel.spaces.folded.${userId}`,
  last: (userId: string) => `tovel.spaces.last.${userId}`,
};

/** The desktop bridge's preferences live under `tovel:`; a null value removes the key. */
export const platformPrefs = {
  get: (name: string): string | null => readText("tovel:" + name),
  set: (name: string, value: string | null): void => {
    writeText("tovel:" + name, value);
  },
};
