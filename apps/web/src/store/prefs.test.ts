// @vitest-environment happy-dom
import "fake-indexeddb/auto";
import { afterEach, describe, expect, test, vi } from "vitest";
import { Theme } from "../theme/theme";
import { clearCachedMe, readCachedMe, writeCachedMe } from "./meCache";
import { platformPrefs, prefs, readUserPref, resetPreferenceSnapshots, spaceKeys, transcriptsAllowed, writeUserPref } from "./prefs";
import { browserUploadSpool } from "./uploads";
import { useTextStorage, type TextStorage } from "./webStorage";

class RefusingStorage implements TextStorage {
  getItem(): string | null {
    throw new DOMException("denied", "SecurityError");
  }
  setItem(): void {
    throw new DOMException("full", "QuotaExceededError");
  }
  removeItem(): void {
    throw new DOMException("denied", "SecurityError");
  }
}

afterEach(() => {
  useTextStorage(undefined);
  localStorage.clear();
  resetPreferenceSnapshots();
});

describe("preferences", () => {
  test("missing keys are defaults, and defaults are not written", () => {
    expect(prefs.sounds.get()).toBe(true);
    expect(prefs.messageTone.get()).toBe("tovel");
    expect(prefs.notifications.get()).toBeNull();
    prefs.sounds.set(false);
    expect(localStorage.getItem("tovel.sounds")).toBe("off");
    prefs.sounds.set(true);
    expect(localStorage.getItem("tovel.sounds")).toBeNull();
    prefs.notificationText.set(true);
    expect(localStorage.getItem("tovel.notifications.text")).toBe("on");
  });

  test.each([
    ["9", 0],
    ["5", 5],
    ["-1", 0],
    ["2.5", 0],
    ["x", 0],
  ])("an emoji tone stored as %j reads %i", (stored, tone) => {
    localStorage.setItem("tovel.emoji.tone", stored);
    expect(prefs.emojiTone.get()).toBe(tone);
  });

  test("lists are cut to their limits and damaged lists read as empty", () => {
    localStorage.setItem("tovel.emoji.recent", JSON.stringify(Array.from({ length: 30 }, (_, i) => `e${i}`)));
    expect(prefs.recentEmoji.get()).toHaveLength(24);
    localStorage.setItem("tovel.seen-devices", "{broken");
    expect(prefs.seenDevices.get()).toEqual([]);
    prefs.seenDevices.set(Array.from({ length: 60 }, (_, i) => `d${i}`));
    expect(JSON.parse(localStorage.getItem("tovel.seen-devices")!)).toEqual(Array.from({ length: 50 }, (_, i) => `d${i + 10}`));
  });

  test("transcripts follow dictation unless chosen", () => {
    expect(transcriptsAllowed()).toBe(true);
    prefs.dictation.set(false);
    expect(transcriptsAllowed()).toBe(false);
    prefs.transcripts.set(true);
    expect(transcriptsAllowed()).toBe(true);
  });

  test("subscribers hear changes; the snapshot is read once", () => {
    const heard = vi.fn();
    prefs.ringtone.subscribe(heard);
    prefs.ringtone.set("bells");
    expect(heard).toHaveBeenCalledWith("bells");
    localStorage.setItem("tovel.tone.ring", "changed elsewhere");
    expect(prefs.ringtone.get()).toBe("bells");
  });

  test("with Web Storage refused, everything reads as its default and writes are dropped", () => {
    useTextStorage(new RefusingStorage());
    expect(prefs.sounds.get()).toBe(true);
    expect(prefs.emojiTone.get()).toBe(0);
    expect(readCachedMe()).toBeNull();
    expect(platformPrefs.get("server-origin")).toBeNull();
    expect(() => prefs.sounds.set(false)).not.toThrow();
    expect(prefs.sounds.get()).toBe(false);
    expect(() => writeCachedMe({ id: "u1" })).not.toThrow();
    expect(new Theme({ document }).choice()).toBe("system");
  });

  test("space preferences keep an in-memory copy when storage refuses them", () => {
    useTextStorage(new RefusingStorage());
    writeUserPref(spaceKeys.order("u1"), '["s2","s1"]');
    expect(readUserPref(spaceKeys.order("u1"))).toBe('["s2","s1"]');
    expect(readUserPref(spaceKeys.order("u2"))).toBeNull();
  });

  test("the cached user counts only with a non-empty string id", () => {
    localStorage.setItem("tovel.me", JSON.stringify({ id: "" }));
    expect(readCachedMe()).toBeNull();
    localStorage.setItem("tovel.me", "{not json");
    expect(readCachedMe()).toBeNull();
    writeCachedMe({ id: "u1", display_name: "A" });
    expect(readCachedMe()).toEqual({ id: "u1", display_name: "A" });
    clearCachedMe();
    expect(localStorage.getItem("tovel.me")).toBeNull();
  });
});

describe("theme", () => {
  function media(dark: boolean) {
    const listeners = new Set<() => void>();
    const list = {
      get matches() {
        return dark;
      },
      addEventListener: (_: string, l: () => void) => listeners.add(l),
      removeEventListener: (_: string, l: () => void) => listeners.delete(l),
    };
    return {
      matchMedia: () => list as unknown as MediaQueryList,
      setDark(value: boolean) {
        dark = value;
        listeners.forEach((l) => l());
      },
    };
  }

  test("choosing System removes the key, and a dark system then yields the dark theme", () => {
    localStorage.setItem("tovel.theme", "light");
    const system = media(true);
    const theme = new Theme({ document, matchMedia: system.matchMedia });
    theme.watch();
    expect(document.documentElement.dataset.theme).toBe("light");
    theme.setChoice("system");
    expect(localStorage.getItem("tovel.theme")).toBeNull();
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(document.documentElement.style.colorScheme).toBe("dark");
  });

  test("the system setting is followed only while the choice is System; theme-colour metas follow the page", () => {
    document.head.innerHTML =
      '<meta name="theme-color" content="#F8F7F3" media="(prefers-color-scheme: light)"><meta name="theme-color" content="#121419" media="(prefers-color-scheme: dark)">';
    const system = media(false);
    const theme = new Theme({ document, matchMedia: system.matchMedia });
    const heard: string[] = [];
    const changes = vi.fn();
    theme.addEventListener("change", changes);
    theme.subscribe((resolved, choice) => heard.push(`${resolved}/${choice}`));
    const stop = theme.watch();
    system.setDark(true);
    expect(document.documentElement.dataset.theme).toBe("dark");
    const metas = [...document.querySelectorAll('meta[name="theme-color"]')];
    expect(metas.map((m) => [m.getAttribute("content"), m.hasAttribute("media")])).toEqual([
      ["#121419", false],
      ["#121419", false],
    ]);
    theme.setChoice("light");
    system.setDark(false);
    system.setDark(true);
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(heard).toEqual(["light/system", "light/system", "dark/system", "light/light"]);
    expect(changes).toHaveBeenCalledTimes(3);
    stop();
  });
});

describe("browser upload spool", () => {
  test("files are kept per user and read back by range", async () => {
    const spool = browserUploadSpool("spool-user");
    expect(await spool.put("f1", new Blob([new Uint8Array([1, 2, 3, 4])], { type: "image/png" }))).toBe(true);
    const file = (await spool.open("f1"))!;
    expect(file.size).toBe(4);
    expect([...(await file.read(1, 3))]).toEqual([2, 3]);
    expect(await spool.ids()).toEqual(["f1"]);
    expect(await browserUploadSpool("other-user").ids()).toEqual([]);
    await spool.delete("f1");
    expect(await spool.open("f1")).toBeNull();
  });
});
