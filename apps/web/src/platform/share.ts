// Sharing text and links: the system share sheet where the host has one, else the browser's Web
// Share, else the clipboard.
import type { ShareResult } from "./types";

interface ShareNavigator {
  share?: (data: { text: string; url?: string }) => Promise<void>;
  clipboard?: { writeText(text: string): Promise<void> };
}

/** The browser's way: Web Share where it exists, else the text (and link) on the clipboard. */
export async function webShare(
  text: string,
  url: string | null | undefined,
  nav: ShareNavigator | undefined = (globalThis as { navigator?: ShareNavigator }).navigator,
): Promise<ShareResult> {
  if (nav?.share) {
    try {
      await nav.share(url ? { text, url } : { text });
      return "shared";
    } catch (error) {
      if ((error as { name?: string })?.name === "AbortError") return "cancelled";
      // Any other refusal (no user gesture, unsupported data) falls through to the clipboard.
    }
  }
  const copied = url && !text.includes(url) ? `${text} ${url}` : text;
  if (!nav?.clipboard) throw new Error("Tovel could not copy that to the clipboard.");
  await nav.clipboard.writeText(copied);
  return "copied";
}
