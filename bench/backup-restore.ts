// Restoring 10,000 group session keys from the key backup on a new device, through the whole
// engine against the reference service (fetch the pages, open each row, import and store each
// key), against raw AES-256-GCM decryption of the same 10,000 rows in the same run. Printed
// ratio: restore / raw decryption.
import { GroupSession, InboundGroupSession, initCrypto } from "../apps/web/src/crypto/module";
import { CryptoManager } from "../apps/web/src/crypto/engine/manager";
import { MemoryStore } from "../apps/web/src/crypto/engine/store";
import { apiTransport } from "../apps/web/src/crypto/engine/transport";
import { TestService, type SignedIn } from "../apps/web/src/crypto/engine/testing/service";
import { KeyBackup } from "../apps/web/src/backup/engine/backup";
import { apiBackupTransport, type BackupRow } from "../apps/web/src/backup/engine/transport";
import { openBox } from "../apps/web/src/backup/engine/primitives";
import { KeySource } from "../apps/web/src/backup/engine/ring";
import { BACKUP_ROW } from "../apps/web/src/crypto/labels";

const KEYS = 10_000;
const ROUNDS = 3;

interface Device {
  manager: CryptoManager;
  backup: KeyBackup;
  store: MemoryStore;
}

async function device(who: SignedIn): Promise<Device> {
  const store = new MemoryStore();
  const pickleKey = crypto.getRandomValues(new Uint8Array(32));
  const manager = new CryptoManager({ userId: who.userId, store, transport: apiTransport(who.api), pickleKey: async () => pickleKey, setTimer: () => 0, clearTimer: () => undefined });
  await manager.start("Bench", "desktop");
  const backup = new KeyBackup({ manager, transport: apiBackupTransport(who.api), store, pickleKey: async () => pickleKey, setTimer: () => 0, clearTimer: () => undefined });
  return { manager, backup, store };
}

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!;

async function main(): Promise<void> {
  await initCrypto();
  const svc = await TestService.start();
  try {
    const ann = await svc.signUp("Bench");
    const first = await device(ann);
    await first.backup.ensureTrust();
    // 10,000 received group sessions, spread over 50 chats, as a long history leaves them.
    const key = first.manager["ctx" as never] as unknown as { pickleKey: Uint8Array };
    for (let i = 0; i < KEYS; i++) {
      const outbound = GroupSession.create();
      const inbound = InboundGroupSession.new(outbound.sessionKey());
      await first.store.set(`in:chat-${i % 50}:${inbound.sessionId()}`, {
        pickle: inbound.pickle(key.pickleKey),
        at: i,
        senderKey: first.manager.curve25519,
        senderUserId: ann.userId,
        senderDeviceId: first.manager.deviceId,
      });
      outbound.free();
      inbound.free();
    }
    const left = await first.backup.backupNow();
    if (left !== 0) throw new Error(`${left} keys were not backed up`);
    const version = first.backup.ctx.currentVersion!;
    const ring = await first.backup.ring.entries();
    const backupKey = Uint8Array.from(atob(ring[version]!), (c) => c.charCodeAt(0));

    // The rows as the service holds them, for the reference.
    const rows: BackupRow[] = [];
    for (let since = 0, more = true; more; ) {
      const page = await first.backup.ctx.transport.keyBackupSessions(since);
      rows.push(...page.sessions);
      since = page.next;
      more = page.more;
    }

    const restore: number[] = [];
    const raw: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      const fresh = await device(await svc.signIn(ann.email));
      // The new device takes the key from the account copy; the restore itself is what is timed.
      const { keys } = await fresh.backup.ctx.transport.releaseAccountKeys();
      await fresh.backup.ring.refreshChecks();
      await fresh.manager.locked(() => fresh.backup.ring.addKeys(keys, KeySource.Service));
      let t = performance.now();
      const chats = await fresh.backup.restoreBackup();
      restore.push(performance.now() - t);
      const stored = (await fresh.store.keys("in:")).length;
      if (stored !== KEYS || chats.length !== 50) throw new Error(`restored ${stored} keys in ${chats.length} chats`);
      fresh.backup.stop();
      fresh.manager.stop();

      t = performance.now();
      let opened = 0;
      for (const r of rows) if (await openBox(backupKey, r.data, [BACKUP_ROW, r.version, r.chat_id, r.session_id].join("\n"))) opened++;
      raw.push(performance.now() - t);
      if (opened !== KEYS) throw new Error(`opened ${opened} rows`);
    }
    const r = median(restore);
    const d = median(raw);
    console.log(`Restore of ${KEYS} session keys from the key backup (median of ${ROUNDS} rounds):`);
    console.log(`  through the engine (fetch ${Math.ceil(KEYS / 1000)} pages, open, import, store): ${r.toFixed(0)} ms`);
    console.log(`  raw AES-256-GCM decryption of the same rows:                ${d.toFixed(0)} ms`);
    console.log(`  ratio restore / raw: ${(r / d).toFixed(1)}`);
    first.backup.stop();
    first.manager.stop();
  } finally {
    await svc.stop();
  }
}

await main();
