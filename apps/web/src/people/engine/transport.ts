// One typed call per endpoint the people engine uses.
import type { ApiClient } from "../../api/client";
import type { ChatRecord, Report, SentInvite, User } from "../../api/types";

export interface PeopleTransport {
  contacts(): Promise<User[]>;
  user(id: string): Promise<User>;
  byEmail(email: string): Promise<User[]>;
  byPhone(e164: string): Promise<User>;
  addContact(id: string): Promise<void>;
  removeContact(id: string): Promise<void>;
  block(id: string): Promise<void>;
  unblock(id: string): Promise<void>;
  report(report: Report): Promise<void>;
  directChat(userId: string): Promise<ChatRecord>;
  selfChat(): Promise<ChatRecord>;
  sentInvites(): Promise<SentInvite[]>;
  smsInvite(e164: string): Promise<void>;
  lastSmsInvite(e164: string): Promise<{ last: { created_at: string; delivery: string } | null }>;
}

export function apiPeopleTransport(api: ApiClient): PeopleTransport {
  return {
    contacts: () => api.contacts(),
    user: (id) => api.user(id),
    byEmail: (email) => api.searchUsers(email),
    byPhone: (e164) => api.userByPhone(e164),
    addContact: (id) => api.addContact(id),
    removeContact: (id) => api.removeContact(id),
    block: (id) => api.block(id),
    unblock: (id) => api.unblock(id),
    report: (report) => api.report(report),
    directChat: (userId) => api.request("POST", "/api/chats", { kind: "direct", user_id: userId }),
    selfChat: () => api.request("POST", "/api/chats/self"),
    sentInvites: () => api.sentSmsInvites(),
    smsInvite: (e164) => api.smsInvite(e164),
    lastSmsInvite: (e164) => api.lastSmsInvite(e164),
  };
}
