// Receipts: delivery acknowledgements this device sends, batched, and the read and delivery
// markers other members' receipts move. Markers only ever move forward; the chat list holds them
// and the timeline derives each own message's ticks from them.
import type { ChatRecord } from "../../api/types";
import type { MessagingContext } from "./context";

export const ACK_DELAY_MS = 1500;
export const ACK_BATCH = 500;

export interface ReceiptNotice {
  chat_id: string;
  user_id: string;
  read_seq?: number;
  delivered_seq?: number;
}

export class Receipts {
  private readonly pending = new Map<string, number>();
  private timer: unknown = null;

  constructor(private readonly ctx: MessagingContext) {}

  stop(): void {
    if (this.timer !== null) this.ctx.clearTimer(this.timer);
    this.timer = null;
  }

  /** Queues "delivered up to `seq`" for a chat; queued acknowledgements go together shortly after. */
  queueDelivered(chatId: string, seq: number): void {
    if (seq > (this.pending.get(chatId) ?? 0)) this.pending.set(chatId, seq);
    if (this.timer !== null || this.ctx.stopped) return;
    this.timer = this.ctx.setTimer(() => {
      this.timer = null;
      void this.postAcks();
    }, ACK_DELAY_MS);
  }

  /** Sends the queued acknowledgements; a batch that fails is queued again for the next time. */
  async postAcks(): Promise<void> {
    const acks = [...this.pending].map(([chat_id, seq]) => ({ chat_id, seq }));
    this.pending.clear();
    for (let i = 0; i < acks.length; i += ACK_BATCH) {
      const batch = acks.slice(i, i + ACK_BATCH);
      try {
        await this.ctx.transport.deliveredMany(batch);
      } catch {
        for (const a of batch) if (a.seq > (this.pending.get(a.chat_id) ?? 0)) this.pending.set(a.chat_id, a.seq);
      }
    }
  }

  /** After a sync: tells the service this device has the chat up to its newest message. */
  async deliveredAfterSync(chatId: string): Promise<void> {
    const chat = this.ctx.chat(chatId);
    if (!chat) return;
    const member = chat.members?.find((m) => m.user.id === this.ctx.me);
    const last = Number(chat.last_seq ?? 0);
    if (last > (member?.delivered_seq ?? 0)) await this.ctx.transport.delivered(chatId, last).catch(() => undefined);
  }

  /** A member's receipt: their markers move forward; the user's own read receipt reads the chat. */
  onReceipt(p: ReceiptNotice): void {
    this.ctx.chats.change(p.chat_id, (chat) => {
      let next: ChatRecord = {
        ...chat,
        members: chat.members?.map((m) =>
          m.user.id === p.user_id
            ? { ...m, read_seq: Math.max(m.read_seq ?? 0, p.read_seq ?? 0), delivered_seq: Math.max(m.delivered_seq ?? 0, p.delivered_seq ?? 0, p.read_seq ?? 0) }
            : m,
        ),
      };
      if (p.user_id === this.ctx.me && (p.read_seq ?? 0) > Number(chat.read_seq ?? 0)) next = { ...next, unread: 0, read_seq: p.read_seq, marked_unread: false };
      return next;
    });
  }
}
