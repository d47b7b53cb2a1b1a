// The push side of the service worker of browser installs: it shows what a push announces while
// no page of Tovel is open, and a click leads to the chat (or the call) it is about, in a window
// of the app that is already open when there is one.
import { noticeForPush, notificationPath, readPush, type Notice, type NoticeData } from "../push";

// The few service worker types used here; the page's type library does not describe workers.
interface ExtendableEvent extends Event {
  waitUntil(work: Promise<unknown>): void;
}
interface PushEvent extends ExtendableEvent {
  readonly data: { text(): string } | null;
}
interface WorkerNotification {
  readonly data: unknown;
  close(): void;
}
interface NotificationClickEvent extends ExtendableEvent {
  readonly notification: WorkerNotification;
  readonly action: string;
}
interface WindowClient {
  readonly url: string;
  readonly visibilityState: DocumentVisibilityState;
  focus(): Promise<WindowClient>;
  postMessage(message: unknown): void;
}
declare const self: {
  addEventListener(type: "push", listener: (event: PushEvent) => void): void;
  addEventListener(type: "notificationclick", listener: (event: NotificationClickEvent) => void): void;
  readonly clients: {
    matchAll(options: { type: "window"; includeUncontrolled: boolean }): Promise<WindowClient[]>;
    openWindow(url: string): Promise<unknown>;
  };
  readonly registration: {
    showNotification(title: string, options: Record<string, unknown>): Promise<void>;
    getNotifications(filter?: { tag?: string }): Promise<WorkerNotification[]>;
  };
  readonly location: Location;
};

const windows = () => self.clients.matchAll({ type: "window", includeUncontrolled: true });

async function closeTagged(tag: string): Promise<void> {
  for (const n of await self.registration.getNotifications({ tag })) n.close();
}

async function show(notice: Notice): Promise<void> {
  await self.registration.showNotification(notice.title, {
    body: notice.body,
    tag: notice.tag,
    icon: "/icon.svg",
    badge: "/icon.svg",
    data: notice.data,
    silent: notice.silent,
    requireInteraction: notice.requireInteraction,
    actions: notice.actions,
  });
  if (notice.closeWhenVisible && (await windows()).some((w) => w.visibilityState === "visible")) await closeTagged(notice.tag);
}

async function onPush(text: string | null, readTone: () => Promise<string>): Promise<void> {
  const outcome = noticeForPush(readPush(text), await readTone());
  if (outcome.closeTag) await closeTagged(outcome.closeTag);
  if (outcome.show) await show(outcome.show);
}

async function onClick(data: Partial<NoticeData> | null, action: string): Promise<void> {
  const path = notificationPath(data, action);
  const open = (await windows()).filter((w) => new URL(w.url).origin === self.location.origin);
  const target = open.find((w) => w.visibilityState === "visible") ?? open[0];
  if (!target) {
    await self.clients.openWindow(path);
    return;
  }
  await target.focus();
  target.postMessage({ type: "open-chat", chat_id: data?.chat_id ?? "", path });
}

/**
 * Listens for pushes and notification clicks. `readTone` gives the message tone the page stored
 * for the worker ("" when none), which a message's push follows when it names no tone itself.
 */
export function installPushWorker(readTone: () => Promise<string>): void {
  self.addEventListener("push", (event) => {
    let text: string | null = null;
    try {
      text = event.data ? event.data.text() : null;
    } catch {
      text = null;
    }
    // Every failure to show a notification is ignored; the page shows its own while it is open.
    event.waitUntil(onPush(text, readTone).catch(() => undefined));
  });

  self.addEventListener("notificationclick", (event) => {
    event.notification.close();
    const data = event.notification.data && typeof event.notification.data === "object" ? (event.notification.data as Partial<NoticeData>) : null;
    event.waitUntil(onClick(data, event.action).catch(() => undefined));
  });
}
