// What the service worker shows for a push, and where a notification leads when clicked. Pure
// rules, so they are tested here and bundled into the worker unchanged. A push never carries
// message text: the service cannot read it, so the title and body are the service's own words.

/** The push payload as the service sends it; every member is a string, absent ones read as "". */
export interface PushPayload {
  type: string;
  chat_id: string;
  title: string;
  body: string;
  tone: string;
  call_id: string;
  message_id: string;
  media: string;
  reason: string;
  caller: string;
}

/** What a shown notification keeps, for its click. */
export interface NoticeData {
  type: string;
  chat_id: string;
  message_id: string;
  media: string;
}

export interface NoticeAction {
  action: string;
  title: string;
}

export interface Notice {
  title: string;
  body: string;
  tag: string;
  data: NoticeData;
  silent: boolean;
  /** A ringing call stays until the user acts on it. */
  requireInteraction: boolean;
  actions: NoticeAction[];
  /** Close it again at once when a window of the app is visible (the page says it itself). */
  closeWhenVisible: boolean;
}

/** What a push does: close a ringing call's notice, then show one notice (or none). */
export interface PushOutcome {
  closeTag: string | null;
  show: Notice | null;
}

const FIELDS: (keyof PushPayload)[] = ["type", "chat_id", "title", "body", "tone", "call_id", "message_id", "media", "reason", "caller"];

export const MISSED_CALL_ACTIONS: NoticeAction[] = [
  { action: "call_back", title: "Call back" },
  { action: "message", title: "Message" },
  { action: "voice_message", title: "Voice message" },
  { action: "video_message", title: "Video message" },
];

/** Reads a push's text; an unreadable payload, or a member that is not a string, reads as empty. */
export function readPush(text: string | null): PushPayload {
  let value: unknown = null;
  try {
    value = text ? JSON.parse(text) : null;
  } catch {
    value = null;
  }
  const source = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  const out = {} as PushPayload;
  for (const field of FIELDS) out[field] = typeof source[field] === "string" ? (source[field] as string) : "";
  return out;
}

const dataOf = (p: PushPayload, type = p.type): NoticeData => ({ type, chat_id: p.chat_id, message_id: p.message_id, media: p.media });
const ringTag = (p: PushPayload) => "call:" + (p.call_id || p.chat_id);
const mediaWord = (media: string) => (media === "video" ? "video" : "voice");

const ELSEWHERE: Record<string, string> = {
  answered_elsewhere: "Answered on another device",
  declined_elsewhere: "Declined on another device",
};

/**
 * The notice for a push. `storedTone` is the message tone kept for the worker ("" when none is
 * kept): a message whose own tone is empty follows it.
 */
export function noticeForPush(p: PushPayload, storedTone: string): PushOutcome {
  const base = { silent: false, requireInteraction: false, actions: [] as NoticeAction[], closeWhenVisible: false };
  if (p.type === "call_end") {
    if (p.reason === "missed" || p.reason === "ended") {
      return {
        closeTag: ringTag(p),
        show: {
          ...base,
          title: p.caller || p.title || "Tovel",
          body: `Missed ${mediaWord(p.media)} call`,
          tag: "missed:" + p.chat_id,
          data: dataOf(p, "missed_call"),
          actions: MISSED_CALL_ACTIONS,
        },
      };
    }
    return {
      closeTag: ringTag(p),
      show: { ...base, title: p.caller || p.title || "Tovel", body: ELSEWHERE[p.reason] ?? "Call ended", tag: ringTag(p), data: dataOf(p), silent: true, closeWhenVisible: true },
    };
  }
  const tag = p.type === "missed_call" ? "missed:" + p.chat_id : p.type === "call" ? ringTag(p) : p.chat_id || "tovel";
  const tone = p.tone || storedTone;
  return {
    closeTag: null,
    show: {
      ...base,
      title: p.title || "Tovel",
      body: p.body || "You have a new message",
      tag,
      data: dataOf(p),
      silent: p.type === "message" && tone === "none",
      requireInteraction: p.type === "call",
      actions: p.type === "missed_call" ? MISSED_CALL_ACTIONS : [],
    },
  };
}

const COMPOSE: Record<string, string> = { message: "text", voice_message: "voice", video_message: "video" };

/** Where a notification leads, given its data and the action chosen ("" for the notice itself). */
export function notificationPath(data: Partial<NoticeData> | null | undefined, action: string): string {
  const chat = typeof data?.chat_id === "string" ? data.chat_id : "";
  if (!chat) return "/chats";
  const c = encodeURIComponent(chat);
  if (action === "call_back") return `/calls/${c}?media=${data?.media === "video" ? "video" : "voice"}`;
  const compose = COMPOSE[action];
  if (compose) return `/chats/${c}?compose=${compose}`;
  if (typeof data?.message_id === "string" && data.message_id) return `/m/${c}/${encodeURIComponent(data.message_id)}`;
  return `/chats/${c}`;
}
