// Web push: the service's own VAPID keys, the browsers' subscriptions, and the notices sent to them
// for new messages while none of the person's pages is open. A push never carries message text:
// the service cannot read it, and a push service should not see who wrote what.
import webpush from "web-push";
import type { Ctx } from "../context.ts";
import { holdsMessage, type QuietHours } from "../lib/quietHours.ts";
import { nowIso } from "../lib/time.ts";
import { findUser, type UserRow } from "./users.ts";

export interface VapidKeys {
  publicKey: string;
  privateKey: string;
}

export interface PushTarget {
  endpoint: string;
  keys: { p256dh: string; auth: string };
}

/** Sends one push; resolves with the push service's status. Tests replace it. */
export type PushSender = (target: PushTarget, payload: string, vapid: VapidKeys & { subject: string }) => Promise<number>;

export const sendWebPush: PushSender = async (target, payload, vapid) => {
  const answer = await webpush.sendNotification(target, payload, {
    vapidDetails: vapid,
    TTL: 24 * 3600,
    timeout: 10_000,
  });
  return answer.statusCode;
};

const KEY_SETTING = "vapid_keys";

/**
 * The signing keys of this service's pushes: the deployment's own when it sets them, else a pair
 * made at the first start and kept in the service's data, so subscriptions outlive restarts.
 */
export function vapidKeys(ctx: Ctx): VapidKeys {
  if (ctx.config.vapidKeys) return ctx.config.vapidKeys;
  const stored = ctx.db.one<{ value: string }>("SELECT value FROM service_settings WHERE name = ?", KEY_SETTING);
  if (stored) {
    try {
      const keys = JSON.parse(stored.value) as VapidKeys;
      if (keys.publicKey && keys.privateKey) return keys;
    } catch {
      // A damaged entry is replaced below; browsers subscribed under it subscribe again.
    }
  }
  const made = webpush.generateVAPIDKeys();
  ctx.db.run("INSERT OR REPLACE INTO service_settings (name, value) VALUES (?, ?)", KEY_SETTING, JSON.stringify(made));
  return made;
}

/** The contact address push services may use to reach whoever runs this service. */
function subject(ctx: Ctx): string {
  if (ctx.config.pushSubject) return ctx.config.pushSubject;
  return ctx.config.publicOrigin.startsWith("https://") ? ctx.config.publicOrigin : "mailto:push@tovel.invalid";
}

const PRIVATE_HOST = /^(localhost|.*\.localhost|.*\.local|.*\.internal)$|^\[|^(0|10|127|169\.254|192\.168|172\.(1[6-9]|2\d|3[01]))\.|^[\d.]+$/i;

/**
 * Whether the service may post to a subscription's endpoint. Push services are public https
 * addresses; anything else (plain http, a bare address, a name of the local network) could make
 * the service call into places it should not reach on a browser's say-so.
 */
export function endpointAllowed(ctx: Ctx, endpoint: string): boolean {
  let url: URL;
  try {
    url = new URL(endpoint);
  } catch {
    return false;
  }
  if (url.username || url.password) return false;
  if (ctx.config.pushEndpointOrigins.includes(url.origin)) return true;
  return url.protocol === "https:" && !PRIVATE_HOST.test(url.hostname);
}

interface SubscriptionRow {
  endpoint: string;
  user_id: string;
  p256dh: string;
  auth: string;
}

export function saveSubscription(ctx: Ctx, userId: string, sessionId: string, target: PushTarget): void {
  ctx.db.run(
    `INSERT INTO push_subscriptions (endpoint, user_id, session_id, p256dh, auth, created_at) VALUES (?, ?, ?, ?, ?, ?)
     ON CONFLICT(endpoint) DO UPDATE SET user_id = excluded.user_id, session_id = excluded.session_id, p256dh = excluded.p256dh, auth = excluded.auth`,
    target.endpoint,
    userId,
    sessionId,
    target.keys.p256dh,
    target.keys.auth,
    nowIso(),
  );
}

export function dropSessionSubscriptions(ctx: Ctx, sessionId: string): void {
  ctx.db.run("DELETE FROM push_subscriptions WHERE session_id = ?", sessionId);
}

function quietHoursOf(user: UserRow): QuietHours | null {
  if (!user.quiet_hours) return null;
  try {
    return JSON.parse(user.quiet_hours) as QuietHours;
  } catch {
    return null;
  }
}

interface Recipient {
  user_id: string;
  muted_until: string | null;
  archived: number;
  mentions_only: number;
}

/** What a new message in a chat pushes to one person's browsers. */
export interface MessagePush {
  chatId: string;
  messageId: string;
  title: string;
  senderName: string;
  mentioned: boolean;
  /** The member's own message tone for the chat; the browser's stored choice applies without it. */
  tone?: string | null;
}

/**
 * Pushes a new message to a member whose pages are all closed, unless the chat is muted, archived
 * or waiting for a mention, or the member's quiet hours hold it. Failures are logged and a
 * subscription the push service no longer knows is forgotten.
 */
export function pushMessage(ctx: Ctx, member: Recipient, push: MessagePush, now = new Date()): void {
  if (ctx.presence.isUserOnline(member.user_id)) return;
  if (member.muted_until && Date.parse(member.muted_until) > now.getTime()) return;
  if (member.archived || (member.mentions_only && !push.mentioned)) return;
  const user = findUser(ctx, member.user_id);
  if (!user || user.deleted || holdsMessage(quietHoursOf(user), now, push.mentioned)) return;
  const first = push.senderName.trim().split(/\s+/)[0] || "someone";
  deliverPush(ctx, member.user_id, {
    type: "message",
    chat_id: push.chatId,
    message_id: push.messageId,
    title: push.title,
    body: `New message from ${first}`,
    ...(push.tone ? { tone: push.tone } : {}),
  });
}

/**
 * Sends one payload to every browser subscription of a person. Failures are logged, and a
 * subscription the push service no longer knows is forgotten.
 */
export function deliverPush(ctx: Ctx, userId: string, body: Record<string, string>): void {
  const rows = ctx.db.all<SubscriptionRow>("SELECT endpoint, user_id, p256dh, auth FROM push_subscriptions WHERE user_id = ?", userId);
  if (rows.length === 0) return;
  const payload = JSON.stringify(body);
  const vapid = { ...vapidKeys(ctx), subject: subject(ctx) };
  for (const row of rows) {
    if (!endpointAllowed(ctx, row.endpoint)) continue;
    ctx.pushSender({ endpoint: row.endpoint, keys: { p256dh: row.p256dh, auth: row.auth } }, payload, vapid).then(
      () => undefined,
      (error: { statusCode?: number }) => {
        if (error?.statusCode === 404 || error?.statusCode === 410) {
          ctx.db.run("DELETE FROM push_subscriptions WHERE endpoint = ?", row.endpoint);
        } else {
          console.error("A push could not be sent:", error);
        }
      },
    );
  }
}
