// The spaces engine: the user's spaces (the one owner of that list) and every operation on spaces
// and channels. Channels are chats, so their records live in the client's chat list; this engine
// asks messaging to put or refresh them, and asks encryption to start a new group session for
// every channel someone left, so the next message goes out under a key they never had.
import type { ChatRecord } from "../../api/types";
import type { ChatList } from "../../chat/chatList";
import type { KvStore } from "../../store/kv";
import { channelName, showsIn } from "../rules";
import type { ChannelEntry, ChannelPatch, GuestInvite, JoinPreview, NewChannelFields, SharePreview, SpaceMember, SpaceNotifications, SpaceRecord } from "../types";
import type { SpacesTransport } from "./transport";

const CACHE_KEY = "spaces";

export interface SpacesState {
  /** The user's spaces in the service's order. */
  readonly spaces: readonly SpaceRecord[];
  readonly byId: ReadonlyMap<string, SpaceRecord>;
  /** Whether the list came from the service in this run. */
  readonly fresh: boolean;
}

/** What the engine asks of messaging: the chat list's refreshes. */
export interface SpacesMessaging {
  refreshChats(): Promise<void>;
  refreshChat(id: string): Promise<ChatRecord | null>;
  putChat(chat: ChatRecord): void;
  markSpaceRead(spaceId: string): Promise<void>;
}

export interface SpacesDeps {
  transport: SpacesTransport;
  store: KvStore | null;
  me: string;
  chats: ChatList;
  messaging: SpacesMessaging;
  /** Starts a new group session for a chat (the crypto manager's `rotate`). */
  rotate(chatId: string): Promise<void>;
}

const stateOf = (spaces: readonly SpaceRecord[], fresh: boolean): SpacesState => ({ spaces, byId: new Map(spaces.map((s) => [s.id, s])), fresh });

/** The stored copy leaves invite codes out: it is read before the keys are open. */
const cachedCopy = (spaces: readonly SpaceRecord[]) =>
  spaces.map((s) => {
    if (s.invite_code === undefined) return s;
    const copy = { ...s };
    delete copy.invite_code;
    return copy;
  });

export class SpacesEngine {
  private state: SpacesState = stateOf([], false);
  private readonly listeners = new Set<() => void>();
  private refreshing: Promise<void> | null = null;
  stopped = false;

  constructor(private readonly deps: SpacesDeps) {}

  getSnapshot = (): SpacesState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private publish(spaces: readonly SpaceRecord[], fresh = this.state.fresh): void {
    this.state = stateOf(spaces, fresh);
    for (const l of [...this.listeners]) l();
  }

  private save(): void {
    if (!this.state.fresh || !this.deps.store) return;
    void this.deps.store.set(CACHE_KEY, cachedCopy(this.state.spaces)).catch(() => undefined);
  }

  space(id: string): SpaceRecord | undefined {
    return this.state.byId.get(id);
  }

  // ---- The list ----

  /** Shows the stored list before the first network answer; a list already shown wins. */
  async loadCached(): Promise<void> {
    const list = await this.deps.store?.get<SpaceRecord[]>(CACHE_KEY).catch(() => undefined);
    if (this.state.spaces.length || !Array.isArray(list)) return;
    this.publish(list.filter((s) => s && typeof s.id === "string" && typeof s.name === "string"), false);
  }

  /** Fetches the user's spaces; one fetch at a time, a second call shares it. */
  refreshSpaces(): Promise<void> {
    this.refreshing ??= (async () => {
      try {
        const list = await this.deps.transport.spaces();
        if (this.stopped || !Array.isArray(list)) return;
        this.publish(list, true);
        this.save();
      } finally {
        this.refreshing = null;
      }
    })();
    return this.refreshing;
  }

  private putSpace(space: SpaceRecord): void {
    const list = this.state.spaces.some((s) => s.id === space.id) ? this.state.spaces.map((s) => (s.id === space.id ? space : s)) : [...this.state.spaces, space];
    this.publish(list);
    this.save();
  }

  /** Refreshes spaces and chats; a failed refresh of either does not hide the other's. */
  private async refreshBoth(): Promise<void> {
    await Promise.allSettled([this.refreshSpaces(), this.deps.messaging.refreshChats()]);
  }

  /** A change the service announced: spaces only, or also every chat when channels may have gone. */
  async onSpaceUpdated(payload: { deleted?: unknown; notifications?: unknown }): Promise<void> {
    if (payload.deleted || payload.notifications) await this.refreshBoth();
    else await this.refreshSpaces();
  }

