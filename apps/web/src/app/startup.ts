// Start-up: the theme, the platform for this setting, the session, deep links and the service
// worker, in that order, before the first screen renders.
import { createBrowserRouter } from "react-router";
import { createPlatform } from "../platform/create";
import type { Platform } from "../platform/types";
import { loadCrypto } from "../session/cryptoLoader";
import { Session } from "../session/session";
import { storeMessageTone } from "../store/caches";
import { databaseExists, destroyDatabase, openUserStore, userDatabaseName } from "../store/kv";
import { clearCachedMe, readCachedMe, writeCachedMe } from "../store/meCache";
import { platformPrefs, prefs } from "../store/prefs";
import { theme } from "../theme/theme";
import { classifyLink, openChatTarget } from "./deepLinks";
import { routes } from "./routes";

export interface Started {
  session: Session;
  router: ReturnType<typeof createBrowserRouter>;
  platform: Platform;
}

export async function startUp(): Promise<Started> {
  theme.watch();
  if (readCachedMe()) void loadCrypto().catch(() => undefined);
  const platform = await createPlatform({
    reload: (path) => location.assign(path),
    theme: { subscribe: (l) => theme.subscribe(l), background: () => theme.background() },
  });
  const router = createBrowserRouter(routes);

  const session = new Session({
    platform,
    loadCrypto,
    openStore: (ownerId) => openUserStore(ownerId),
    storeExists: (ownerId) => databaseExists(userDatabaseName(ownerId)),
    destroyStore: (ownerId) => destroyDatabase(userDatabaseName(ownerId)),
    createClient: async ({ me, store, pickleKey, olderStores, crypto }) => {
      // Messaging and the encryption engine are their own chunk: the sign-in screens never wait
      // for them, and a signed-in start loads them alongside the encryption module.
      const { createSignedInClient } = await import("./signedIn");
      return createSignedInClient(
        {
          api: platform.api,
          store,
          pickleKey,
          deviceName: platform.deviceName,
          device: platform.device,
          options: platform.clientOptions(me.id),
          olderStores,
          crypto,
          operatorKeyFingerprint: null,
        },
        me,
        { showText: () => prefs.notificationText.get(), linkPreviews: { get: () => prefs.linkPreviews.get(), set: (on) => prefs.linkPreviews.set(on) } },
      );
    },
    redirect: (path) => location.assign(path),
    cache: { read: readCachedMe, write: writeCachedMe, clear: clearCachedMe },
  });

  if ("serviceWorker" in navigator) {
    navigator.serviceWorker.register("/sw.js", { scope: "/" }).catch(() => undefined);
    void storeMessageTone(prefs.messageTone.get());
    prefs.messageTone.subscribe((tone) => void storeMessageTone(tone));
    navigator.serviceWorker.addEventListener("message", (event) => {
      const path = openChatTarget(event.data);
      if (path) (platform.navigate() ?? ((p: string) => void router.navigate(p)))(path);
    });
  }

  session.mount();

  // Links from outside: a route when one matches, else the sign-in callback.
  const dispatch = (url: string) => {
    const target = classifyLink(url, [platform.serverOrigin, platform.defaultServerOrigin]);
    if (target.kind === "route") {
      const navigate = platform.navigate();
      if (navigate) navigate(target.path);
      else void router.navigate(target.path, { replace: true });
    } else if (target.kind === "auth-callback") {
      void platform.handleAuthCallback(url).catch(() => undefined);
    }
  };
  platform.onDeepLink(dispatch);
  void platform.launchUrls().then((urls) => urls.forEach(dispatch));

  return { session, router, platform };
}
