// The only way the call store reaches the service: one typed call per endpoint.
import type { ApiClient } from "../../api/client";
import type { CallGrant, CallMedia } from "./types";

export interface CallsTransport {
  start(chatId: string, media: CallMedia): Promise<CallGrant>;
  join(callId: string): Promise<CallGrant>;
  leave(callId: string): Promise<unknown>;
  /** The leave of a page being unloaded: a keep-alive request that outlives the page. */
  leaveOnExit(callId: string): Promise<unknown>;
  decline(callId: string): Promise<unknown>;
  ringing(callId: string): Promise<unknown>;
  history(): Promise<unknown>;
  details(callId: string): Promise<unknown>;
  active(chatId: string): Promise<unknown>;
  markSeen(at: string): Promise<unknown>;
}

const seg = (id: string) => encodeURIComponent(id);

export function apiCallsTransport(api: Pick<ApiClient, "request">): CallsTransport {
  return {
    start: (chatId, media) => api.request("POST", `/api/chats/${seg(chatId)}/calls`, { media }),
    join: (callId) => api.request("POST", `/api/calls/${seg(callId)}/join`),
    leave: (callId) => api.request("POST", `/api/calls/${seg(callId)}/leave`),
    leaveOnExit: (callId) => api.request("POST", `/api/calls/${seg(callId)}/leave`, undefined, undefined, { keepalive: true }),
    decline: (callId) => api.request("POST", `/api/calls/${seg(callId)}/decline`),
    ringing: (callId) => api.request("POST", `/api/calls/${seg(callId)}/ringing`),
    history: () => api.request("GET", "/api/calls"),
    details: (callId) => api.request("GET", `/api/calls/${seg(callId)}`),
    active: (chatId) => api.request("GET", `/api/chats/${seg(chatId)}/calls/active`),
    markSeen: (at) => api.request("PUT", "/api/me/calls-seen", { at }),
  };
}
