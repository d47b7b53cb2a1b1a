// Backing up: every group key this device holds that the current version does not, 100 rows per
// request, each record marked as backed up only if it did not change while its row was on its way.
import type { PendingRecord } from "../../crypto/engine/backupRecords";
import { slices } from "../../crypto/engine/context";
import type { BackupContext } from "./context";
import type { KeyRing } from "./ring";
import { sealRow } from "./rows";
import type { BackupRow } from "./transport";
import type { Versions } from "./versions";

export const ROWS_PER_REQUEST = 100;
export const BACKUP_DEBOUNCE_MS = 750;
export const BACKUP_KEY_MISSING = "backup key missing";

export interface UploadHooks {
  /** Backs up the held signing key and refreshes the out-of-date escrow copies; never raises. */
  beforeRows(version: string | null): Promise<void>;
  /** Moves rows of older versions when a move is due; never raises. */
  afterRows(): Promise<void>;
}

export class Upload {
  private timer: unknown = null;
  private running: Promise<number> | null = null;

  constructor(
    private readonly ctx: BackupContext,
    private readonly ring: KeyRing,
    private readonly versions: Versions,
    private readonly hooks: UploadHooks,
  ) {}

  /** Backs up what is pending; answers the number of records still not backed up. One run at a time. */
  run(): Promise<number> {
    this.running ??= this.backUp().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  /** Runs a backup 750 ms after the first request; one timer at a time, failures ignored. */
  schedule(): void {
    const ctx = this.ctx;
    if (ctx.stopped || this.timer !== null) return;
    this.timer = ctx.setTimer(() => {
      this.timer = null;
      this.run().catch(() => undefined);
    }, BACKUP_DEBOUNCE_MS);
  }

  stop(): void {
    if (this.timer !== null) this.ctx.clearTimer(this.timer);
    this.timer = null;
  }

  private async backUp(): Promise<number> {
    const ctx = this.ctx;
    const version = await this.versions.current();
    await this.hooks.beforeRows(version);
    const pending = await ctx.locked(() => ctx.manager.backupRecords.pending(version));
    if (version === null) return pending.length;
    let left = pending.length;
    let sent = false;
    for (const slice of slices(pending, ROWS_PER_REQUEST)) {
      if (ctx.stopped) return left;
      const key = await this.ring.keyOf(version);
      if (!key) throw new Error(BACKUP_KEY_MISSING);
      const built = await ctx.locked(async () => {
        const out: { entry: PendingRecord; row: NonNullable<Awaited<ReturnType<typeof ctx.manager.backupRecords.row>>> }[] = [];
        for (const entry of slice) {
          const row = await ctx.manager.backupRecords.row(entry);
          if (row) out.push({ entry, row });
        }
        return out;
      });
      const rows: BackupRow[] = [];
      for (const { row } of built) {
        rows.push({ chat_id: row.chat_id, session_id: row.session_id, first_index: row.first_index, data: await sealRow(key, version, row) });
      }
      if (rows.length > 0) {
        await ctx.transport.putKeyBackup(version, rows);
        sent = true;
      }
      await ctx.locked(() => ctx.manager.backupRecords.markBackedUp(built.map((b) => b.entry), version));
      left -= slice.length;
    }
    if (!ctx.stopped) await this.hooks.afterRows();
    if (sent) ctx.options.onBackedUp?.();
    return left;
  }
}
