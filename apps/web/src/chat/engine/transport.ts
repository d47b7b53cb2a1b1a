// The only way the messaging engine reaches the service: one typed call per endpoint it uses.
// Each part of the engine takes the slice it needs, so a test can stand in for exactly that slice;
// the app passes the driver over the API client below.
import type { ChatRecord } from "../../api/types";
import type { JsonCaller } from "../../crypto/engine/transport";
import type { WireMessage } from "../types";

/** What an invite link shows before joining. */
export interface InvitePreview {
  chat_id: string;
  kind: string;
  title?: string | null;
  about?: string | null;
  avatar_url?: string | null;
  member_count?: number;
  member?: boolean;
}

/** The chat ids whose read markers the service moved to their newest message. */
export interface MarkedRead {
  chat_ids?: unknown;
}

export interface ChatsTransport {
  chats(): Promise<ChatRecord[]>;
  chat(id: string): Promise<ChatRecord>;
  createChat(body: { kind: "direct"; user_id: string } | { kind: "group"; title: string; member_ids: string[] }): Promise<ChatRecord>;
  selfChat(): Promise<ChatRecord>;
  patchSettings(id: string, patch: Record<string, unknown>): Promise<ChatRecord>;
  markRead(id: string, seq: number): Promise<unknown>;
  unreadFrom(id: string, messageId: string): Promise<ChatRecord>;
  readArchive(): Promise<MarkedRead>;
  readSpace(spaceId: string): Promise<MarkedRead>;
  clear(id: string, remove: boolean): Promise<ChatRecord>;
  addMembers(id: string, userIds: string[]): Promise<{ skipped?: string[] }>;
  removeMember(id: string, userId: string): Promise<unknown>;
  setRole(id: string, userId: string, role: "admin" | "member"): Promise<unknown>;
  createInvite(id: string): Promise<{ code?: unknown }>;
  revokeInvite(id: string): Promise<unknown>;
  invitePreview(code: string): Promise<InvitePreview>;
  joinInvite(code: string): Promise<ChatRecord>;
  updateGroup(id: string, body: Record<string, unknown>): Promise<unknown>;
  keepArchived(on: boolean): Promise<{ keep_archived: boolean }>;
}

export interface MessagesTransport {
  /** A page of a chat's (or a thread's) records, by `before`, `after`, `limit` and `thread`. */
  messages(chatId: string, query: Record<string, string | number>): Promise<WireMessage[]>;
  post(chatId: string, body: Record<string, unknown>): Promise<WireMessage>;
  remove(chatId: string, messageId: string): Promise<unknown>;
  hide(chatId: string, messageIds: string[]): Promise<unknown>;
  context(chatId: string, messageId: string, limit?: number): Promise<{ messages: WireMessage[]; has_before: boolean; has_after: boolean; thread_root: string | null }>;
  info(chatId: string, messageId: string): Promise<MessageInfo>;
}

export interface ReceiptsTransport {
  delivered(chatId: string, seq: number): Promise<unknown>;
  deliveredMany(acks: { chat_id: string; seq: number }[]): Promise<unknown>;
}

export interface MessageInfo {
  sent_at: string;
  recipients: { user_id: string; read: boolean; read_at: string | null; delivered: boolean; delivered_at: string | null }[];
}

export type MessagingTransport = ChatsTransport & MessagesTransport & ReceiptsTransport;

// Identifiers come from the service; encoding them keeps a damaged one from naming another path.
const seg = (id: string) => encodeURIComponent(id);
const chat = (id: string) => `/api/chats/${seg(id)}`;

/** The driver over the web client's API client. */
export function apiMessagingTransport(api: JsonCaller): MessagingTransport {
  return {
    chats: () => api.request("GET", "/api/chats"),
    chat: (id) => api.request("GET", chat(id)),
    createChat: (body) => api.request("POST", "/api/chats", body),
    selfChat: () => api.request("POST", "/api/chats/self"),
    patchSettings: (id, patch) => api.request("PATCH", `${chat(id)}/me`, patch),
    markRead: (id, seq) => api.request("POST", `${chat(id)}/read`, { seq }),
    unreadFrom: (id, message_id) => api.request("POST", `${chat(id)}/unread-from`, { message_id }),
    readArchive: () => api.request("POST", "/api/archive/read"),
    readSpace: (spaceId) => api.request("POST", `/api/spaces/${seg(spaceId)}/read`),
    clear: (id, remove) => api.request("POST", `${chat(id)}/clear`, { delete: remove }),
    addMembers: (id, user_ids) => api.request("POST", `${chat(id)}/members`, { user_ids }),
    removeMember: (id, userId) => api.request("DELETE", `${chat(id)}/members/${seg(userId)}`),
    setRole: (id, userId, role) => api.request("PATCH", `${chat(id)}/members/${seg(userId)}`, { role }),
    createInvite: (id) => api.request("POST", `${chat(id)}/invite`),
    revokeInvite: (id) => api.request("DELETE", `${chat(id)}/invite`),
    invitePreview: (code) => api.request("GET", `/api/invites/${seg(code)}`),
    joinInvite: (code) => api.request("POST", `/api/invites/${seg(code)}/join`),
    updateGroup: (id, body) => api.request("PATCH", chat(id), body),
    keepArchived: (keep_archived) => api.request("PATCH", "/api/me/chat-settings", { keep_archived }),
    messages: (chatId, query) => api.request("GET", `${chat(chatId)}/messages`, undefined, query),
    post: (chatId, body) => api.request("POST", `${chat(chatId)}/messages`, body),
    remove: (chatId, messageId) => api.request("DELETE", `${chat(chatId)}/messages/${seg(messageId)}`),
    hide: (chatId, message_ids) => api.request("POST", `${chat(chatId)}/messages/hide`, { message_ids }),
    context: (chatId, messageId, limit) => api.request("GET", `${chat(chatId)}/messages/${seg(messageId)}/context`, undefined, limit ? { limit } : undefined),
    info: (chatId, messageId) => api.request("GET", `${chat(chatId)}/messages/${seg(messageId)}/info`),
    delivered: (chatId, seq) => api.request("POST", `${chat(chatId)}/delivered`, { seq }),
    deliveredMany: (acks) => api.request("POST", "/api/delivered", { acks }),
  };
}
