// The realtime event table: every notice the service may send, the keys its handler reads, and
// the dispatch that hands each notice to the handler registered for it. Handlers belong to the
// subsystems that own the state (chats, timeline, encryption, calls); a notice whose handler is
// not registered, or whose name is unknown, is ignored.

type Obj = Record<string, unknown>;

export interface EventPayloads {
  "message.new": Obj & { id: string; chat_id: string; seq: number; sender_id: string | null; kind: string; created_at: string; deleted?: boolean; thread_root?: string | null };
  "messages.hidden": { chat_id: string; message_ids: string[] };
  "thread.updated": { chat_id: string; message_id: string; reply_count: number; last_reply_at: string | null };
  receipt: { chat_id: string; user_id: string; read_seq?: number; delivered_seq?: number };
  "chat.updated": { chat_id: string; members?: unknown };
  "space.updated": { deleted?: unknown; notifications?: unknown } & Obj;
  "pins.updated": { chat_id: string };
  "stars.updated": { chat_id: string; message_id: string; starred: boolean };
  "scheduled.updated": { sent?: string | null };
  "reminders.updated": Obj;
  "invites.updated": Obj;
  "workflows.updated": { space_id: string };
  "workflows.due": Obj;
  "me.updated": Obj;
  "user.updated": { user_id: string };
  "account.merged": { user_id: string };
  presence: { user_id: string; online: boolean; last_seen: string | null };
  typing: { chat_id: string; user_id: string; active: boolean };
  to_device: Obj;
  "devices.changed": { user_id: string };
  "key_backup.changed": Obj;
  "key_escrow.changed": Obj;
  "backup.recovery_started": { expires_at: string | null };
  "call.ring": Obj;
  "call.updated": Obj;
}

export type RealtimeEvent = keyof EventPayloads;

export type EventHandlers = {
  [E in RealtimeEvent]?: (payload: EventPayloads[E]) => void | Promise<unknown>;
};

const isString = (v: unknown): v is string => typeof v === "string" && v.length > 0;

/**
 * What each event needs before its handler runs. A notice missing a key its handler relies on
 * is dropped instead of reaching the handler half-formed.
 */
const REQUIRED: { [E in RealtimeEvent]: (p: Obj) => boolean } = {
  "message.new": (p) => isString(p.id) && isString(p.chat_id) && typeof p.seq === "number",
  "messages.hidden": (p) => isString(p.chat_id) && Array.isArray(p.message_ids),
  "thread.updated": (p) => isString(p.chat_id) && isString(p.message_id),
  receipt: (p) => isString(p.chat_id) && isString(p.user_id),
  "chat.updated": (p) => isString(p.chat_id),
  "space.updated": () => true,
  "pins.updated": (p) => isString(p.chat_id),
  "stars.updated": (p) => isString(p.chat_id) && isString(p.message_id),
  "scheduled.updated": () => true,
  "reminders.updated": () => true,
  "invites.updated": () => true,
  "workflows.updated": (p) => isString(p.space_id),
  "workflows.due": () => true,
  "me.updated": () => true,
  "user.updated": (p) => isString(p.user_id),
  "account.merged": (p) => isString(p.user_id),
  presence: (p) => isString(p.user_id),
  typing: (p) => isString(p.chat_id) && isString(p.user_id),
  to_device: () => true,
  "devices.changed": (p) => isString(p.user_id),
  "key_backup.changed": () => true,
  "key_escrow.changed": () => true,
  "backup.recovery_started": () => true,
  "call.ring": (p) => isString(p.id),
  "call.updated": (p) => isString(p.id),
};

export const REALTIME_EVENTS = Object.keys(REQUIRED) as RealtimeEvent[];

export function isRealtimeEvent(name: string): name is RealtimeEvent {
  return Object.prototype.hasOwnProperty.call(REQUIRED, name);
}

/**
 * Hands one notice to its handler. Returns whether a handler ran. Handlers that fetch run on
 * concurrently with later notices; their failures are swallowed here (the next notice or
 * catch-up repairs the state).
 */
export function dispatchEvent(handlers: EventHandlers, event: string, payload: unknown): boolean {
  if (!isRealtimeEvent(event)) return false;
  const handler = handlers[event] as ((p: unknown) => void | Promise<unknown>) | undefined;
  if (!handler) return false;
  const p = payload && typeof payload === "object" && !Array.isArray(payload) ? (payload as Obj) : {};
  if (!REQUIRED[event](p)) return false;
  try {
    const result = handler(p);
    if (result && typeof (result as Promise<unknown>).catch === "function") {
      (result as Promise<unknown>).catch(() => undefined);
    }
  } catch (error) {
    console.error(error);
  }
  return true;
}
