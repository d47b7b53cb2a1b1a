// Devices with the key backup for the backup's engine tests: one reference service per file, with
// an operator recovery key and a support token, so that every escrow path runs for real.
import { generateKeyPairSync, createHash } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll } from "vitest";
import { initCrypto } from "../../../crypto/module";
import { engineDevice, stopEngines, type EngineDevice } from "../../../crypto/engine/testing/devices";
import { TestService, type SignedIn } from "../../../crypto/engine/testing/service";
import { KeyBackup } from "../backup";
import { apiBackupTransport, type BackupTransport } from "../transport";

export const SUPPORT_TOKEN = "support-token-of-the-backup-tests";

export interface BackupDevice extends EngineDevice {
  backup: KeyBackup;
  restored: string[];
}

const backups: KeyBackup[] = [];

export function backupServiceForFile(): { readonly svc: TestService; readonly fingerprint: string } {
  const file = {} as { svc: TestService; fingerprint: string };
  beforeAll(async () => {
    await initCrypto();
    const dir = mkdtempSync(join(tmpdir(), "tovel-operator-"));
    const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
    writeFileSync(join(dir, "operator.pem"), privateKey.export({ type: "pkcs8", format: "pem" }));
    writeFileSync(join(dir, "support"), SUPPORT_TOKEN);
    file.fingerprint = createHash("sha256").update(publicKey.export({ type: "spki", format: "der" })).digest("hex");
    file.svc = await TestService.start(["--operator-key", join(dir, "operator.pem"), "--support-token-file", join(dir, "support")]);
    // An RSA key and a service start take well over the default on a busy machine.
  }, 60_000);
  afterAll(() => file.svc?.stop());
  afterEach(() => {
    for (const b of backups.splice(0)) b.stop();
    stopEngines();
  });
  return file;
}

/** A started engine with its key backup; timers never fire by themselves. `wrap` can fake failures. */
export async function backupDevice(who: SignedIn, fingerprint = "", wrap = (t: BackupTransport) => t): Promise<BackupDevice> {
  const device = await engineDevice(who);
  const restored: string[] = [];
  const backup = new KeyBackup({
    manager: device.manager,
    transport: wrap(apiBackupTransport(who.api)),
    store: device.store,
    pickleKey: async () => device.pickleKey,
    operatorKeyFingerprint: fingerprint,
    setTimer: () => null,
    clearTimer: () => undefined,
    onRestored: (chats) => restored.push(...chats),
  });
  backups.push(backup);
  return { ...device, backup, restored };
}

/** Starts support's recovery for an account and answers the code it gives. */
export async function supportRecovery(svc: TestService, email: string): Promise<string> {
  const res = await fetch(svc.url + "/support/recoveries", {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${SUPPORT_TOKEN}` },
    body: JSON.stringify({ email }),
  });
  if (!res.ok) throw new Error(`support recovery failed: ${res.status} ${await res.text()}`);
  return ((await res.json()) as { code: string }).code;
}
