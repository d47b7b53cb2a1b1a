// What a person does on the host's page, done through WebDriver's script execution: typing into a
// field and pressing a button or link by its label.
import type { DesktopHost } from "./desktop";

/**
 * Types the way a keyboard reaches the page: for a field, the value setter and then an input event;
 * for the rich composer (an editable element), new text that its editor reads from the page.
 */
export function fill(host: DesktopHost, selector: string, value: string): Promise<unknown> {
  return host.execute(
    `const el = document.querySelector(arguments[0]);
     if (el.isContentEditable) {
       (el.querySelector("p") || el).textContent = arguments[1];
       return true;
     }
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event("input", { bubbles: true }));
     return true;`,
    selector,
    value,
  );
}

/** Clicks the first button or link whose text or accessible label is `label`. */
export function clickButton(host: DesktopHost, label: string): Promise<unknown> {
  return host.execute(
    `const b = [...document.querySelectorAll("button, a")].find((e) => e.textContent.trim() === arguments[0] || e.getAttribute("aria-label") === arguments[0]);
     if (!b) throw new Error("no " + arguments[0]);
     b.click();
     return true;`,
    label,
  );
}

export const pageText = (host: DesktopHost) => host.execute<string>("return document.body.innerText");
export const connection = (host: DesktopHost) => host.execute<string | null>('return document.querySelector(".frame")?.getAttribute("data-connection") ?? null');

/** Signs in on the host's sign-in page with email and password and waits for a live connection. */
export async function signInOnDesktop(host: DesktopHost, email: string, password: string): Promise<void> {
  await host.waitFor("the sign-in page", async () => (await pageText(host)).includes("Sign in to Tovel"), 20_000);
  await clickButton(host, "Continue with email");
  await host.waitFor("the email form", () => host.execute<boolean>('return !!document.querySelector("input[name=email]")'));
  await fill(host, "input[name=email]", email);
  await fill(host, "input[name=password]", password);
  await clickButton(host, "Sign in");
  await host.waitFor("a live connection", async () => (await connection(host)) === "online", 30_000);
}