  // ---- Spaces ----

  async createSpace(name: string, about = ""): Promise<SpaceRecord> {
    const space = await this.deps.transport.create({ name: name.trim(), about: about.trim() });
    this.putSpace(space);
    await this.refreshBoth();
    return space;
  }

  joinPreview(code: string): Promise<JoinPreview> {
    return this.deps.transport.joinPreview(code);
  }

  async joinSpace(code: string): Promise<SpaceRecord> {
    const space = await this.deps.transport.join(code);
    this.putSpace(space);
    await this.refreshBoth();
    return space;
  }

  async updateSpace(id: string, patch: { name?: string; about?: string }): Promise<void> {
    await this.deps.transport.update(id, patch);
    await this.refreshSpaces();
  }

  /** Passes the space's map of in-app services back with one changed. */
  async updateSpaceApps(id: string, apps: Record<string, boolean>): Promise<void> {
    await this.deps.transport.update(id, { apps });
    await this.refreshSpaces();
  }

  /** Leaves a space, or deletes it (owners only). The chats of its channels leave the list. */
  async leaveSpace(id: string, remove: boolean): Promise<void> {
    if (remove) await this.deps.transport.remove(id);
    else await this.deps.transport.leave(id);
    // Leaving takes the user out of channels; their own devices need no new key for that.
    this.publish(this.state.spaces.filter((s) => s.id !== id));
    this.save();
    await this.refreshBoth();
  }

  members(id: string): Promise<SpaceMember[]> {
    return this.deps.transport.members(id);
  }

  async setRole(id: string, userId: string, role: "admin" | "member"): Promise<void> {
    await this.deps.transport.setRole(id, userId, role);
  }

  /**
   * Removes someone from the space, and so from its channels: every channel of the space they
   * could read starts a new group session, even when the key change fails for one of them.
   */
  async removeMember(id: string, userId: string): Promise<void> {
    const channels = this.channelsWith(id, userId);
    await this.deps.transport.removeMember(id, userId);
    await this.rotateAll(channels);
    await Promise.allSettled([this.refreshSpaces(), ...channels.map((c) => this.deps.messaging.refreshChat(c))]);
  }

  /** The channels of a space (own or shared in) that this person is in, as far as the list shows. */
  private channelsWith(spaceId: string, userId: string): string[] {
    return this.deps.chats
      .all()
      .filter((c) => showsIn(c, spaceId) && (c.members?.some((m) => m.user?.id === userId) || Number(c.member_count ?? 0) > (c.members?.length ?? 0)))
      .map((c) => c.id);
  }

  private async rotateAll(chatIds: readonly string[]): Promise<void> {
    await Promise.allSettled(chatIds.map((id) => this.deps.rotate(id)));
  }

  async createInvite(id: string): Promise<string> {
    const answer = await this.deps.transport.createInvite(id);
    if (typeof answer?.code !== "string" || !answer.code) throw new Error("The invite link could not be made. Try again.");
    const code = answer.code;
    const space = this.space(id);
    if (space) this.publish(this.state.spaces.map((s) => (s.id === id ? { ...s, invite_code: code } : s)));
    return code;
  }

  async revokeInvite(id: string): Promise<void> {
    await this.deps.transport.revokeInvite(id);
    this.publish(
      this.state.spaces.map((s) => {
        if (s.id !== id) return s;
        const next = { ...s };
        delete next.invite_code;
        return next;
      }),
    );
  }

  async setSpaceNotifications(id: string, patch: SpaceNotifications): Promise<void> {
    const answer = await this.deps.transport.notifications(id, patch);
    const space = this.space(id);
    if (space) this.putSpace({ ...space, ...answer });
    // Channels that follow the space's setting change with it.
    await this.deps.messaging.refreshChats().catch(() => undefined);
  }

  markSpaceRead(id: string): Promise<void> {
    return this.deps.messaging.markSpaceRead(id);
  }

  /** Sets the space's photo from Base64 picture bytes; the new address comes with the refreshed list. */
  async setPhoto(id: string, photo: string): Promise<void> {
    await this.deps.transport.setPhoto(id, photo);
    await this.refreshAfterChange();
  }

  async removePhoto(id: string): Promise<void> {
    await this.deps.transport.removePhoto(id);
    await this.refreshAfterChange();
  }

  /** A refresh already under way may have asked before the change; the change needs one that asks after it. */
  private async refreshAfterChange(): Promise<void> {
    await this.refreshing?.catch(() => undefined);
    await this.refreshSpaces();
  }

