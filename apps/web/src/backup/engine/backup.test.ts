// The key backup against the reference service: a new device reads a long history through the
// account copy at once, through the PIN, or through support's recovery code; wrong PINs and codes
// are counted and never add a key; device approval spreads to other people's view; starting over
// leaves the old backup unreadable; and damaged or swapped backups never replace a good key.
import { describe, expect, it, vi } from "vitest";
import { groupChat, sendContent, type EngineDevice, type TestChat } from "../../crypto/engine/testing/devices";
import type { MessageRecord } from "../../crypto/engine";
import { backupDevice, backupServiceForFile, supportRecovery, type BackupDevice } from "./testing/backupDevices";
import { BackupError } from "./errors";
import { KeySource } from "./ring";
import { Account } from "../../crypto/module";
import { deviceStatement } from "../../crypto/engine";
import { ApiError } from "../../api/errors";

const file = backupServiceForFile();
// Each PIN or code costs a scrypt of 32 MiB or more; a test runs several.
vi.setConfig({ testTimeout: 60_000 });

const send = (from: EngineDevice, chat: TestChat, body: string) => sendContent(from, chat, { type: "text", body });

async function bodyAt(device: EngineDevice, message: MessageRecord): Promise<string> {
  const outcome = await device.manager.decrypt(message);
  return outcome.ok ? String(outcome.content.body) : outcome.reason;
}

/** Ann with a first device that set up trust and a backup, in a chat with Bob holding a history. */
async function annWithHistory(messages = 3, fingerprint = ""): Promise<{ ann: BackupDevice; bob: BackupDevice; chat: TestChat; sent: MessageRecord[] }> {
  const ann = await backupDevice(await file.svc.signUp("Ann"), fingerprint);
  const bob = await backupDevice(await file.svc.signUp("Bob"));
  await ann.backup.ensureTrust();
  await bob.backup.ensureTrust();
  const chat = await groupChat(ann.who, [bob.who]);
  const sent: MessageRecord[] = [];
  for (let i = 0; i < messages; i++) sent.push(await send(i % 2 ? bob : ann, chat, `message ${i}`));
  await ann.manager.processToDevice();
  await bob.manager.processToDevice();
  for (const m of sent) expect(await bodyAt(ann, m)).toMatch(/^message/);
  await ann.backup.syncBackup();
  expect(await ann.backup.backupNow()).toBe(0);
  return { ann, bob, chat, sent };
}

describe("a new device", () => {
  it("reads the history at once through the account copy, and approves itself", async () => {
    const { ann, sent } = await annWithHistory(6);
    const status = await ann.backup.backupStatus();
    expect(status).toMatchObject({ accountKeeps: true, hasKey: true, pending: 0, advancedProtection: false });
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email));
    const trust = await fresh.backup.ensureTrust();
    expect(trust).toMatchObject({ approved: true, hasKey: true });
    await fresh.backup.syncBackup();
    for (const m of sent) expect(await bodyAt(fresh, m)).toMatch(/^message/);
    expect((await ann.manager.trustOf(ann.who.userId, true)).trusted[fresh.manager.deviceId]).toBe(true);
    // Signing out here loses nothing: the account copy holds every key.
    expect(await ann.backup.signOutCheck()).toEqual({ safe: true, via: "account" });
  });

  it("asks for the account copy again after an outage, and then reads the history", async () => {
    const { ann, sent } = await annWithHistory(2);
    let outage = true;
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email), "", (t) => ({
      ...t,
      releaseAccountKeys: () => (outage ? Promise.reject(new ApiError(503, "The service is busy.")) : t.releaseAccountKeys()),
    }));
    await fresh.backup.syncBackup();
    expect(fresh.backup.accountCopyUnreachable()).toBe(true);
    expect(await bodyAt(fresh, sent[0]!)).toBe("missing_key");
    outage = false;
    await fresh.backup.syncBackup();
    expect(fresh.backup.accountCopyUnreachable()).toBe(false);
    for (const m of sent) expect(await bodyAt(fresh, m)).toMatch(/^message/);
  });

  it("reads it after the PIN under advanced protection; wrong PINs count and add nothing", async () => {
    const { ann, sent } = await annWithHistory(3);
    await ann.backup.setBackupPin("135790");
    await ann.backup.setAdvancedProtection(true, "135790");
    const protectedStatus = await ann.backup.backupStatus();
    expect(protectedStatus).toMatchObject({ advancedProtection: true, handsOver: false, pin: true, hasKey: true });
    // The backup run and the move of older rows happen in the background; run them to the end.
    await ann.backup.backupNow();
    await ann.backup.protection.moveRows();
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email));
    expect(await fresh.backup.ensureTrust()).toMatchObject({ approved: false });
    await fresh.backup.syncBackup();
    expect(await bodyAt(fresh, sent[0]!)).toBe("missing_key");
    expect(await fresh.backup.backupStatus()).toMatchObject({ waitingForKey: true, pin: true, cannotReadHistory: true });
    const wrong = await fresh.backup.recoverWithPin("111111");
    expect(wrong).toMatchObject({ ok: false, reason: "wrong_pin" });
    expect(await fresh.backup.ring.isEmpty()).toBe(true);
    expect((await fresh.backup.backupStatus()).pinAttemptsLeft).toBe(9);
    const right = await fresh.backup.recoverWithPin("135790");
    expect(right.ok).toBe(true);
    for (const m of sent) expect(await bodyAt(fresh, m)).toMatch(/^message/);
    // The right PIN's proof cleared the count; the signing key came with the backup.
    expect(await fresh.backup.backupStatus()).toMatchObject({ hasKey: true, pinAttemptsLeft: 10 });
    expect((await fresh.backup.deviceTrust()).approved).toBe(true);
    expect(await fresh.backup.signOutCheck()).toEqual({ safe: true, via: "pin" });
  });

  it("reads it after a support recovery code, typed loosely; a wrong code is counted", async () => {
    const { ann, sent } = await annWithHistory(2, file.fingerprint);
    expect(await ann.backup.backupStatus()).toMatchObject({ supportCanRecover: true });
    const code = await supportRecovery(file.svc, ann.who.email);
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email), file.fingerprint);
    expect(await fresh.backup.recoverWithCode("abc")).toMatchObject({ ok: false, reason: "invalid" });
    expect(await fresh.backup.recoverWithCode("AAAAA-AAAAA-AAAAA-AAAAA")).toMatchObject({ ok: false, reason: "wrong_code" });
    const loose = code.toLowerCase().replace(/o/g, "0").replace(/i/g, "1").replace(/b/g, "8");
    expect((await fresh.backup.recoverWithCode(loose)).ok).toBe(true);
    for (const m of sent) expect(await bodyAt(fresh, m)).toMatch(/^message/);
    expect(await fresh.backup.recoverWithCode(code)).toMatchObject({ ok: false, reason: "none" });
  });
});

