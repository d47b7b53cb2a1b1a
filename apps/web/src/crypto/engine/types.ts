// Records the encryption engine reads from the service and keeps in the local store. Member names
// of service records stay the service's; records of our own use the names the engine stores.

/** A device as the service lists it. */
export interface DeviceRecord {
  id: string;
  user_id: string;
  name: string;
  platform: string;
  curve25519: string;
  ed25519: string;
  created_at: string;
  last_seen_at?: string;
  online?: boolean;
}

/** A user's signing state as the service holds it. */
export interface SigningState {
  key: string | null;
  signatures: Record<string, string>;
  pending: string[];
}

/** The answer of `GET /api/devices/me`. */
export interface MyDeviceAnswer {
  device: DeviceRecord | null;
  one_time_key_count: number;
}

export interface RegisterDeviceBody {
  name: string;
  platform: string;
  curve25519: string;
  ed25519: string;
  one_time_keys: Record<string, string>;
  fallback_key: string | null;
}

/** The encrypted part of a to-device message. */
export interface OlmContent {
  sender_key: string;
  type: number;
  body: string;
}

export interface OutgoingToDevice {
  device_id: string;
  type: "m.olm";
  content: OlmContent;
}

export interface IncomingToDevice {
  sender_user_id: string;
  sender_device_id: string;
  content: Partial<OlmContent> | null;
}

export interface ToDevicePage {
  messages: IncomingToDevice[];
  next: number;
}

/** What other parts of the engine hand to `olmSend`: one payload for one device. */
export interface OutgoingItem {
  device: DeviceRecord;
  body: { type: string } & Record<string, unknown>;
}

/** The decrypted payload of a to-device message, with the fields that bind it to both ends. */
export interface InnerPayload extends Record<string, unknown> {
  type: string;
  sender_user: string;
  sender_device: string;
  sender_ed25519: string;
  recipient_device: string;
  recipient_ed25519: string;
}

/** A chat as far as the engine needs it: its id and its member list. */
export interface ChatMembers {
  id: string;
  members: { user: { id: string } }[];
}

/** The part of the service's message record that decryption reads. */
export interface MessageRecord {
  id: string;
  chat_id: string;
  sender_id?: string | null;
  sender_device_id?: string | null;
  envelope?: Envelope | null;
  deleted?: boolean;
  seq?: number;
}

/** The clear wrapper around a Megolm ciphertext; member order is part of the format. */
export interface Envelope {
  alg: string;
  session_id: string;
  sender_key: string;
  device_id: string;
  ciphertext: string;
}

export const MEGOLM_ALGORITHM = "m.megolm.v1.aes-sha2";

export type FailureReason = "deleted" | "missing_key" | "lost" | "invalid" | "replay" | "malformed";

export type DecryptOutcome<C = Record<string, unknown>> =
  | { ok: true; content: C; unverified: boolean }
  | { ok: false; reason: FailureReason };

/** Outbound group session state of one chat on this device (store key `out:` + chat id). */
export interface OutboundState {
  pickle: string;
  createdAt: number;
  count: number;
  sharedWith: string[];
  members: string[];
  deviceId?: string;
  sharedAt: Record<string, number>;
}

/** A group session this device can read (store key `in:` + chat id + `:` + session id). */
export interface InboundRecord {
  pickle: string;
  at: number;
  senderKey: string;
  senderUserId: string;
  senderDeviceId: string;
  unverified?: boolean;
  forwarded?: boolean;
  sharedAt?: Record<string, number>;
  backedUp?: string;
}

/** A group session a message needed and this device lacks. */
export interface WantedEntry {
  chat_id: string;
  session_id: string;
  sender_key: string;
  sender_user: string | null;
  sender_device: string | null;
  asked: number;
  lost?: boolean;
  /**
   * The lowest message index that could not be read, when a copy of the session is held but
   * starts later than that message. Absent when no copy is held at all.
   */
  index?: number;
}

export type TrustNoticeKind = "unapproved_device" | "key_changed";

export interface TrustNotice {
  kind: TrustNoticeKind;
  userId: string;
  deviceId?: string;
  deviceName?: string;
  id: string;
  at: number;
}

/** Trust of one user's devices, as evaluated from the signing state. */
export interface Trust {
  key: string | null;
  trusted: Record<string, boolean>;
}

/** A key as a device forwards it in a "forwarded_key" payload. */
export interface ForwardedKey {
  chat_id: string;
  session_id: string;
  sender_key: string;
  session_key: string;
  sender_user: string;
  sender_device: string;
  unverified?: boolean;
}

/** A key handed to a platform adapter that decrypts notifications outside the page. */
export interface NotificationKey {
  chat_id: string;
  session_id: string;
  sender_key: string;
  sender_user_id: string;
  sender_device_id: string;
  key: string;
  at: number;
}
