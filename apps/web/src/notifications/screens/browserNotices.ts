// Browser notifications and web push: turning them on (permission, the service worker, the push
// subscription sent to the service) and off, and showing one through the service worker.
import type { ApiClient } from "../../api/client";

export type TurnOnResult = "on" | "denied" | "unsupported" | "unavailable" | "failed";

export const TURN_ON_TEXT: Record<Exclude<TurnOnResult, "on">, string> = {
  denied: "Notifications are blocked for this site. Allow them in your browser's site settings, then try again.",
  unsupported: "This browser cannot show notifications.",
  unavailable: "Notifications show while Tovel is open in a tab. This server does not send push notifications yet.",
  failed: "Notifications could not be turned on. Try again from Settings.",
};

export function browserSupportsNotices(): boolean {
  return typeof Notification !== "undefined";
}

function urlBase64ToBytes(text: string): Uint8Array {
  const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4);
  const binary = atob(padded);
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

/** Turns browser notifications on: permission, then the push subscription where there is one. */
export async function turnOnBrowserNotices(api: ApiClient, setEnabled: (on: boolean) => void): Promise<TurnOnResult> {
  if (!browserSupportsNotices() || !("serviceWorker" in navigator) || !("PushManager" in window)) {
    if (!browserSupportsNotices()) return "unsupported";
  }
  try {
    if (Notification.permission !== "granted") {
      const answer = await Notification.requestPermission();
      if (answer !== "granted") {
        setEnabled(false);
        return "denied";
      }
    }
    setEnabled(true);
    if (!("serviceWorker" in navigator) || !("PushManager" in window)) return "unavailable";
    const key = await api.pushConfig().then((c) => c.vapid_public_key, () => null);
    await navigator.serviceWorker.register("/sw.js", { scope: "/" }).catch(() => null);
    const registration = await navigator.serviceWorker.ready;
    if (!key || !registration) return "unavailable";
    let subscription = await registration.pushManager.getSubscription();
    if (!subscription) {
      try {
        subscription = await registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: urlBase64ToBytes(key) as BufferSource });
      } catch {
        return "unavailable";
      }
    }
    const json = subscription.toJSON();
    if (!json.keys?.p256dh || !json.keys?.auth) return "unavailable";
    await api.addPushSubscription({ kind: "webpush", token: subscription.endpoint, keys: { p256dh: json.keys.p256dh, auth: json.keys.auth } });
    return "on";
  } catch {
    return "failed";
  }
}

export async function turnOffBrowserNotices(api: ApiClient, setEnabled: (on: boolean) => void): Promise<void> {
  setEnabled(false);
  try {
    const registration = await navigator.serviceWorker?.getRegistration("/");
    await (await registration?.pushManager.getSubscription())?.unsubscribe();
  } catch {
    // The service forgets the subscription below either way.
  }
  await api.removePushSubscriptions().catch(() => undefined);
}

/** Shows a notification for a chat, through the service worker when there is one. */
export async function showBrowserNotice(title: string, body: string, chatId: string): Promise<void> {
  try {
    const options: NotificationOptions = { body, tag: chatId, icon: "/icon.svg", data: { chat_id: chatId, type: "message" } };
    const registration = await navigator.serviceWorker?.getRegistration("/");
    if (registration) await registration.showNotification(title, options);
    else new Notification(title, options).onclick = () => {
      window.focus();
      window.location.assign(`/chats/${encodeURIComponent(chatId)}`);
    };
  } catch {
    // A notice that cannot be shown is let go.
  }
}
