// Builds the one Platform record of a page load: the desktop record over the host's bridge when
// the page runs inside the desktop host, else the browser's own.
import { hostBridge, hostInfo } from "./host";
import { validateOrigin } from "./origin";
import { BUILD_SERVER_ORIGIN, NativePlatform, WebPlatform, detectSetting, type NativeOptions } from "./platform";
import { platformPrefs } from "../store/prefs";
import type { Platform } from "./types";

export async function createPlatform(options: Omit<NativeOptions, "defaultServerOrigin">): Promise<Platform> {
  if (detectSetting() !== "desktop") return new WebPlatform();
  try {
    const bridge = hostBridge();
    if (!bridge) throw new Error("The desktop host's bridge is missing.");
    // Tests that drive the desktop host reach the bridge through this handle; it exists only then.
    if (hostInfo()?.automation) (globalThis as { tovelHost?: unknown }).tovelHost = bridge;
    const { desktopAdapter } = await import("./desktop");
    const adapter = desktopAdapter(bridge, platformPrefs, navigator.userAgent);
    return await NativePlatform.create(adapter, {
      // The host knows the origin it was built for (and its development override); the web build's
      // own setting is the fallback for a host that does not say.
      defaultServerOrigin: validateOrigin(hostInfo()?.serverOrigin) ?? BUILD_SERVER_ORIGIN,
      ...options,
    });
  } catch (error) {
    console.error("Tovel could not start the native shell", error);
    return new WebPlatform();
  }
}
