// What the key backup needs of the group keys this device holds: the records not yet in the
// current backup version, each exported at its first known index; marking them as backed up; and
// storing a key restored from the backup without ever replacing a copy that reaches as far back.
// Every method here runs under the manager's lock (the caller holds it) and reaches no service.
import { InboundGroupSession } from "../module";
import { release, type EngineContext } from "./context";
import { chatOfInboundKey, inboundKey, type GroupKeys, type InboundFields } from "./groups";
import type { InboundRecord, WantedEntry } from "./types";

/** A record to back up, with the pickle it had when it was read. */
export interface PendingRecord {
  key: string;
  chatId: string;
  pickle: string;
}

/** The clear fields of a backup row and the plaintext the backup encrypts for it. */
export interface RowContent {
  chat_id: string;
  session_id: string;
  first_index: number;
  plain: { session_key: string; sender_key: string; sender_user: string; sender_device: string; verified?: true };
}

export class BackupRecords {
  constructor(
    private readonly ctx: EngineContext,
    private readonly groups: GroupKeys,
  ) {}

  /** The records whose `backedUp` is not `version`, in key order. */
  async pending(version: string | null): Promise<PendingRecord[]> {
    const out: PendingRecord[] = [];
    for (const key of await this.ctx.store.keys("in:")) {
      const record = await this.ctx.store.get<InboundRecord>(key);
      if (!record || typeof record.pickle !== "string") continue;
      if (version !== null && record.backedUp === version) continue;
      out.push({ key, chatId: chatOfInboundKey(key), pickle: record.pickle });
    }
    return out;
  }

  /** The row of a pending record if it still has the pickle it was read with, else null. */
  async row(entry: PendingRecord): Promise<RowContent | null> {
    const record = await this.ctx.store.get<InboundRecord>(entry.key);
    if (!record || record.pickle !== entry.pickle) return null;
    let session: InboundGroupSession | null = null;
    try {
      session = InboundGroupSession.unpickle(record.pickle, this.ctx.pickleKey);
      const first = session.firstKnownIndex();
      const exported = session.exportAt(first);
      if (exported === undefined) return null;
      const plain: RowContent["plain"] = {
        session_key: exported,
        sender_key: record.senderKey,
        sender_user: record.senderUserId,
        sender_device: record.senderDeviceId,
      };
      if (!record.unverified) plain.verified = true;
      return { chat_id: entry.chatId, session_id: session.sessionId(), first_index: first, plain };
    } catch {
      return null;
    } finally {
      release(session);
    }
  }

  /** Marks records as held by `version`, each only if its pickle is still the one backed up. */
  async markBackedUp(entries: readonly PendingRecord[], version: string): Promise<void> {
    for (const entry of entries) {
      const record = await this.ctx.store.get<InboundRecord>(entry.key);
      if (!record || record.pickle !== entry.pickle || record.backedUp === version) continue;
      await this.ctx.store.set(entry.key, { ...record, backedUp: version });
    }
  }

  /**
   * Stores a key read from the backup. It is skipped when it does not import, names another
   * session, or a stored copy with the same sender key reaches as far back; a copy from another
   * sender never replaces the stored one. Answers whether it was stored.
   */
  async importRow(
    chatId: string,
    sessionId: string,
    plain: RowContent["plain"],
    backedUp: string | undefined,
    verified: boolean,
  ): Promise<boolean> {
    let session: InboundGroupSession | null = null;
    try {
      session = InboundGroupSession.import(plain.session_key);
      if (session.sessionId() !== sessionId) return false;
      const existing = await this.groups.inbound(chatId, sessionId);
      if (existing && !(existing.senderKey === plain.sender_key && session.firstKnownIndex() < firstIndex(existing, this.ctx.pickleKey))) {
        return false;
      }
      const fields: InboundFields = {
        senderKey: plain.sender_key,
        senderUserId: plain.sender_user,
        senderDeviceId: plain.sender_device,
        forwarded: true,
      };
      if (existing?.sharedAt) fields.sharedAt = existing.sharedAt;
      if (backedUp !== undefined) fields.backedUp = backedUp;
      if (!verified) fields.unverified = true;
      await this.groups.storeInbound(chatId, session, fields);
      return true;
    } catch {
      return false;
    } finally {
      release(session);
    }
  }

  /** Wanted entries not marked lost whose sender is known and whose key is still missing. */
  async stillMissing(): Promise<WantedEntry[]> {
    const out: WantedEntry[] = [];
    for (const entry of await this.groups.wantedEntries()) {
      if (entry.lost || !entry.sender_user || !entry.sender_device) continue;
      if (await this.ctx.store.get(inboundKey(entry.chat_id, entry.session_id))) continue;
      out.push(entry);
    }
    return out;
  }

  /** Whether forwarded history ever reached this device. */
  async historyReceived(): Promise<boolean> {
    return (await this.ctx.store.get("history-received")) === true;
  }
}

function firstIndex(record: InboundRecord, pickleKey: Uint8Array): number {
  let session: InboundGroupSession | null = null;
  try {
    session = InboundGroupSession.unpickle(record.pickle, pickleKey);
    return session.firstKnownIndex();
  } catch {
    return Number.POSITIVE_INFINITY;
  } finally {
    release(session);
  }
}
