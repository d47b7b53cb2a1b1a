// The only way the spaces engine reaches the service: one typed call per endpoint it uses.
import type { ChatRecord } from "../../api/types";
import type { JsonCaller } from "../../crypto/engine/transport";
import type { ChannelEntry, ChannelPatch, GuestInvite, JoinPreview, NewChannelFields, SharePreview, SpaceMember, SpaceNotifications, SpaceRecord } from "../types";

export interface SpacesTransport {
  spaces(): Promise<SpaceRecord[]>;
  space(id: string): Promise<SpaceRecord>;
  create(body: { name: string; about: string }): Promise<SpaceRecord>;
  update(id: string, body: { name?: string; about?: string; apps?: Record<string, boolean> }): Promise<unknown>;
  remove(id: string): Promise<unknown>;
  leave(id: string): Promise<unknown>;
  members(id: string): Promise<SpaceMember[]>;
  setRole(id: string, userId: string, role: "admin" | "member"): Promise<unknown>;
  removeMember(id: string, userId: string): Promise<unknown>;
  createInvite(id: string): Promise<{ code?: unknown }>;
  revokeInvite(id: string): Promise<unknown>;
  joinPreview(code: string): Promise<JoinPreview>;
  join(code: string): Promise<SpaceRecord>;
  channels(id: string, all: boolean): Promise<ChannelEntry[]>;
  createChannel(id: string, body: Record<string, unknown>): Promise<ChatRecord>;
  updateChannel(id: string, channelId: string, patch: ChannelPatch): Promise<unknown>;
  deleteChannel(id: string, channelId: string): Promise<unknown>;
  joinChannel(id: string, channelId: string): Promise<ChatRecord>;
  leaveChannel(id: string, channelId: string): Promise<unknown>;
  addToChannel(id: string, channelId: string, userIds: string[]): Promise<{ added?: number; skipped?: string[] }>;
  removeFromChannel(id: string, channelId: string, userId: string): Promise<unknown>;
  notifications(id: string, patch: SpaceNotifications): Promise<SpaceNotifications>;
  guestInvites(id: string): Promise<GuestInvite[]>;
  createGuestInvite(id: string, channelIds: string[]): Promise<{ code?: unknown }>;
  revokeGuestInvite(id: string, code: string): Promise<unknown>;
  addGuests(id: string, userIds: string[], channelIds: string[]): Promise<{ added?: unknown; skipped?: unknown }>;
  share(id: string, channelId: string): Promise<{ code?: unknown }>;
  unshareLink(id: string, channelId: string): Promise<unknown>;
  sharePreview(code: string): Promise<SharePreview>;
  acceptShare(code: string, spaceId: string): Promise<ChatRecord>;
  stopSharing(id: string, channelId: string, spaceId: string): Promise<unknown>;
  setPhoto(id: string, photo: string): Promise<unknown>;
  removePhoto(id: string): Promise<unknown>;
}

// Identifiers come from the service and codes from links; encoding them keeps a damaged one from
// naming another path.
const seg = (id: string) => encodeURIComponent(id);
const space = (id: string) => `/api/spaces/${seg(id)}`;
const channel = (id: string, channelId: string) => `${space(id)}/channels/${seg(channelId)}`;

export function apiSpacesTransport(api: JsonCaller): SpacesTransport {
  return {
    spaces: () => api.request("GET", "/api/spaces"),
    space: (id) => api.request("GET", space(id)),
    create: (body) => api.request("POST", "/api/spaces", body),
    update: (id, body) => api.request("PATCH", space(id), body),
    remove: (id) => api.request("DELETE", space(id)),
    leave: (id) => api.request("POST", `${space(id)}/leave`),
    members: (id) => api.request("GET", `${space(id)}/members`),
    setRole: (id, userId, role) => api.request("PATCH", `${space(id)}/members/${seg(userId)}`, { role }),
    removeMember: (id, userId) => api.request("DELETE", `${space(id)}/members/${seg(userId)}`),
    createInvite: (id) => api.request("POST", `${space(id)}/invite`),
    revokeInvite: (id) => api.request("DELETE", `${space(id)}/invite`),
    joinPreview: (code) => api.request("GET", `/api/spaces/join/${seg(code)}`),
    join: (code) => api.request("POST", `/api/spaces/join/${seg(code)}`),
    channels: (id, all) => api.request("GET", `${space(id)}/channels`, undefined, all ? { all: "true" } : undefined),
    createChannel: (id, body) => api.request("POST", `${space(id)}/channels`, body),
    updateChannel: (id, channelId, patch) => api.request("PATCH", channel(id, channelId), patch),
    deleteChannel: (id, channelId) => api.request("DELETE", channel(id, channelId)),
    joinChannel: (id, channelId) => api.request("POST", `${channel(id, channelId)}/join`),
    leaveChannel: (id, channelId) => api.request("POST", `${channel(id, channelId)}/leave`),
    addToChannel: (id, channelId, user_ids) => api.request("POST", `${channel(id, channelId)}/members`, { user_ids }),
    removeFromChannel: (id, channelId, userId) => api.request("DELETE", `${channel(id, channelId)}/members/${seg(userId)}`),
    notifications: (id, patch) => api.request("PATCH", `${space(id)}/notifications`, patch),
    guestInvites: (id) => api.request("GET", `${space(id)}/guest-invites`),
    createGuestInvite: (id, channel_ids) => api.request("POST", `${space(id)}/guest-invites`, { channel_ids }),
    revokeGuestInvite: (id, code) => api.request("DELETE", `${space(id)}/guest-invites/${seg(code)}`),
    addGuests: (id, user_ids, channel_ids) => api.request("POST", `${space(id)}/guests`, { user_ids, channel_ids }),
    share: (id, channelId) => api.request("POST", `${channel(id, channelId)}/share`),
    unshareLink: (id, channelId) => api.request("DELETE", `${channel(id, channelId)}/share`),
    sharePreview: (code) => api.request("GET", `/api/spaces/shares/${seg(code)}`),
    acceptShare: (code, space_id) => api.request("POST", `/api/spaces/shares/${seg(code)}`, { space_id }),
    stopSharing: (id, channelId, spaceId) => api.request("DELETE", `${channel(id, channelId)}/shares/${seg(spaceId)}`),
    setPhoto: (id, photo) => api.request("PUT", `${space(id)}/photo`, { photo }),
    removePhoto: (id) => api.request("DELETE", `${space(id)}/photo`),
  };
}
