// Wire records of the service as the client reads them. Member names stay the service's.

/** The public user record. */
export interface User {
  id: string;
  display_name?: string | null;
  avatar_url?: string | null;
  about?: string | null;
  handle?: string | null;
  phone?: string | null;
  status_emoji?: string | null;
  status_text?: string | null;
  status_until?: string | null;
  is_contact?: boolean;
  is_blocked?: boolean;
}

export interface QuietHours {
  start: number;
  end: number;
  tz: string;
  days: number;
  mentions: boolean;
}

/** The signed-in user's own record. */
export interface Me extends User {
  email?: string | null;
  merged_ids?: string[];
  quiet_hours?: QuietHours | null;
  calls_seen_at?: string | null;
  keep_archived?: boolean;
}

/** What every sign-in endpoint may answer. */
export interface SignInAnswer {
  token?: string;
  user?: Me;
  new_account?: boolean;
  pin_required?: boolean;
  pin_token?: string;
  mfa_required?: boolean;
  mfa_token?: string;
}

export interface PhoneStart {
  start_token: string;
  resend_after?: number;
}

export interface RegisterAnswer {
  verification_required?: boolean;
  user?: Me;
  token?: string;
}

export interface Features {
  phone: boolean;
  sms_invites: boolean;
  dictation: boolean;
  native_call_media: boolean;
}

export type Visibility = "everyone" | "contacts" | "nobody";

export interface PrivacySettings {
  last_seen_visibility?: Visibility;
  photo_visibility?: Visibility;
  about_visibility?: Visibility;
  groups_add?: Visibility;
  findable_by_phone?: Visibility;
  phone_visibility?: Visibility;
  read_receipts?: boolean;
  silence_unknown_callers?: boolean;
}

export interface SessionEntry {
  id: string;
  kind: string;
  user_agent: string;
  current: boolean;
  last_used_at: string;
}

export interface PhoneSettings {
  phone: string | null;
  pin_enabled: boolean;
  recovery_email_set: boolean;
}

export type PhoneVerifyAnswer = (Me & { merged?: boolean }) | { pin_required: true; pin_token: string };

export interface PresenceEntry {
  online: boolean;
  last_seen: string | null;
}

export type ReportReason = "spam" | "harassment" | "threat" | "impersonation" | "illegal" | "other";

export interface ReportedMessage {
  message_id: string;
  sender_id: string;
  text: string;
  sent_at: string;
}

export interface Report {
  user_id?: string;
  chat_id?: string;
  reason: ReportReason;
  note?: string;
  messages?: ReportedMessage[];
  block?: boolean;
  message_id?: string;
  message_text?: string;
}

export interface SentInvite {
  id: string;
  country_code: string;
  last_digits: string;
  delivery: "sent" | "delivered" | "failed";
  created_at: string;
}

export interface PushSubscriptionBody {
  kind: "webpush" | "apns" | "fcm";
  token: string;
  keys?: { p256dh: string; auth: string };
}

export interface Health {
  status: string;
  version: string;
}

/** A chat as the service sends it; the chat list's own rules (Part of the chat engine) read more. */
export interface ChatRecord {
  id: string;
  kind: "direct" | "group" | "self" | "channel" | "assistant" | string;
  title?: string;
  members?: { user: User; role?: string; read_seq?: number; delivered_seq?: number }[];
  member_count?: number;
  unread?: number;
  marked_unread?: boolean;
  archived?: boolean;
  muted_until?: string | null;
  /** The viewer's own tones for the chat; absent follows their global choice. */
  message_tone?: string | null;
  ringtone?: string | null;
  [member: string]: unknown;
}
