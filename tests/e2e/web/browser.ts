// Debian's Chromium through playwright-core, with a fresh profile per browser.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";

export interface TestBrowser {
  context: BrowserContext;
  page: Page;
  /** Errors the page threw; tests assert there are none. */
  errors: string[];
  close(): Promise<void>;
}

/**
 * Opens Chromium headless. Without `keepProfile` the profile is fresh and removed on close; with
 * it, the profile folder is used and kept, so the same browser can be opened again signed in.
 */
export async function openBrowser(extraArgs: string[] = [], keepProfile?: string): Promise<TestBrowser> {
  const profile = keepProfile ?? mkdtempSync(join(tmpdir(), "tovel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
    locale: "en-US",
    viewport: { width: 1200, height: 800 },
  });
  // Headless Chromium answers every save-file picker as if the user had closed it; without one,
  // saves take the browser's download, as in browsers that have no picker. A test that saves
  // through the picker installs its own on top of this (`savePickerIntoPrivateFiles`).
  await context.addInitScript(() => {
    delete (window as { showSaveFilePicker?: unknown }).showSaveFilePicker;
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  return {
    context,
    page,
    errors,
    async close() {
      await context.close();
      if (!keepProfile) rmSync(profile, { recursive: true, force: true });
    },
  };
}
