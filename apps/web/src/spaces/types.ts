// Wire records of spaces as the service sends them. Member names stay the service's.
import type { User } from "../api/types";

export type SpaceRole = "owner" | "admin" | "member" | "guest";

export interface SpaceRecord {
  id: string;
  name: string;
  about?: string;
  avatar_url?: string | null;
  role: SpaceRole;
  member_count?: number;
  invite_code?: string;
  muted_until?: string | null;
  /** A missing value counts as true. */
  mentions_only?: boolean;
  /** Optional in-app services; kept and passed back unchanged. */
  apps?: Record<string, boolean>;
}

/** A channel as the space's directory lists it. */
export interface ChannelEntry {
  id: string;
  name: string;
  topic?: string;
  member_count?: number;
  private?: boolean;
  joined?: boolean;
  auto_join?: boolean;
  announcement?: boolean;
  share_code?: string | null;
  shared_with?: { id: string; name: string }[];
  space_id?: string;
  space_name?: string;
}

export interface SpaceMember {
  user: User;
  role: SpaceRole;
}

export interface JoinPreview {
  id: string;
  name: string;
  about?: string;
  avatar_url?: string | null;
  member?: boolean;
  guest?: boolean;
  channels?: string[];
}

export interface SharePreview {
  space: string;
  space_avatar_url?: string | null;
  name: string;
  private?: boolean;
  topic?: string;
  /** The user's spaces the channel may be added to. */
  spaces?: { id: string; name: string }[];
}

export interface GuestInvite {
  code: string;
  channel_ids: string[];
  channels?: { id: string; name: string }[];
  created_at?: string;
}

export interface NewChannelFields {
  name: string;
  topic: string;
  private: boolean;
  announcement: boolean;
  everyone: boolean;
}

export interface ChannelPatch {
  private?: boolean;
  auto_join?: boolean;
  announcement?: boolean;
}

export interface SpaceNotifications {
  muted_until?: string | null;
  mentions_only?: boolean;
}
