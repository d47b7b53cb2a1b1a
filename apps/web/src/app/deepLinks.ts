// Turns links from outside (the host's `tovel:` scheme, the service's https links) into routes.
import { parseTovelLink } from "../platform/links";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const PHONE_DIGITS = /^\d{7,15}$/;
const CODE = /^[A-Za-z0-9_-]{1,128}$/;
const SHARE_TEXT_LIMIT = 10_000;
const COMPOSE_MODES = new Set(["text", "voice", "video"]);

export const isUuid = (s: string | null | undefined): s is string => !!s && UUID.test(s);

/** The route of a `tovel:share` link. Files are only passed by mobile shells, so none are read here. */
function shareRoute(query: URLSearchParams): string {
  const out = new URLSearchParams();
  for (const name of ["title", "text", "url"]) {
    const value = query.get(name);
    if (value) out.set(name, value.slice(0, SHARE_TEXT_LIMIT));
  }
  const chat = query.get("chat");
  if (isUuid(chat)) out.set("chat", chat.toLowerCase());
  const search = out.toString();
  return search ? "/share?" + search : "/share";
}

/** The route of a `tovel:` app link, or null when it matches no rule. */
export function appLinkRoute(text: string): string | null {
  const link = parseTovelLink(text);
  if (!link) return null;
  const { path, query } = link;
  if (path === "share") return shareRoute(query);
  const [head, id, ...rest] = path.split("/");
  if (rest.length || !id) return null;
  if (head === "chat") {
    if (PHONE_DIGITS.test(id)) return "/chat/" + id;
    if (!isUuid(id)) return null;
    const chat = id.toLowerCase();
    const message = query.get("m");
    if (isUuid(message)) return `/m/${chat}/${message.toLowerCase()}`;
    const compose = query.get("compose");
    if (compose && COMPOSE_MODES.has(compose)) return `/chats/${chat}?compose=${compose}`;
    return "/chats/" + chat;
  }
  if (head === "call" && isUuid(id)) {
    // The comparison is exact: "VIDEO" is not a video call.
    return `/calls/${id.toLowerCase()}?media=${query.get("media") === "video" ? "video" : "voice"}`;
  }
  return null;
}

/** The route of one of the service's own https links, on the server in use or the default one. */
export function webLinkRoute(text: string, origins: readonly string[]): string | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || !origins.filter(Boolean).includes(url.origin)) return null;
  const path = url.pathname.replace(/\/+$/, "");
  const parts = path.split("/").slice(1);
  if (parts.length === 2 && parts[0] === "join" && CODE.test(parts[1]!)) return path;
  if (parts.length === 3 && parts[0] === "spaces" && (parts[1] === "join" || parts[1] === "share") && CODE.test(parts[2]!)) return path;
  // A channel's link names its space and the channel, both by id.
  if (parts.length === 3 && parts[0] === "spaces" && isUuid(parts[1]!) && isUuid(parts[2]!)) return path.toLowerCase();
  if (parts.length === 2 && parts[0] === "chat" && PHONE_DIGITS.test(parts[1]!)) return path;
  return null;
}

export type LinkTarget = { kind: "route"; path: string } | { kind: "auth-callback" } | { kind: "ignored" };

/** Decides what one link does: a route, the sign-in callback, or nothing. */
export function classifyLink(text: string, origins: readonly string[]): LinkTarget {
  const path = appLinkRoute(text) ?? webLinkRoute(text, origins);
  if (path) return { kind: "route", path };
  const link = parseTovelLink(text);
  // Connected-app links (`link/callback`) belong to a feature this client does not carry.
  if (link?.path === "auth/callback") return { kind: "auth-callback" };
  return { kind: "ignored" };
}

/** A notification click's target: its path when it is this app's own, else the chat. */
export function openChatTarget(message: unknown): string | null {
  if (!message || typeof message !== "object") return null;
  const m = message as { type?: unknown; path?: unknown; chat_id?: unknown };
  if (m.type !== "open-chat") return null;
  if (typeof m.path === "string" && m.path.startsWith("/") && !m.path.startsWith("//")) return m.path;
  if (typeof m.chat_id === "string" && m.chat_id) return "/chats/" + encodeURIComponent(m.chat_id);
  return null;
}

/** The page's return target after sign-in: a path of this app, else the chats. */
export function safeReturnTo(value: string | null): string {
  return value && value.startsWith("/") && !value.startsWith("//") ? value : "/chats";
}
