// The sentences a call shows when a device, the screen share or the encryption fails. Pure, so
// the texts are checked without a browser.

export type Device = "microphone" | "camera";
export type Place = "desktop" | "browser";

export const UNSUPPORTED_BROWSER =
  "This browser cannot encrypt call audio and video end to end, so Tovel will not join the call. Use a recent version of Chrome, Edge, Firefox or Safari.";
/** Linux's web view has no WebRTC at all, so the desktop app there cannot place or answer calls. */
export const UNSUPPORTED_DESKTOP =
  "Tovel for desktop cannot make calls on this computer, because its web view has no WebRTC: call from Tovel on the web in Chromium instead.";
export const CONNECT_FAILED = "Tovel could not connect the call. Check your connection and try again.";
export const KEY_MISMATCH =
  "The audio and video of someone in this call cannot be decrypted, because their call key does not match. Ask them to leave and join again.";

/** Which problem a failed media request is, from the error the browser raised. */
export function deviceProblem(device: Device, error: unknown, place: Place): string {
  const name = (error as { name?: string } | null)?.name ?? "";
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError") {
    return place === "browser"
      ? `Tovel cannot use your ${device} because access was denied. Allow ${device} access for this site in your browser settings, then try again.`
      : `Tovel cannot use your ${device} because access was denied. Allow ${device} access for Tovel in your system settings, then try again.`;
  }
  if (name === "NotFoundError" || name === "DevicesNotFoundError" || name === "OverconstrainedError") return `No ${device} was found. Connect one and try again.`;
  if (name === "NotReadableError" || name === "TrackStartError" || name === "AbortError") return `Your ${device} is in use by another app. Close that app and try again.`;
  return `Tovel could not start your ${device}.`;
}

export function isDenied(error: unknown): boolean {
  const name = (error as { name?: string } | null)?.name ?? "";
  return name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError";
}

export function screenProblem(error: unknown, place: Place): string {
  if (isDenied(error)) {
    return place === "browser" ? "Screen sharing was cancelled or is blocked for this site." : "Screen sharing was cancelled or is blocked in your system settings.";
  }
  return "Tovel could not share your screen.";
}

/**
 * Whether a remote track's receive statistics show frames that cannot be decrypted: packets keep
 * arriving while no frame decodes. The media server relays ciphertext either way, so this is how a
 * wrong or missing key shows itself (the error events are throttled and may not come at all).
 */
export function undecodable(before: { packets: number; frames: number } | undefined, now: { packets: number; frames: number }): boolean {
  if (!before) return false;
  return now.packets - before.packets >= 20 && now.frames === before.frames;
}
