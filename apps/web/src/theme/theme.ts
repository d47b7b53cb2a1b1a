// The theme: the user's choice (system, light or dark), what it resolves to, and applying it to
// the page (and, through subscribers, to the desktop window).
import { readText, writeText } from "../store/webStorage";
import type { ThemeChoice, ThemeName } from "../platform/types";

export type { ThemeChoice, ThemeName };

const KEY = "tovel.theme";
export const LIGHT_BACKGROUND = "#F8F7F3";
export const DARK_BACKGROUND = "#121419";

export const THEME_CHOICES: { value: ThemeChoice; label: string; description: string }[] = [
  { value: "system", label: "System", description: "Matches this device's light or dark setting." },
  { value: "light", label: "Light", description: "Always light on this device." },
  { value: "dark", label: "Dark", description: "Always dark on this device." },
];

interface ThemeEnv {
  document?: Document;
  matchMedia?: (query: string) => MediaQueryList;
}

export type ThemeListener = (theme: ThemeName, choice: ThemeChoice) => void;

export class Theme extends EventTarget {
  private storedChoice: ThemeChoice | null = null;
  private lastResolved: ThemeName | null = null;
  private readonly listeners = new Set<ThemeListener>();

  constructor(private readonly env: ThemeEnv = browserEnv()) {
    super();
  }

  choice(): ThemeChoice {
    if (this.storedChoice === null) {
      const text = readText(KEY);
      this.storedChoice = text === "light" || text === "dark" ? text : "system";
    }
    return this.storedChoice;
  }

  private systemPrefersDark(): boolean {
    try {
      return this.env.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
    } catch {
      return false;
    }
  }

  resolved(): ThemeName {
    const choice = this.choice();
    if (choice !== "system") return choice;
    return this.systemPrefersDark() ? "dark" : "light";
  }

  /** The page background of the resolved theme, as the window and theme-colour metas use it. */
  background(): string {
    const root = this.env.document?.documentElement;
    const view = this.env.document?.defaultView;
    const fromStyle = root && view ? view.getComputedStyle(root).getPropertyValue("--color-linen").trim() : "";
    return fromStyle || (this.resolved() === "dark" ? DARK_BACKGROUND : LIGHT_BACKGROUND);
  }

  setChoice(choice: ThemeChoice): void {
    this.storedChoice = choice;
    writeText(KEY, choice === "system" ? null : choice);
    this.apply();
  }

  subscribe(listener: ThemeListener): () => void {
    this.listeners.add(listener);
    listener(this.resolved(), this.choice());
    return () => this.listeners.delete(listener);
  }

  apply(): void {
    const resolved = this.resolved();
    const doc = this.env.document;
    if (doc) {
      const root = doc.documentElement;
      root.dataset.theme = resolved;
      root.style.colorScheme = resolved;
      const background = this.background();
      for (const meta of doc.querySelectorAll('meta[name="theme-color"]')) {
        meta.setAttribute("content", background);
        meta.removeAttribute("media");
      }
    }
    for (const l of [...this.listeners]) l(resolved, this.choice());
    if (resolved !== this.lastResolved) {
      this.lastResolved = resolved;
      this.dispatchEvent(new Event("change"));
    }
  }

  /** Applies the theme now and follows the system setting while the choice is `system`. */
  watch(): () => void {
    this.apply();
    let query: MediaQueryList | undefined;
    try {
      query = this.env.matchMedia?.("(prefers-color-scheme: dark)");
    } catch {
      query = undefined;
    }
    const onChange = () => {
      if (this.choice() === "system") this.apply();
    };
    query?.addEventListener?.("change", onChange);
    return () => query?.removeEventListener?.("change", onChange);
  }
}

function browserEnv(): ThemeEnv {
  const g = globalThis as { document?: Document; matchMedia?: (q: string) => MediaQueryList };
  return { document: g.document, matchMedia: g.matchMedia?.bind(globalThis) };
}

/** The page's one theme. */
export const theme = new Theme();
