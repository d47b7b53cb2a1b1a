// Names this device from the user agent: "Chrome on Linux" in a browser, the system word alone in
// the desktop host ("Tovel for Linux").

export function browserWord(userAgent: string): string {
  if (userAgent.includes("Edg/")) return "Edge";
  if (userAgent.includes("OPR/")) return "Opera";
  if (userAgent.includes("Firefox/")) return "Firefox";
  if (userAgent.includes("Chrome/")) return "Chrome";
  if (userAgent.includes("Safari/")) return "Safari";
  return "Browser";
}

export function systemWord(userAgent: string): string | null {
  if (/iPhone|iPad|iPod/.test(userAgent)) return "iOS";
  if (userAgent.includes("Android")) return "Android";
  if (userAgent.includes("Mac OS X") || userAgent.includes("Macintosh")) return "macOS";
  if (userAgent.includes("Windows")) return "Windows";
  if (userAgent.includes("CrOS")) return "ChromeOS";
  if (userAgent.includes("Linux")) return "Linux";
  return null;
}

/** The browser-name rule: the browser word, " on " and the system word, or the browser word alone. */
export function browserName(userAgent: string): string {
  const system = systemWord(userAgent);
  const browser = browserWord(userAgent);
  return system ? `${browser} on ${system}` : browser;
}

/** The desktop host's device name takes the part after " on ", or `desktop` without a system word. */
export function desktopDeviceName(userAgent: string): string {
  const name = browserName(userAgent);
  const at = name.indexOf(" on ");
  return "Tovel for " + (at >= 0 ? name.slice(at + 4) : "desktop");
}

/** Whether the system share sheet exists: the user agent names macOS or Windows. */
export function userAgentHasShareSheet(userAgent: string): boolean {
  return /Mac OS X|Macintosh|Windows/.test(userAgent);
}
