// The desktop host's adapter: every native service is a named command of the host's bridge.
import { desktopDeviceName, userAgentHasShareSheet } from "./browserName";
import type { ChannelMessage } from "./frames";
import type { HostChannel, RawBody } from "./host";
import { createHostFetch } from "./hostFetch";
import { sourcesAllowServer } from "./origin";
import { hostMediaStreams, hostUploadSpool, openHostSaveSink } from "./saves";
import { webShare } from "./share";
import type { AttachableClient, PlatformAdapter, PrefStore, ShareResult } from "./types";

export const DEEP_LINK_EVENT = "deep-link://new-url";

/** The bridge as the adapter uses it; the real HostBridge and test fakes both fit. */
export interface AdapterBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  invokeRaw<T = unknown>(command: string, body: RawBody, headers?: Record<string, string>): Promise<T>;
  openChannel(onMessage: (message: ChannelMessage) => void): Promise<HostChannel>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

/** Where the page's visibility and focus are read; tests pass their own. */
export interface PageState {
  hidden(): boolean;
  focused(): boolean;
}

function browserPageState(): PageState {
  const doc = (globalThis as { document?: Document }).document;
  return {
    hidden: () => doc?.visibilityState === "hidden",
    focused: () => doc?.hasFocus?.() ?? true,
  };
}

export function desktopAdapter(
  bridge: AdapterBridge,
  prefs: PrefStore,
  userAgent: string,
  page: PageState = browserPageState(),
): PlatformAdapter {
  const ignore = (command: string, args: Record<string, unknown> = {}) => {
    bridge.invoke(command, args).catch(() => undefined);
  };
  const hasShareSheet = userAgentHasShareSheet(userAgent);
  let noticesAllowed = false;

  return {
    kind: "desktop",
    device: "desktop",
    deviceName: desktopDeviceName(userAgent),
    hasShareSheet,
    saveTargets: ["device"],
    prefs,
    secrets: {
      get: (key) => bridge.invoke<string | null>("secret_get", { key }).then((v) => (typeof v === "string" ? v : null)),
      set: (key, value) => bridge.invoke<void>("secret_set", { key, value }).then(() => undefined),
      delete: (key) => bridge.invoke<void>("secret_delete", { key }).then(() => undefined),
    },
    fetch: createHostFetch(bridge),
    openUrl: (url) => bridge.invoke<void>("shell_open", { url }).then(() => undefined),
    onDeepLink(listener) {
      return bridge.listen(DEEP_LINK_EVENT, (payload) => {
        if (!Array.isArray(payload)) return;
        for (const url of payload) if (typeof url === "string") listener(url);
      });
    },
    launchUrls: () =>
      bridge.invoke<unknown>("shell_deep_link_current").then(
        (v) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []),
        () => [],
      ),
    openSaveSink: (file) => openHostSaveSink(bridge, file.name),
    uploadSpool: (userId) => hostUploadSpool(bridge, userId),
    mediaStreams: hostMediaStreams(bridge),
    launchAtLogin: {
      get: () => bridge.invoke<boolean>("autostart_get").then((v) => v === true),
      set: (on) => bridge.invoke<void>("autostart_set", { on }).then(() => undefined),
    },
    setInCall: (inCall) => ignore("set_in_call", { inCall }),
    ring: (title, body) => ignore("ring", { title, body }),
    stopRing: () => ignore("stop_ring"),
    async share(text, url, options = {}): Promise<ShareResult> {
      if (hasShareSheet) {
        try {
          const shown = await bridge.invoke<boolean>("share", {
            text,
            url: url ?? null,
            title: options.title ?? null,
            anchor: options.from ?? null,
          });
          return shown === false ? "cancelled" : "shared";
        } catch {
          // The sheet could not open; the browser's way still works.
        }
      }
      return webShare(text, url);
    },
    async allowsServer(origin) {
      const sources = await bridge.invoke<unknown>("connect_sources");
      return Array.isArray(sources) && sourcesAllowServer(origin, sources.filter((s): s is string => typeof s === "string"));
    },
    systemNotices: () => noticesAllowed,
    applyTheme(theme, choice, background) {
      ignore("shell_set_theme", { theme: choice === "system" ? null : theme });
      ignore("shell_set_background", { color: background });
    },
    attach(client: AttachableClient) {
      let detached = false;
      bridge.invoke<string>("shell_notification_permission").then(
        (answer) => {
          if (answer === "granted") noticesAllowed = true;
        },
        () => undefined,
      );
      let lastCount: number | null = null;
      const sendCount = () => {
        const count = client.unreadTotal();
        if (count === lastCount) return;
        lastCount = count;
        ignore("set_unread", { count });
      };
      const stops: (() => void)[] = [client.subscribe(sendCount)];
      sendCount();
      const away = () => page.hidden() || !page.focused();
      // Asked once per attachment, the first time a notice is due; notices that arrive while
      // the answer is pending wait for it rather than being dropped.
      let permission: Promise<boolean> | null = null;
      if (client.onIncoming) {
        stops.push(
          client.onIncoming(async (notice) => {
            if (!away()) return;
            permission ??= bridge.invoke<string>("shell_notification_permission").then(
              (a) => (noticesAllowed = a === "granted"),
              () => (noticesAllowed = false),
            );
            // The host posts it: the web view's own Notification API is not granted to the app.
            if ((await permission) && !detached) ignore("shell_notify", { title: notice.title, body: notice.body, ...(notice.silent ? { silent: true } : {}) });
          }),
        );
      }
      let ringing = false;
      if (client.onRing) {
        stops.push(
          client.onRing((ring) => {
            if (ring && away()) {
              ringing = true;
              ignore("ring", { title: ring.title, body: ring.body });
            } else if (ringing) {
              ringing = false;
              ignore("stop_ring");
            }
          }),
        );
      }
      return () => {
        detached = true;
        for (const stop of stops) stop();
        if (ringing) ignore("stop_ring");
      };
    },
  };
}