describe("device approval", () => {
  it("lets an approved device approve a new one; another person then trusts it without doing anything", async () => {
    const { ann, bob } = await annWithHistory(1);
    await ann.backup.setBackupPin("246800");
    await ann.backup.setAdvancedProtection(true, "246800");
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email));
    const before = await fresh.backup.ensureTrust();
    expect(before.approved).toBe(false);
    const seen = (await ann.backup.deviceTrust()).devices.find((d) => d.id === fresh.manager.deviceId)!;
    // Both devices show the same comparison value, long enough that no one can forge a match.
    expect(seen.code).toBe(before.code);
    expect(seen.code).toMatch(/^(\d{5} ){7}\d{5}$/);
    await ann.backup.approveDevice(fresh.manager.deviceId);
    expect((await bob.manager.trustOf(ann.who.userId, true)).trusted[fresh.manager.deviceId]).toBe(true);
    await fresh.manager.processToDevice();
    expect((await fresh.backup.deviceTrust()).canApprove).toBe(true);
    await expect(fresh.backup.approveDevice("not-a-device")).rejects.toThrow("That device is no longer signed in.");
  });

  it("never trusts a device whose approval the service forged", async () => {
    const { ann, bob } = await annWithHistory(1);
    await ann.backup.setBackupPin("246800");
    await ann.backup.setAdvancedProtection(true, "246800");
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email));
    await fresh.backup.ensureTrust();
    const forger = Account.create();
    const me = (await fresh.manager.devicesOf(ann.who.userId, true)).find((d) => d.id === fresh.manager.deviceId)!;
    await fresh.who.api.request("POST", `/api/devices/${me.id}/signature`, { signature: forger.sign(deviceStatement(me)) });
    forger.free();
    expect((await bob.manager.trustOf(ann.who.userId, true)).trusted[me.id]).toBe(false);
    expect((await fresh.backup.deviceTrust()).approved).toBe(false);
  });

  it("refuses an approval from a device that does not hold the signing key", async () => {
    const { ann } = await annWithHistory(1);
    await ann.backup.setBackupPin("246800");
    await ann.backup.setAdvancedProtection(true, "246800");
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email));
    await fresh.backup.ensureTrust();
    await expect(fresh.backup.approveDevice(ann.manager.deviceId)).rejects.toThrow(new BackupError("This device cannot approve other devices yet."));
  });
});

