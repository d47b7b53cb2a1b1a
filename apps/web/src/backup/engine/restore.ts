// Restoring from the backup: pages of rows from the stored cursor, each row opened with its
// version's key and imported unless a copy that reaches as far back is held; and, once every
// version's key is held, marking as lost the messages whose sender device is gone.
import type { BackupContext } from "./context";
import type { KeyRing } from "./ring";
import { openRow, type RowPlain } from "./rows";

export const MAX_PAGES = 200;
export const RESTORE_GAP_MS = 30_000;

export class Restore {
  private timer: unknown = null;

  constructor(
    private readonly ctx: BackupContext,
    private readonly ring: KeyRing,
  ) {}

  /** Restores what the ring can open; answers the chats that got keys. */
  async run(): Promise<string[]> {
    const ctx = this.ctx;
    ctx.lastRestore = ctx.now();
    const chats = new Set<string>();
    let finished = false;
    for (let page = 0; page < MAX_PAGES && !ctx.stopped; page++) {
      if (await this.ring.isEmpty()) {
        finished = true;
        break;
      }
      const cursor = Number(await ctx.store.get<number>("backup-cursor")) || 0;
      const answer = await ctx.transport.keyBackupSessions(cursor);
      const rows = Array.isArray(answer?.sessions) ? answer.sessions : [];
      // Rows are opened with the lock free (Web Crypto is asynchronous); only the import and the
      // cursor move happen under it.
      const opened: { chatId: string; sessionId: string; version: string; plain: RowPlain; verified: boolean }[] = [];
      const protectedNow = (await ctx.choice())?.protect === true;
      for (const row of rows) {
        const version = row?.version;
        if (typeof version !== "string" || typeof row.chat_id !== "string" || typeof row.session_id !== "string") continue;
        const key = await this.ring.keyOf(version);
        if (!key) continue;
        const plain = await openRow(key, version, row.chat_id, row.session_id, row.data);
        if (!plain) continue;
        // A restored key counts as vouched for only when the row says its source was, and the
        // version's key never passed through the service, so nobody but the user's own devices
        // could have written the row.
        const verified = plain.verified === true && protectedNow && (await this.ring.isPrivate(version));
        opened.push({ chatId: row.chat_id, sessionId: row.session_id, version, plain, verified });
      }
      const next = Number(answer?.next);
      const done = await ctx.locked(async () => {
        const stored = Number(await ctx.store.get<number>("backup-cursor")) || 0;
        // Another restore moved the cursor meanwhile: this page is not applied twice.
        if (stored !== cursor) return false;
        for (const r of opened) {
          const current = r.version === ctx.currentVersion ? r.version : undefined;
          if (await ctx.manager.backupRecords.importRow(r.chatId, r.sessionId, r.plain, current, r.verified)) chats.add(r.chatId);
        }
        if (Number.isSafeInteger(next) && next > cursor) await ctx.store.set("backup-cursor", next);
        return answer?.more !== true;
      });
      if (done) {
        finished = true;
        break;
      }
    }
    if (chats.size > 0) await ctx.manager.forgetWanted([...chats]);
    if (finished) for (const chat of await this.markLost()) chats.add(chat);
    return [...chats];
  }

  /**
   * Restores after `delayMs`, unless stopped, a restore is already waiting, or (unless forced)
   * the last one started less than 30 s ago.
   */
  schedule(delayMs: number, force: boolean, onRestored: (chats: string[]) => void): void {
    const ctx = this.ctx;
    if (ctx.stopped || this.timer !== null) return;
    if (!force && ctx.now() - ctx.lastRestore < RESTORE_GAP_MS) return;
    this.timer = ctx.setTimer(() => {
      this.timer = null;
      this.run().then((chats) => chats.length > 0 && onRestored(chats), () => undefined);
    }, delayMs);
  }

  stop(): void {
    if (this.timer !== null) this.ctx.clearTimer(this.timer);
    this.timer = null;
  }

  /**
   * With every listed version's key held, a wanted key whose sender device is no longer listed
   * can never come: its messages are lost.
   */
  private async markLost(): Promise<string[]> {
    const ctx = this.ctx;
    const versions = [...ctx.checks.keys()];
    if (versions.length === 0) return [];
    for (const v of versions) if (!(await this.ring.holds(v))) return [];
    const missing = await ctx.locked(() => ctx.manager.backupRecords.stillMissing());
    const lost: { session: string; chat: string }[] = [];
    const lists = new Map<string, Set<string>>();
    for (const entry of missing) {
      let listed = lists.get(entry.sender_user!);
      if (!listed) {
        try {
          listed = new Set((await ctx.manager.devicesOf(entry.sender_user!, true)).map((d) => d.id));
        } catch {
          return [];
        }
        lists.set(entry.sender_user!, listed);
      }
      if (!listed.has(entry.sender_device!)) lost.push({ session: entry.session_id, chat: entry.chat_id });
    }
    if (lost.length === 0) return [];
    await ctx.manager.markLost(lost.map((l) => l.session));
    return [...new Set(lost.map((l) => l.chat))];
  }
}
