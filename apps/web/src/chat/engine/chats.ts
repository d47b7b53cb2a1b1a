// Chat operations: fetching chats, creating them, personal settings, read markers, membership,
// roles, invite links and group settings. The chat records themselves live in the chat list; this
// part talks to the service and puts what it answers there.
import { ApiError } from "../../api/errors";
import type { ChatRecord, User } from "../../api/types";
import type { WireMessage } from "../types";
import type { MessagingContext } from "./context";
import type { InvitePreview, MarkedRead } from "./transport";

/** System lines that say the chat's members changed. */
const MEMBERSHIP_EVENTS = new Set(["member_added", "member_removed", "member_left", "member_joined", "channel_joined"]);

export interface GroupPatch {
  title?: string;
  about?: string;
  disappear_after?: number;
  only_admins_post?: boolean;
  assistant_allowed?: boolean;
}
const GROUP_KEYS = ["title", "about", "disappear_after", "only_admins_post", "assistant_allowed"] as const;

export const MEMBERS_UNCHECKED = "The chat's members could not be checked. Try again.";

export class ChatOps {
  /** Chats whose membership changed after their record was fetched: chat id to the change's seq. */
  private readonly staleMembers = new Map<string, number>();
  private readonly prepared = new Map<string, number>();

  constructor(private readonly ctx: MessagingContext) {}

  /** Shows the service's list; chats with news beyond this device's delivery mark get an acknowledgement. */
  showChats(fetched: readonly ChatRecord[]): void {
    const me = this.ctx.me;
    for (const chat of this.ctx.chats.showAll(fetched)) {
      const member = chat.members?.find((m) => m?.user?.id === me);
      const delivered = member ? (member.delivered_seq ?? 0) : Number(chat.read_seq ?? 0);
      if (Number(chat.last_seq ?? 0) > delivered) this.ctx.parts.receipts.queueDelivered(chat.id, Number(chat.last_seq));
    }
  }

  async refreshChats(): Promise<void> {
    const list = await this.ctx.transport.chats();
    if (this.ctx.stopped || !Array.isArray(list)) return;
    this.showChats(list);
    await Promise.all([
      this.ctx.parts.previews.updateAll(this.ctx.chats.all()),
      this.ctx.parts.timeline.resyncLoaded(),
    ]);
  }