describe("safety numbers", () => {
  it("match on both sides; a verified mark ends when the other person's key changes", async () => {
    const { ann, bob } = await annWithHistory(1);
    const [fromAnn] = await ann.backup.safety.numbers(bob.who.userId);
    const [fromBob] = await bob.backup.safety.numbers(ann.who.userId);
    expect(fromAnn!.number).toBe(fromBob!.number);
    expect(fromAnn!.number).toMatch(/^(\d{5} ){11}\d{5}$/);
    const shown = await ann.backup.safety.view(bob.who.userId);
    expect(await ann.backup.safety.markVerified(bob.who.userId, shown.value)).toBe(true);
    expect(await ann.backup.safety.isVerified(bob.who.userId)).toBe(true);
    // Bob starts over on a new device: his signing key changes.
    const bobNew = await backupDevice(await file.svc.signIn(bob.who.email));
    bob.backup.stop();
    bob.manager.stop();
    await file.svc.caller(bob.who.token).request("DELETE", `/api/devices/${bob.manager.deviceId}`);
    await bobNew.backup.startOver();
    ann.manager.forgetDevices(bob.who.userId);
    expect(await ann.backup.safety.isVerified(bob.who.userId)).toBe(false);
    const [changed] = await ann.backup.safety.numbers(bob.who.userId);
    expect(changed!.number).not.toBe(fromAnn!.number);
    // A mark made on the numbers shown before the change vouches for nothing.
    expect(await ann.backup.safety.markVerified(bob.who.userId, shown.value)).toBe(false);
    expect((await ann.backup.safety.view(bob.who.userId)).verified).toBe(false);
  });
});

describe("starting over", () => {
  it("makes a backup whose key cannot open the old rows, and takes none of the old history", async () => {
    const { ann, sent } = await annWithHistory(3);
    await ann.backup.setBackupPin("975310");
    await ann.backup.setAdvancedProtection(true, "975310");
    await ann.backup.backupNow();
    await ann.backup.protection.moveRows();
    const oldVersion = ann.backup.ctx.currentVersion!;
    // The old device is gone; a new one starts over.
    await file.svc.caller(ann.who.token).request("DELETE", `/api/devices/${ann.manager.deviceId}`);
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email));
    await fresh.backup.ensureTrust();
    const after = await fresh.backup.startOver();
    expect(after).toMatchObject({ approved: true, canApprove: true });
    await fresh.backup.syncBackup();
    const newVersion = fresh.backup.ctx.currentVersion!;
    expect(newVersion).not.toBe(oldVersion);
    expect(await fresh.backup.ring.holds(oldVersion)).toBe(false);
    expect(await bodyAt(fresh, sent[0]!)).toBe("missing_key");
    // Every row under the new version opens with the new key, and none of them is an old session.
    const oldSessions = new Set(sent.map((m) => m.envelope!.session_id));
    const { sessions } = await fresh.backup.ctx.transport.keyBackupSessions(0);
    for (const row of sessions.filter((r) => r.version === newVersion)) expect(oldSessions.has(row.session_id)).toBe(false);
    expect(sessions.some((r) => r.version === oldVersion)).toBe(true);
  });
});

describe("bad backups", () => {
  it("skips a row that does not decrypt and never replaces a held key with a worse copy", async () => {
    const { ann, sent } = await annWithHistory(2);
    const version = ann.backup.ctx.currentVersion!;
    const fresh = await backupDevice(await file.svc.signIn(ann.who.email));
    // A row for a real session whose data is garbage, and a row that copies another's data.
    const [good] = (await fresh.backup.ctx.transport.keyBackupSessions(0)).sessions;
    await fresh.backup.ctx.transport.putKeyBackup(version, [{ chat_id: good!.chat_id, session_id: "forged-session", first_index: 0, data: good!.data }]);
    await fresh.backup.ctx.transport.putKeyBackup(version, [{ chat_id: "other-chat", session_id: "junk", first_index: 0, data: "AAAA" }]);
    await fresh.backup.ensureTrust();
    await fresh.backup.syncBackup();
    for (const m of sent) expect(await bodyAt(fresh, m)).toMatch(/^message/);
    expect(await fresh.store.keys("in:other-chat")).toEqual([]);
  });

  it("does not use a key whose check the service swapped, and says so", async () => {
    const { ann } = await annWithHistory(1);
    const version = ann.backup.ctx.currentVersion!;
    // The service lists the version with a check of another key: the held key no longer counts.
    const original = ann.backup.ctx.transport.keyBackup.bind(ann.backup.ctx.transport);
    ann.backup.ctx.transport.keyBackup = async () => {
      const list = await original();
      return { ...list, versions: list.versions.map((v) => (v.id === version ? { ...v, check: "c3dhcHBlZCBjaGVjayBvZiBhbm90aGVyIGtleSE=" } : v)) };
    };
    await ann.backup.ring.refreshChecks();
    expect(await ann.backup.ring.holds(version)).toBe(false);
    expect(await ann.backup.ring.addKeys({ [version]: "c3dhcHBlZCBrZXkgb2YgZXhhY3RseSAzMiBieXRlcyE=" }, KeySource.Own)).toEqual([]);
    expect((await ann.backup.backupStatus()).mismatch).toBe(true);
  });
});
