// The in-app banner: one at a time, with the chat's title and the notice, "Dismiss", a click that
// opens the chat; it closes after 4 seconds or when that chat is opened. In a browser, a notice for
// a hidden or unfocused page becomes a browser notification when the user allowed them.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useLocation, useNavigate } from "react-router";
import { useSession } from "../../app/context";
import { notificationPrefs } from "../../app/preferences";
import { notificationsOf } from "../feature";
import type { InPageNotice } from "../inPage";
import { browserSupportsNotices, showBrowserNotice } from "./browserNotices";
import { noticeRoute } from "./route";

const BANNER_MS = 4000;

export function NoticeBanner() {
  const [state, session] = useSession();
  const notifications = notificationsOf(state.client);
  const location = useLocation();
  const navigate = useNavigate();
  const [banner, setBanner] = useState<InPageNotice | null>(null);
  const path = useRef(location.pathname);
  path.current = location.pathname;
  const enabled = useSyncExternalStore(
    (l) => notificationPrefs.enabled.subscribe(l),
    () => notificationPrefs.enabled.get(),
  );
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;
  const desktop = session.platform.kind === "desktop";

  useEffect(() => {
    if (!notifications) return;
    return notifications.onInPage((notice) => {
      const route = noticeRoute(notice.chatId, {
        hidden: document.visibilityState === "hidden",
        focused: document.hasFocus(),
        path: path.current,
        desktop,
        systemAllowed: !desktop && enabledRef.current === true && browserSupportsNotices() && Notification.permission === "granted",
        enabled: enabledRef.current,
      }, notice.kind);
      if (route === "banner") setBanner(notice);
      // The desktop host shows its own system notifications; a browser shows one here.
      else if (route === "system" && !desktop) void showBrowserNotice(notice.title, notice.body, notice.chatId);
    });
  }, [notifications, desktop]);

  useEffect(() => {
    if (!banner) return;
    const timer = setTimeout(() => setBanner(null), BANNER_MS);
    return () => clearTimeout(timer);
  }, [banner]);

  useEffect(() => {
    if (banner && location.pathname === `/chats/${banner.chatId}`) setBanner(null);
  }, [banner, location.pathname]);

  if (!banner) return null;
  return (
    <div className="notice-banner" role="status" aria-label={banner.kind === "reminder" ? "Reminder" : "New message"}>
      <button type="button" className="notice-banner-open" onClick={() => (setBanner(null), navigate(`/chats/${encodeURIComponent(banner.chatId)}`))}>
        <strong>{banner.title}</strong>
        <span>{banner.body}</span>
      </button>
      <button type="button" className="link" onClick={() => setBanner(null)}>
        Dismiss
      </button>
    </div>
  );
}
