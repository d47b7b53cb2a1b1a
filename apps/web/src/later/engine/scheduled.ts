// Scheduled messages. A message is encrypted for the chat's members when it is written and held
// by the service until its time; this device keeps the content sealed under `scheduled:` and the
// client id, with the members it was encrypted for. When the chat's members change before it goes,
// the content is encrypted again for the members of now and the held envelope replaced, so someone
// who left cannot read it and someone who joined can.
import { ApiError } from "../../api/errors";
import type { ChatRecord } from "../../api/types";
import type { Content } from "../../chat/content";
import type { ScheduledCopy, ScheduledItem, WireScheduled } from "../types";
import { instant, type LaterContext } from "./context";

export const CHAT_GONE = "This chat is no longer available.";
export const TEXT_ONLY = "Only text messages can be scheduled.";
const COPY = "scheduled:";

const memberIds = (chat: ChatRecord): string[] => (chat.members ?? []).map((m) => m.user?.id).filter((id): id is string => typeof id === "string").sort();
const sameMembers = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((id, i) => id === b[i]);

/** Reads a stored copy; a bare content object (no member list) counts as encrypted for nobody known. */
function readCopy(value: unknown): ScheduledCopy | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Partial<ScheduledCopy> & { type?: unknown };
  if (v.content && typeof v.content === "object") return { content: v.content, members: Array.isArray(v.members) ? v.members.filter((m): m is string => typeof m === "string") : [] };
  return typeof v.type === "string" ? { content: value as Content, members: [] } : null;
}

/**
 * The chat's own held messages: a reply held for one of its threads goes to the thread, so it is
 * listed with everything else on the Later screen but not among the chat's.
 */
export function chatScheduled(list: readonly ScheduledItem[], chatId: string): ScheduledItem[] {
  return list.filter((s) => s.chatId === chatId && !s.threadRoot);
}

export interface ScheduleOptions {
  threadRoot?: string;
  mentions?: string[];
}

export class Scheduled {
  /** Chats whose held messages are being encrypted again, so one change runs once at a time. */
  private readonly rewrapping = new Map<string, Promise<void>>();

  constructor(private readonly ctx: LaterContext) {}

  private async copyOf(clientId: string): Promise<ScheduledCopy | null> {
    return readCopy(await this.ctx.store.get(COPY + clientId).catch(() => undefined));
  }

  private async itemOf(w: WireScheduled): Promise<ScheduledItem> {
    const copy = await this.copyOf(w.client_id);
    return { id: w.id, chatId: w.chat_id, clientId: w.client_id, sendAt: instant(w.send_at), threadRoot: w.thread_root ?? null, content: copy?.content ?? null, failed: typeof w.failed === "string" ? w.failed : null };
  }

  /** Encrypts now, keeps the sealed copy, and hands the envelope to the service with its time. */
  async schedule(chatId: string, content: Content, sendAt: number, options: ScheduleOptions = {}): Promise<ScheduledItem> {
    if (content.type !== "text") throw new Error(TEXT_ONLY);
    const chat = await this.ctx.messaging.fullChat(chatId);
    if (!chat) throw new ApiError(404, CHAT_GONE);
    const clientId = this.ctx.uuid();
    const envelope = await this.ctx.crypto.encrypt(chat as never, content);
    const copy: ScheduledCopy = { content, members: memberIds(chat) };
    await this.ctx.store.set(COPY + clientId, copy);
    const body: Record<string, unknown> = { client_id: clientId, envelope, send_at: new Date(sendAt).toISOString() };
    if (options.threadRoot) body.thread_root = options.threadRoot;
    if (options.mentions?.length) body.mentions = options.mentions;
    let answer: WireScheduled;
    try {
      answer = await this.ctx.transport.schedule(chatId, body);
    } catch (error) {
      // Nothing is held on the service, so nothing is kept here either.
      await this.ctx.store.delete(COPY + clientId).catch(() => undefined);
      throw error;
    }
    const item = await this.itemOf(answer);
    await this.load().catch(() => undefined);
    return item;
  }

