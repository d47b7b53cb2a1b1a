// Sign-up, sign-in, staying signed in and signing out in Chromium against the reference service.
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { openBrowser, type TestBrowser } from "./browser";
import { TestService } from "./service";

const PHONE = "+12025550143";
const PIN = "246810";
const CODE_COOLDOWN_MS = 31_000;

let service: TestService;
let firstCodeAt = 0;
const browsers: TestBrowser[] = [];

async function browser(): Promise<TestBrowser> {
  const b = await openBrowser();
  browsers.push(b);
  return b;
}

async function expectSignedInAt(page: Page, path: string) {
  await page.waitForURL((url) => url.pathname === path, { timeout: 15_000 });
  // The frame is drawn only for a ready session, and says when its realtime connection is up.
  await page.locator('.frame[data-connection="online"]').waitFor({ timeout: 15_000 });
}

async function signOut(page: Page) {
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.waitForURL((url) => url.pathname === "/sign-in", { timeout: 15_000 });
}

async function typePhoneAndCode(page: Page, after: number): Promise<void> {
  await page.getByLabel("Phone number").fill("202 555 0143");
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await page.getByRole("heading", { name: "Enter the code" }).waitFor();
  await expect(page.getByText("We sent a 6-digit code to")).toBeTruthy();
  const message = await service.waitForMessage(PHONE, "sign_in_code", after);
  await page.locator('input[name="code"]').fill(message.code!);
}

beforeAll(async () => {
  service = await TestService.start();
});

afterAll(async () => {
  for (const b of browsers) await b.close().catch(() => undefined);
  await service?.stop();
});

describe("signing in with a phone number", () => {
  test("a new number gets a code, then a name, and lands in the chats", async () => {
    const { page, errors } = await browser();
    await page.goto(service.url + "/status");
    await page.getByText(/^Server ok, version \d+\.\d+\.\d+$/).waitFor();
    await page.goto(service.url + "/sign-in");
    await page.getByRole("heading", { name: "Sign in to Tovel" }).waitFor();
    // A number that is impossible for the chosen country is refused before anything is sent.
    await page.getByLabel("Phone number").fill("12");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByText("Check the number. It does not look like a phone number for the country you picked.").waitFor();

    const before = service.outbox().length;
    firstCodeAt = Date.now();
    await page.getByLabel("Phone number").fill("202 555 0143");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Enter the code" }).waitFor();
    await page.getByText("+1 202 555 0143").waitFor();
    expect(await page.getByRole("button", { name: /^Send a new code in \d+ s$/ }).isDisabled()).toBe(true);
    const message = await service.waitForMessage(PHONE, "sign_in_code", before);
    await page.locator('input[name="code"]').fill(message.code!);

    await page.getByRole("heading", { name: "Your name" }).waitFor();
    await page.getByLabel("Your name").fill("  Pia Phone  ");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await expectSignedInAt(page, "/chats");
    expect(await page.title()).toBe("Tovel");

    // Two-step verification is switched on in account settings; here it is set straight through
    // the service with the page's own session.
    const settings = await page.evaluate(async (pin) => {
      const r = await fetch("/api/account/phone/pin", {
        method: "PUT",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({ pin, recovery_email: null }),
      });
      return r.json();
    }, PIN);
    expect(settings.pin_enabled).toBe(true);

    const me = await page.evaluate(() => JSON.parse(localStorage.getItem("tovel.me") ?? "null"));
    expect(me).toMatchObject({ display_name: "Pia Phone", phone: PHONE });

    // Her personal link, as a QR code others can scan, on the service's own origin.
    await page.goto(service.url + "/you");
    await page.getByRole("button", { name: "My QR code" }).click();
    const sheet = page.getByRole("dialog", { name: "My QR code" });
    await sheet.getByText("People who scan it can message you on Tovel").waitFor();
    await sheet.getByRole("img", { name: `${service.url}/chat/${PHONE.replace(/\D/g, "")}` }).waitFor();
    writeFileSync(join(tmpdir(), "tovel-my-qr-code.png"), await page.screenshot());
    await sheet.getByRole("button", { name: "Close" }).click();
    await signOut(page);
    expect(await page.evaluate(() => localStorage.getItem("tovel.me"))).toBeNull();
    expect(errors).toEqual([]);
  });
});

describe("signing up and in with email and password", () => {
  test("sign up, verify through the mailed link, sign in, stay signed in across a reload, sign out", async () => {
    const { page, errors } = await browser();
    const email = "erin@example.test";
    await page.goto(service.url + "/sign-up");
    await page.getByRole("heading", { name: "Create your account" }).waitFor();
    await page.getByRole("button", { name: "Sign up with email" }).click();
    await page.waitForURL((u) => u.pathname === "/sign-up/email");
    await page.getByLabel("First name").fill("Erin");
    await page.getByLabel("Last name").fill("Example");
    await page.getByLabel("Email", { exact: true }).fill(email);
    await page.getByLabel("Password", { exact: true }).fill("short");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByText("Use at least 8 characters for your password.").waitFor();
    await page.getByLabel("Password", { exact: true }).fill("correct horse battery");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByRole("heading", { name: "Check your email" }).waitFor();

    // Signing in before the address is verified says so.
    await page.goto(service.url + "/sign-in");
    await page.getByRole("button", { name: "Continue with email" }).click();
    await page.getByLabel("Email", { exact: true }).fill(email);
    await page.getByLabel("Password", { exact: true }).fill("correct horse battery");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText(`Your email address is not verified yet. Open the link we sent to ${email}, then come back and sign in.`).waitFor();

    const mail = await service.waitForMessage(email, "verify_email");
    expect(mail.link).toMatch(/\/verify-email\?token=/);
    await page.goto(mail.link!);
    await page.getByRole("heading", { name: "Your email is verified" }).waitFor();

    await page.goto(service.url + "/sign-in");
    await page.getByRole("button", { name: "Continue with email" }).click();
    await page.getByLabel("Email", { exact: true }).fill(email);
    await page.getByLabel("Password", { exact: true }).fill("not the password");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByText("The email or password is not right.").waitFor();
    await page.getByLabel("Password", { exact: true }).fill("correct horse battery");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await expectSignedInAt(page, "/chats");

    await page.reload();
    await expectSignedInAt(page, "/chats");
    await expect(page.getByRole("heading", { name: "Sign in to Tovel" }).count()).resolves.toBe(0);

    await signOut(page);
    await page.goto(service.url + "/chats");
    await page.waitForURL((u) => u.pathname === "/sign-in" && u.searchParams.get("return_to") === "/chats");
    expect(errors).toEqual([]);
  });
});

describe("signing in with a phone number that has a PIN", () => {
  test("code, then PIN, then back to the page that was asked for", { timeout: 120_000 }, async () => {
    // The service sends one code per number every 30 s; wait out the first test's code.
    const wait = firstCodeAt + CODE_COOLDOWN_MS - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const { page, errors } = await browser();
    await page.goto(service.url + "/you");
    await page.waitForURL((u) => u.pathname === "/sign-in" && u.searchParams.get("return_to") === "/you");
    await typePhoneAndCode(page, service.outbox().length);

    await page.getByRole("heading", { name: "Enter your PIN" }).waitFor();
    await page.getByLabel("PIN", { exact: true }).fill("111111");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("alert").waitFor();
    await page.getByLabel("PIN", { exact: true }).fill(PIN);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await expectSignedInAt(page, "/you");
    await page.getByText("Pia Phone").waitFor();
    expect(errors).toEqual([]);
  });
});
