// Messages that are waiting for their key. The timeline keeps each such message record here; when
// keys arrive for a chat (from to-device messages or a backup restore) it decrypts them again and
// replaces what it shows.
import type { DecryptOutcome, MessageRecord } from "./types";

const RETRIED: ReadonlySet<string> = new Set(["missing_key", "lost"]);

export class WaitingMessages {
  private readonly byChat = new Map<string, Map<string, MessageRecord>>();

  /** Keeps a message whose outcome may change when a key arrives, and forgets one that will not. */
  note(message: MessageRecord, outcome: DecryptOutcome): void {
    const waits = !outcome.ok && RETRIED.has(outcome.reason);
    let chat = this.byChat.get(message.chat_id);
    if (!waits) {
      chat?.delete(message.id);
      if (chat && chat.size === 0) this.byChat.delete(message.chat_id);
      return;
    }
    if (!chat) this.byChat.set(message.chat_id, (chat = new Map()));
    chat.set(message.id, message);
  }

  waiting(chatId: string): MessageRecord[] {
    return [...(this.byChat.get(chatId)?.values() ?? [])];
  }

  /**
   * Decrypts the waiting messages of these chats again and answers the new outcome of each, by
   * message id. Messages that now decrypt, or fail for good, stop waiting.
   */
  async retry(chatIds: readonly string[], decrypt: (message: MessageRecord) => Promise<DecryptOutcome>): Promise<Map<string, DecryptOutcome>> {
    const results = new Map<string, DecryptOutcome>();
    for (const chatId of new Set(chatIds)) {
      for (const message of this.waiting(chatId)) {
        const outcome = await decrypt(message);
        this.note(message, outcome);
        results.set(message.id, outcome);
      }
    }
    return results;
  }
}
