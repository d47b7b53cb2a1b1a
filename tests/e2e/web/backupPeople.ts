// What the backup tests do on a page: open the settings, turn on advanced protection with a PIN,
// answer the restore sheet, and read the service's development operator key set-up.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { REPO } from "./service";

const OPERATOR = join(REPO, "build/operator");

/** The service options that give it the development operator key and support token. */
export const OPERATOR_ARGS = ["--operator-key", join(OPERATOR, "operator.pem"), "--support-token-file", join(OPERATOR, "support-token")];

/** Starts a support recovery for an account, as support would; answers the code. */
export async function supportRecovery(serviceUrl: string, email: string): Promise<string> {
  const token = readFileSync(join(OPERATOR, "support-token"), "utf8").trim();
  const res = await fetch(serviceUrl + "/support/recoveries", {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({ email }),
  });
  if (!res.ok) throw new Error(`support recovery failed: ${res.status} ${await res.text()}`);
  return ((await res.json()) as { code: string }).code;
}

export async function openSettings(page: Page, serviceUrl: string): Promise<void> {
  await page.goto(serviceUrl + "/you");
  await page.getByRole("heading", { name: "Message backup" }).waitFor({ timeout: 20_000 });
}

/** Turns on advanced protection from the settings card, choosing `pin` as the backup PIN. */
export async function turnOnProtection(page: Page, serviceUrl: string, pin: string): Promise<void> {
  await openSettings(page, serviceUrl);
  await page.getByLabel("Advanced protection").click();
  const sheet = page.getByRole("dialog", { name: "Turn on advanced protection?" });
  await sheet.getByLabel("Backup PIN").fill(pin);
  await sheet.getByLabel("Enter it again").fill(pin);
  await sheet.getByRole("button", { name: "Turn on" }).click();
  await page.getByText("Advanced protection is on. Tovel support can no longer recover your history.").waitFor({ timeout: 60_000 });
}

export const restoreSheet = (page: Page) => page.getByRole("dialog", { name: "Restore your messages" });

/** Types a PIN into the open restore sheet and answers the error shown, or null once restored. */
export async function tryPin(page: Page, pin: string): Promise<string | null> {
  const sheet = restoreSheet(page);
  await sheet.getByLabel("Backup PIN").fill(pin);
  await sheet.getByRole("button", { name: "Restore", exact: true }).click();
  const error = sheet.getByRole("alert");
  const restored = page.getByText("Your messages are restored.");
  await Promise.race([error.waitFor({ timeout: 60_000 }), restored.waitFor({ timeout: 60_000 })]);
  await page.waitForFunction(() => !document.querySelector('[role="dialog"] button.primary')?.textContent?.includes("Restoring"), undefined, { timeout: 60_000 });
  if (await restored.isVisible()) return null;
  return error.innerText();
}