  /**
   * Fetches one chat and puts it. A chat the service no longer shows (404) leaves the list and
   * answers null; any other failure is raised.
   */
  async fetchChat(id: string): Promise<ChatRecord | null> {
    let fetched: ChatRecord;
    try {
      fetched = await this.ctx.transport.chat(id);
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) {
        this.staleMembers.delete(id);
        this.ctx.chats.remove(id);
        return null;
      }
      throw error;
    }
    const stale = this.staleMembers.get(id);
    if (stale !== undefined && Number(fetched.last_seq ?? 0) >= stale) this.staleMembers.delete(id);
    const chat = this.ctx.chats.putFetched(fetched);
    this.ctx.chats.save();
    void this.ctx.parts.previews.update(chat).catch(() => undefined);
    return chat;
  }

  /** Fetches one chat; on a failure other than 404 the known record stays and is answered. */
  async refreshChat(id: string): Promise<ChatRecord | null> {
    try {
      return await this.fetchChat(id);
    } catch {
      return this.ctx.chat(id) ?? null;
    }
  }

  /**
   * The chat with all its members: sending and encryption never use a partial or outdated member
   * list. Answers null only when the service says the chat is gone; a failure to check is raised,
   * so a queued message waits for its next try instead of going out to the wrong devices.
   */
  async fullChat(id: string): Promise<ChatRecord | null> {
    const known = this.ctx.chat(id);
    if (known?.members && !this.staleMembers.has(id) && known.members.length >= Number(known.member_count ?? 0)) return known;
    const chat = await this.fetchChat(id);
    if (chat && this.staleMembers.has(id)) throw new Error(MEMBERS_UNCHECKED);
    return chat;
  }

  /** A membership line newer than the chat's record means the record's members are out of date. */
  noteMembership(record: WireMessage): void {
    if (record.kind !== "system" || !MEMBERSHIP_EVENTS.has(String(record.system?.event))) return;
    const chat = this.ctx.chat(record.chat_id);
    if (!chat || record.seq <= Number(chat.last_seq ?? 0)) return;
    this.staleMembers.set(record.chat_id, Math.max(record.seq, this.staleMembers.get(record.chat_id) ?? 0));
  }

  async createDirect(userId: string): Promise<ChatRecord> {
    return this.created(await this.ctx.transport.createChat({ kind: "direct", user_id: userId }));
  }
  async createGroup(title: string, memberIds: string[]): Promise<ChatRecord> {
    return this.created(await this.ctx.transport.createChat({ kind: "group", title, member_ids: memberIds }));
  }
  async selfChat(): Promise<ChatRecord> {
    return this.created(await this.ctx.transport.selfChat());
  }
  private created(chat: ChatRecord): ChatRecord {
    this.ctx.chats.put(chat);
    this.ctx.chats.save();
    void this.prepareToSend(chat.id);
    return chat;
  }

  /** Gets the chat's group session ready; at most once a minute per chat, retried after a failure. */
  async prepareToSend(id: string): Promise<void> {
    const last = this.prepared.get(id);
    if (last !== undefined && this.ctx.now() - last < 60000) return;
    this.prepared.set(id, this.ctx.now());
    try {
      const chat = await this.fullChat(id);
      if (chat && this.ctx.crypto.prepare) await this.ctx.crypto.prepare(chat as never);
    } catch {
      this.prepared.delete(id);
    }
  }

  /** Optimistic personal settings; a failure restores exactly the touched keys and re-raises. */
  async setChatSettings(id: string, patch: Record<string, unknown>): Promise<void> {
    const before = this.ctx.chat(id);
    if (!before) throw new Error("This chat is not available.");
    const local = { ...patch };
    delete local.follow_space;
    const previous: Record<string, unknown> = {};
    for (const k of Object.keys(local)) previous[k] = before[k];
    this.ctx.chats.put({ ...before, ...local });
    try {
      this.ctx.chats.put(await this.ctx.transport.patchSettings(id, patch));
      this.ctx.chats.save();
    } catch (error) {
      this.ctx.chats.change(id, (current) => ({ ...current, ...previous }));
      throw error;
    }
  }

  async markUnread(id: string, on: boolean): Promise<void> {
    if (on) return this.setChatSettings(id, { marked_unread: true });
    const chat = this.ctx.chat(id);
    if (!chat) return;
    if (chat.marked_unread) await this.setChatSettings(id, { marked_unread: false });
    await this.ctx.transport.markRead(id, Number(chat.last_seq ?? 0));
    await this.refreshChat(id);
  }

  async markUnreadFrom(id: string, messageId: string): Promise<void> {
    this.ctx.chats.put(await this.ctx.transport.unreadFrom(id, messageId));
  }

  /**
   * Moves the read marker to the newest loaded message, when that is news. A screen that knows
   * which messages the reader actually saw passes the newest of them as `seen`, so messages
   * still out of view stay unread.
   */
  async markRead(id: string, seen?: number): Promise<void> {
    const chat = this.ctx.chat(id);
    if (!chat) return;
    const loaded = Math.max(0, ...this.ctx.list(id).map((m) => m.seq));
    const n = seen === undefined ? loaded : Math.min(loaded, seen);
    const readSeq = Number(chat.read_seq ?? 0);
    if (n <= readSeq && !chat.marked_unread) return;
    const seq = Math.max(n, readSeq);
    // Read up to a message short of the newest: the messages after it stay unread, so the count
    // keeps them until the service's own count comes back.
    const left = loaded > seq ? this.ctx.list(id).filter((m) => m.seq > seq && m.kind === "message" && m.senderId !== this.ctx.me && !m.deleted).length : 0;
    this.ctx.chats.put({ ...chat, unread: left, mentioned: left > 0 && chat.mentioned === true, marked_unread: false, read_seq: seq });
    await this.ctx.transport.markRead(id, seq);
    if (left > 0) await this.refreshChat(id);
  }

  async markArchivedRead(): Promise<void> {
    this.markAllRead(await this.ctx.transport.readArchive());
  }

  async markSpaceRead(spaceId: string): Promise<void> {
    this.markAllRead(await this.ctx.transport.readSpace(spaceId));
  }

  /** The service moved the read markers of these chats to their newest message. */
  private markAllRead(answer: MarkedRead | null | undefined): void {
    const ids = Array.isArray(answer?.chat_ids) ? answer.chat_ids.filter((id): id is string => typeof id === "string") : [];
    let changed = false;
    for (const id of ids) {
      const next = this.ctx.chats.change(id, (chat) => ({ ...chat, unread: 0, mentioned: false, marked_unread: false, read_seq: chat.last_seq }));
      changed ||= next !== null;
    }
    if (changed) this.ctx.chats.save();
  }

  async clearChat(id: string, remove: boolean): Promise<void> {
    const chat = await this.ctx.transport.clear(id, remove);
    await this.ctx.parts.timeline.forget(id);
    this.ctx.parts.previews.forget(id);
    if (remove) this.ctx.chats.remove(id);
    else if (chat && typeof chat === "object") this.ctx.chats.put(chat);
  }

  /**
   * Adds members; answers the text about skipped users, or null when everyone was added. A
   * skipped user is not a member, so their name comes from `known` (the users the caller found).
   */
  async addMembers(id: string, userIds: string[], known: readonly User[] = []): Promise<string | null> {
    const answer = await this.ctx.transport.addMembers(id, userIds);
    await this.refreshChat(id);
    const skipped = Array.isArray(answer?.skipped) ? answer.skipped : [];
    if (!skipped.length) return null;
    const chat = this.ctx.chat(id);
    const nameOf = (u: string) => known.find((k) => k.id === u)?.display_name ?? chat?.members?.find((m) => m.user.id === u)?.user.display_name;
    const names = skipped.map((u) => nameOf(u)?.trim().split(/\s+/)[0] || "Someone");
    return `${names.join(", ")} could not be added because of their privacy settings. Send them an invite link instead.`;
  }

  async removeMember(id: string, userId: string): Promise<void> {
    await this.ctx.transport.removeMember(id, userId);
    // The next message must go out under a key the removed member never had.
    await this.ctx.crypto.rotate?.(id).catch(() => undefined);
    await this.refreshChat(id);
  }

  /** Makes a member an admin or a plain member again; the chat is refetched either way. */
  async setRole(id: string, userId: string, role: "admin" | "member"): Promise<void> {
    await this.ctx.transport.setRole(id, userId, role);
    await this.refreshChat(id);
  }

  /** The group's invite code, made when there is none yet. */
  async createInvite(id: string): Promise<string> {
    const answer = await this.ctx.transport.createInvite(id);
    if (typeof answer?.code !== "string" || !answer.code) throw new Error("The invite link could not be made. Try again.");
    const code = answer.code;
    this.ctx.chats.change(id, (chat) => ({ ...chat, invite_code: code }));
    return code;
  }

  /** Turns the invite link off: the old code stops working for everyone. */
  async revokeInvite(id: string): Promise<void> {
    await this.ctx.transport.revokeInvite(id);
    this.ctx.chats.change(id, (chat) => {
      const next = { ...chat };
      delete next.invite_code;
      return next;
    });
  }

  invitePreview(code: string): Promise<InvitePreview> {
    return this.ctx.transport.invitePreview(code);
  }

  async joinInvite(code: string): Promise<ChatRecord> {
    const chat = this.created(await this.ctx.transport.joinInvite(code));
    void this.ctx.parts.previews.update(chat).catch(() => undefined);
    return chat;
  }

  /**
   * Changes the group's name, description or rules. Only the settings the service knows are
   * sent, and the chat is refetched afterwards, since a change also adds a line to the chat.
   */
  async updateGroup(id: string, patch: GroupPatch): Promise<void> {
    const body: Record<string, unknown> = {};
    for (const key of GROUP_KEYS) if (patch[key] !== undefined) body[key] = patch[key];
    if (!Object.keys(body).length) return;
    await this.ctx.transport.updateGroup(id, body);
    await this.refreshChat(id);
  }

  async setKeepArchived(on: boolean): Promise<boolean> {
    const answer = await this.ctx.transport.keepArchived(on);
    return answer.keep_archived === true;
  }
}
