// The call record and grant as the service sends them, and the call content of a chat message.

export type ParticipantState = "ringing" | "joined" | "declined" | "missed" | "silenced";

export interface CallParticipant {
  user_id: string;
  state: ParticipantState;
  ringing_at: string | null;
  busy: boolean;
}

export interface CallRecord {
  id: string;
  chat_id: string;
  media: "voice" | "video";
  huddle: boolean;
  started_by: string;
  started_at: string;
  answered_at: string | null;
  ended_at: string | null;
  participants: CallParticipant[];
}

export interface CallGrant {
  call: CallRecord;
  livekit_url: string;
  token: string;
  /** True when this very request created the call (so this device makes and posts its key). */
  created?: boolean;
}

export type CallMedia = CallRecord["media"];

export interface CallContent {
  type: "call";
  call_id: string;
  media: CallMedia;
  event: "started" | "ended" | "missed";
  duration?: number;
  key?: string;
}

export interface ActiveCall {
  call: CallRecord;
  chatId: string;
  livekitUrl: string;
  token: string;
  key: string;
  outgoing: boolean;
  joinedAt: number;
}

export interface CallState {
  active: ActiveCall | null;
  incoming: CallRecord | null;
  history: CallRecord[];
  joining: string | null;
  error: string | null;
  huddles: Record<string, CallRecord>;
}

/** A received record that lacks the shape of a call is dropped before it reaches the store. */
export function asCallRecord(v: unknown): CallRecord | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== "string" || typeof r.chat_id !== "string" || typeof r.started_by !== "string" || typeof r.started_at !== "string") return null;
  if (r.media !== "voice" && r.media !== "video") return null;
  const participants = Array.isArray(r.participants)
    ? r.participants.filter((p): p is CallParticipant => !!p && typeof p === "object" && typeof (p as CallParticipant).user_id === "string")
    : [];
  return {
    id: r.id,
    chat_id: r.chat_id,
    media: r.media,
    huddle: r.huddle === true,
    started_by: r.started_by,
    started_at: r.started_at,
    answered_at: typeof r.answered_at === "string" ? r.answered_at : null,
    ended_at: typeof r.ended_at === "string" ? r.ended_at : null,
    participants: participants.map((p) => ({ user_id: p.user_id, state: p.state, ringing_at: p.ringing_at ?? null, busy: p.busy === true })),
  };
}
