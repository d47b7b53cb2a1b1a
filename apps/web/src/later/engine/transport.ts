// The only way the later features reach the service: one typed call per endpoint they use.
import type { JsonCaller } from "../../crypto/engine/transport";
import type { WirePin, WireReminder, WireScheduled, WireStarred } from "../types";

export interface LaterTransport {
  schedule(chatId: string, body: Record<string, unknown>): Promise<WireScheduled>;
  scheduled(chatId?: string): Promise<WireScheduled[]>;
  reschedule(id: string, body: { send_at?: string; envelope?: unknown }): Promise<unknown>;
  cancel(id: string): Promise<unknown>;
  sendNow(id: string): Promise<unknown>;
  remind(chatId: string, messageId: string, remindAt: string): Promise<unknown>;
  reminders(done: boolean): Promise<WireReminder[]>;
  updateReminder(id: string, body: { done?: boolean; remind_at?: string }): Promise<unknown>;
  deleteReminder(id: string): Promise<unknown>;
  pins(chatId: string): Promise<WirePin[]>;
  pin(chatId: string, messageId: string, duration: string): Promise<WirePin[]>;
  unpin(chatId: string, messageId: string): Promise<WirePin[]>;
  stars(chatId: string): Promise<string[]>;
  star(chatId: string, messageId: string, on: boolean): Promise<unknown>;
  starred(before?: string): Promise<{ items: WireStarred[]; next: string | null }>;
}

const seg = (id: string) => encodeURIComponent(id);
const chat = (id: string) => `/api/chats/${seg(id)}`;

export function apiLaterTransport(api: JsonCaller): LaterTransport {
  return {
    schedule: (chatId, body) => api.request("POST", `${chat(chatId)}/scheduled`, body),
    scheduled: (chatId) => api.request("GET", "/api/scheduled", undefined, chatId ? { chat_id: chatId } : undefined),
    reschedule: (id, body) => api.request("PATCH", `/api/scheduled/${seg(id)}`, body),
    cancel: (id) => api.request("DELETE", `/api/scheduled/${seg(id)}`),
    sendNow: (id) => api.request("POST", `/api/scheduled/${seg(id)}/send`),
    remind: (chatId, message_id, remind_at) => api.request("POST", `${chat(chatId)}/reminders`, { message_id, remind_at }),
    reminders: (done) => api.request("GET", "/api/reminders", undefined, done ? { done: "true" } : undefined),
    updateReminder: (id, body) => api.request("PATCH", `/api/reminders/${seg(id)}`, body),
    deleteReminder: (id) => api.request("DELETE", `/api/reminders/${seg(id)}`),
    pins: (chatId) => api.request("GET", `${chat(chatId)}/pins`),
    pin: (chatId, messageId, duration) => api.request("PUT", `${chat(chatId)}/pins/${seg(messageId)}`, { duration }),
    unpin: (chatId, messageId) => api.request("DELETE", `${chat(chatId)}/pins/${seg(messageId)}`),
    stars: (chatId) => api.request("GET", `${chat(chatId)}/stars`),
    star: (chatId, messageId, on) => api.request(on ? "PUT" : "DELETE", `${chat(chatId)}/stars/${seg(messageId)}`),
    starred: (before) => api.request("GET", "/api/stars", undefined, before ? { before } : undefined),
  };
}