  /** Lists every held message with its local copy; copies the service no longer holds are dropped. */
  async load(): Promise<readonly ScheduledItem[]> {
    const wire = await this.ctx.transport.scheduled();
    const list = Array.isArray(wire) ? wire : [];
    const items = await Promise.all(list.map((w) => this.itemOf(w)));
    items.sort((a, b) => a.sendAt - b.sendAt);
    this.ctx.update({ scheduled: items });
    await this.dropStaleCopies(new Set(list.map((w) => w.client_id)));
    return items;
  }

  private async dropStaleCopies(held: ReadonlySet<string>): Promise<void> {
    const keys = await this.ctx.store.keys(COPY).catch(() => [] as string[]);
    await Promise.all(keys.filter((k) => !held.has(k.slice(COPY.length))).map((k) => this.ctx.store.delete(k).catch(() => undefined)));
  }

  /** The chat's own held messages (not those in threads). */
  forChat(chatId: string): ScheduledItem[] {
    return chatScheduled(this.ctx.state.scheduled ?? [], chatId);
  }

  async reschedule(id: string, sendAt: number): Promise<void> {
    await this.ctx.transport.reschedule(id, { send_at: new Date(sendAt).toISOString() });
    await this.load();
  }

  async cancel(id: string): Promise<void> {
    const item = this.ctx.state.scheduled?.find((s) => s.id === id);
    await this.ctx.transport.cancel(id);
    if (item) await this.ctx.store.delete(COPY + item.clientId).catch(() => undefined);
    await this.load();
  }

  async sendNow(id: string): Promise<void> {
    const item = this.ctx.state.scheduled?.find((s) => s.id === id);
    await this.ctx.transport.sendNow(id);
    await this.load().catch(() => undefined);
    if (!item) return;
    // A reply held for a thread lands in the thread, which the chat's own sync does not fetch.
    await Promise.all([
      this.ctx.messaging.syncChat(item.chatId).catch(() => undefined),
      item.threadRoot ? this.ctx.messaging.syncThread(item.chatId, item.threadRoot).catch(() => undefined) : undefined,
    ]);
  }

  /** `scheduled.updated`: a message that went leaves its copy behind no longer; a loaded list reloads. */
  async onUpdated(sent: string | null | undefined): Promise<void> {
    if (sent) await this.ctx.store.delete(COPY + sent).catch(() => undefined);
    if (this.ctx.state.scheduled) await this.load();
  }

  /**
   * A chat changed: when its members differ from those a held message of this device was
   * encrypted for, the message is encrypted again from its copy and the held envelope replaced.
   */
  membersChanged(chat: ChatRecord): Promise<void> {
    const held = (this.ctx.state.scheduled ?? []).some((s) => s.chatId === chat.id && s.content && !s.failed);
    if (!held) return Promise.resolve();
    const running = this.rewrapping.get(chat.id);
    if (running) return running.then(() => this.membersChanged(chat));
    const work = this.rewrap(chat.id).finally(() => this.rewrapping.delete(chat.id));
    this.rewrapping.set(chat.id, work);
    return work;
  }

  private async rewrap(chatId: string): Promise<void> {
    const items = (this.ctx.state.scheduled ?? []).filter((s) => s.chatId === chatId && !s.failed);
    const copies = (await Promise.all(items.map(async (item) => ({ item, copy: await this.copyOf(item.clientId) })))).filter((x) => x.copy);
    if (!copies.length) return;
    const chat = await this.ctx.messaging.fullChat(chatId);
    if (!chat) return;
    const now = memberIds(chat);
    for (const { item, copy } of copies) {
      if (sameMembers(copy!.members, now)) continue;
      const envelope = await this.ctx.crypto.encrypt(chat as never, copy!.content);
      try {
        await this.ctx.transport.reschedule(item.id, { envelope });
      } catch (error) {
        // Sent or deleted meanwhile: nothing is left to replace.
        if (error instanceof ApiError && error.status === 404) continue;
        throw error;
      }
      await this.ctx.store.set(COPY + item.clientId, { content: copy!.content, members: now } satisfies ScheduledCopy);
    }
  }
}