  // ---- Channels ----

  allChannels(id: string, all = false): Promise<ChannelEntry[]> {
    return this.deps.transport.channels(id, all);
  }

  /** Makes a channel; the name goes as people will write it, and "everyone" only when not private. */
  async createChannel(id: string, fields: NewChannelFields): Promise<ChatRecord> {
    const body: Record<string, unknown> = { name: channelName(fields.name), topic: fields.topic.trim(), private: fields.private, announcement: fields.announcement };
    if (!fields.private) body.everyone = fields.everyone;
    const chat = await this.deps.transport.createChannel(id, body);
    this.deps.messaging.putChat(chat);
    return chat;
  }

  async joinChannel(id: string, channelId: string): Promise<ChatRecord> {
    const chat = await this.deps.transport.joinChannel(id, channelId);
    this.deps.messaging.putChat(chat);
    return chat;
  }

  async leaveChannel(id: string, channelId: string): Promise<void> {
    await this.deps.transport.leaveChannel(id, channelId);
    await this.deps.rotate(channelId).catch(() => undefined);
    await this.deps.messaging.refreshChats().catch(() => undefined);
  }

  async addToChannel(id: string, channelId: string, userIds: string[]): Promise<{ added: number; skipped: string[] }> {
    const answer = await this.deps.transport.addToChannel(id, channelId, userIds);
    await this.deps.messaging.refreshChat(channelId);
    return { added: Number(answer?.added ?? 0), skipped: Array.isArray(answer?.skipped) ? answer.skipped : [] };
  }

  async removeFromChannel(id: string, channelId: string, userId: string): Promise<void> {
    await this.deps.transport.removeFromChannel(id, channelId, userId);
    await this.deps.rotate(channelId).catch(() => undefined);
    await this.deps.messaging.refreshChat(channelId);
  }

  async updateChannel(id: string, channelId: string, patch: ChannelPatch): Promise<void> {
    await this.deps.transport.updateChannel(id, channelId, patch);
    await this.deps.messaging.refreshChat(channelId);
  }

  async deleteChannel(id: string, channelId: string): Promise<void> {
    await this.deps.transport.deleteChannel(id, channelId);
    await this.deps.messaging.refreshChat(channelId);
  }

  // ---- Guests ----

  guestInvites(id: string): Promise<GuestInvite[]> {
    return this.deps.transport.guestInvites(id);
  }

  async createGuestInvite(id: string, channelIds: string[]): Promise<string> {
    const answer = await this.deps.transport.createGuestInvite(id, channelIds);
    if (typeof answer?.code !== "string" || !answer.code) throw new Error("The guest link could not be made. Try again.");
    return answer.code;
  }

  revokeGuestInvite(id: string, code: string): Promise<unknown> {
    return this.deps.transport.revokeGuestInvite(id, code);
  }

  async addGuests(id: string, userIds: string[], channelIds: string[]): Promise<{ added: number; skipped: number }> {
    const answer = await this.deps.transport.addGuests(id, userIds, channelIds);
    await this.refreshSpaces().catch(() => undefined);
    const count = (v: unknown) => (Array.isArray(v) ? v.length : Number(v ?? 0) || 0);
    return { added: count(answer?.added), skipped: count(answer?.skipped) };
  }

  // ---- Sharing ----

  async shareChannel(id: string, channelId: string): Promise<string> {
    const answer = await this.deps.transport.share(id, channelId);
    if (typeof answer?.code !== "string" || !answer.code) throw new Error("The share link could not be made. Try again.");
    return answer.code;
  }

  unshareLink(id: string, channelId: string): Promise<unknown> {
    return this.deps.transport.unshareLink(id, channelId);
  }

  sharePreview(code: string): Promise<SharePreview> {
    return this.deps.transport.sharePreview(code);
  }

  async acceptShare(code: string, spaceId: string): Promise<ChatRecord> {
    const chat = await this.deps.transport.acceptShare(code, spaceId);
    this.deps.messaging.putChat(chat);
    await this.refreshSpaces().catch(() => undefined);
    return chat;
  }

  /** Stops sharing a channel with a space: people who came through it leave, so the key changes. */
  async stopSharing(id: string, channelId: string, spaceId: string): Promise<void> {
    await this.deps.transport.stopSharing(id, channelId, spaceId);
    await this.deps.rotate(channelId).catch(() => undefined);
    await this.deps.messaging.refreshChat(channelId);
  }
}
