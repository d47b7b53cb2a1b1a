// Records of the messaging engine: the service's message record, the decoded timeline message,
// outbox entries, and what the engine needs of the encryption engine.
import type { Content } from "./content";
import type { SystemEvent } from "./texts";

export interface WireMessage {
  id: string;
  client_id?: string | null;
  chat_id: string;
  seq: number;
  sender_id?: string | null;
  sender_device_id?: string | null;
  created_at: string;
  kind: string;
  envelope?: Record<string, unknown> | null;
  relates_to?: string | null;
  system?: SystemEvent | null;
  deleted?: boolean;
  expires_at?: string | null;
  thread_root?: string | null;
  reply_count?: number;
  last_reply_at?: string | null;
}

export type Status = "sending" | "failed" | "sent" | "delivered" | "read";

export interface TimelineMessage {
  id: string;
  clientId: string | null;
  chatId: string;
  seq: number;
  senderId: string | null;
  createdAt: number;
  kind: "message" | "system";
  content: Content | null;
  problem?: string;
  unverified?: boolean;
  system: SystemEvent | null;
  edited: string | null;
  editedFormat?: "md";
  reactions: Record<string, string[]>;
  deleted: boolean;
  status: Status;
  expiresAt: number | null;
  threadRoot: string | null;
  replyCount?: number;
  lastReplyAt?: number | null;
  /** An attachment still uploading or failed to upload: its progress, file and failure. */
  upload?: UploadEcho;
}

export interface UploadEcho {
  progress: number;
  retrying: boolean;
  localFile: Blob | null;
  /** The sentence shown under a failed upload. */
  failure?: string;
  /** Whether "Send a smaller copy" is offered (a large photo that failed as too slow). */
  smaller?: boolean;
}

export type EntryKind = "message" | "notice" | "vote" | "reaction" | "edit";

export interface OutboxEntry {
  chatId: string;
  clientId: string;
  content: Content;
  kind: EntryKind;
  relatesTo?: string;
  threadRoot?: string;
  mentions?: string[];
  attachments?: string[];
  forwarded?: { key: string; message_id: string }[];
  queuedAt: number;
}

export type DecryptResult = { ok: true; content: Record<string, unknown>; unverified: boolean } | { ok: false; reason: string };

/** What messaging uses of the encryption engine (the crypto manager has exactly these). */
export interface MessageCrypto {
  encrypt(chat: { id: string; members: { user: { id: string } }[] }, content: unknown): Promise<unknown>;
  decrypt(record: WireMessage): Promise<DecryptResult>;
  prepare?(chat: { id: string; members: { user: { id: string } }[] }): Promise<void>;
  rotate?(chatId: string): Promise<void>;
  forgetDevices?(): void;
}

export const conversationKey = (chatId: string, threadRoot?: string | null): string => (threadRoot ? `${chatId}#${threadRoot}` : chatId);
export const chatOfKey = (key: string): string => key.split("#")[0]!;
