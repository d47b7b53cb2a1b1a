// Where an in-page notice goes: a system notification, a banner, or nothing.
export type NoticeRoute = "system" | "banner" | "none";

export interface PageSituation {
  hidden: boolean;
  focused: boolean;
  /** The current path, to see whether the user is looking at the chat list or this chat. */
  path: string;
  desktop: boolean;
  /** Browser: `enabled` is true and permission granted. */
  systemAllowed: boolean;
  /** The user's choice; null when not chosen. */
  enabled: boolean | null;
}

export function noticeRoute(chatId: string, page: PageSituation, kind: "message" | "reminder" = "message"): NoticeRoute {
  const allowed = page.desktop || page.systemAllowed;
  if (page.hidden || (!page.focused && allowed)) return "system";
  // A reminder the user asked for shows even in the chat it belongs to.
  if (kind === "reminder") return "banner";
  const path = page.path.replace(/\/+$/, "");
  if (path === "/chats" || path === `/chats/${chatId}` || new RegExp(`^/spaces/[^/]+/${chatId}$`).test(path)) return "none";
  return page.enabled === false ? "none" : "banner";
}
