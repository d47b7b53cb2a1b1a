// The backup's pure rules, by tables: what counts as a PIN, passphrase or recovery code; which
// status line, button and prompt a status gives; which approval banner shows and when.
import { describe, expect, it } from "vitest";
import type { DeviceTrust, TrustedDevice } from "./engine/approval";
import { normaliseCode, normalisePin, PinKind } from "./engine/pinRules";
import type { BackupStatus } from "./engine/status";
import { approvalBanner, GRACE_MS } from "./approvalRules";
import { promptStep, restoreReason } from "./prompts";
import { cardButton, statusLine } from "./texts";

const status = (over: Partial<BackupStatus>): BackupStatus => ({
  accountKeeps: false,
  handsOver: false,
  hasKey: true,
  waitingForKey: false,
  cannotReadHistory: false,
  noHolder: false,
  restoreSkipped: false,
  pin: false,
  pinExhausted: false,
  pinAsked: false,
  otherDevices: 0,
  lockedUntil: null,
  pinAttemptsLeft: null,
  advancedProtection: false,
  supportCanRecover: false,
  recoveryCodeUntil: null,
  codeLockedUntil: null,
  pending: 0,
  mismatch: false,
  ...over,
});

describe("PINs, passphrases and codes", () => {
  it.each([
    ["123456", undefined, "123456"],
    ["12345", undefined, null],
    ["1".repeat(32), PinKind.Pin, "1".repeat(32)],
    ["1".repeat(33), PinKind.Pin, null],
    ["abcdefghij", undefined, "abcdefghij"],
    ["  ﬁne passphrase  ", PinKind.Passphrase, "fine passphrase"],
    ["1234567890", PinKind.Passphrase, null],
    ["1234567890", PinKind.Pin, "1234567890"],
    ["short", PinKind.Passphrase, null],
  ])("%j as %s reads as %j", (typed, kind, form) => {
    expect(normalisePin(typed, kind)).toBe(form);
  });

  it.each([
    ["abcde-fghij-klmn0-pqrst", "ABCDEFGHIJKLMNOPQRST"],
    ["aaaaa 11111 88888 22222", "AAAAAIIIIIBBBBB22222"],
    ["ABCDE-FGHIJ", null],
    ["ABCDE-FGHIJ-KLMNO-PQRST-U", null],
  ])("the code %j reads as %j", (typed, code) => {
    expect(normaliseCode(typed)).toBe(code);
  });
});

describe("the card and the prompts", () => {
  it.each([
    [{ accountKeeps: true }, "Your messages are backed up. Every device you sign in on can read your history.", null],
    [{ accountKeeps: true, pending: 3 }, "Backing up 3 message keys.", null],
    [{ hasKey: false, waitingForKey: true, pin: true, cannotReadHistory: true }, "This device does not have your backup key yet. Enter your backup PIN to read your earlier messages.", "Enter backup PIN"],
    [{ hasKey: false, waitingForKey: true, pin: true, noHolder: true }, "Your other devices do not have your newest backup key. Enter your backup PIN to keep backing up new messages.", "Enter backup PIN"],
    [{ hasKey: false, waitingForKey: true }, "This device is waiting for your newest backup key from another of your devices.", null],
    [{ pin: true }, "Your message keys are backed up, and your backup PIN can restore them on a new device.", "Change backup PIN"],
    [{ pinExhausted: true }, "Your message keys are backed up. Your backup PIN stopped working after too many wrong tries, so set a new one.", "Set backup PIN"],
    [{}, "Your message keys are backed up. Set a backup PIN so you can restore them if you lose every device.", "Set backup PIN"],
    [{ mismatch: true }, "Your backup on the server does not match your backup key, so Tovel stopped backing up to it.", "Set backup PIN"],
    [{ recoveryCodeUntil: "2030-01-01T00:00:00Z", accountKeeps: true }, "Your messages are backed up. Every device you sign in on can read your history.", "Enter recovery code"],
  ])("%j says %j with the button %j", (over, line, button) => {
    expect(statusLine(status(over))).toBe(line);
    expect(cardButton(status(over))).toBe(button);
  });

  const memory = { codeSheetOpened: false, waiting: false, sheetOpen: false };
  it.each([
    ["a device that can only restore with the PIN waits for the key first", { hasKey: false, waitingForKey: true, pin: true, cannotReadHistory: true }, memory, [{ kind: "wait" }]],
    ["after the user declined restoring, the banner shows", { hasKey: false, waitingForKey: true, pin: true, cannotReadHistory: true, restoreSkipped: true }, memory, [{ kind: "banner", reason: "locked" }]],
    ["a device behind on the key gets the banner", { hasKey: false, waitingForKey: true, pin: true, noHolder: true }, memory, [{ kind: "banner", reason: "behind" }]],
    ["a holder without PIN or account copy is asked to set one", {}, memory, [{ kind: "clear", handedOver: true }, { kind: "open", sheet: "set" }]],
    ["the PIN prompt answered once never opens again", { pinAsked: true }, memory, [{ kind: "clear", handedOver: true }]],
    ["with the account copy nothing opens", { accountKeeps: true, handsOver: true }, memory, [{ kind: "clear", handedOver: true }]],
    ["an open recovery opens the code sheet once", { recoveryCodeUntil: "2030-01-01T00:00:00Z", pinAsked: true }, memory, [{ kind: "clear", handedOver: true }, { kind: "open", sheet: "code" }]],
    ["and not twice", { recoveryCodeUntil: "2030-01-01T00:00:00Z", pinAsked: true }, { ...memory, codeSheetOpened: true }, [{ kind: "clear", handedOver: true }]],
  ])("%s", (_name, over, mem, steps) => {
    expect(promptStep(status(over), mem)).toEqual(steps);
  });

  it("gives no restore reason while the account copy holds the key", () => {
    expect(restoreReason(status({ accountKeeps: true, waitingForKey: true, pin: true, cannotReadHistory: true }))).toBeNull();
  });
});

describe("the approval banner", () => {
  const now = Date.parse("2030-06-01T12:00:00Z");
  const device = (id: string, over: Partial<TrustedDevice>): TrustedDevice => ({
    id,
    user_id: "u",
    name: id,
    platform: "desktop",
    curve25519: "c",
    ed25519: "e",
    created_at: new Date(now - 3600_000).toISOString(),
    approved: true,
    current: false,
    code: "00000 00000 00000 00000 00000 00000 00000 00000",
    ...over,
  });
  const trust = (over: Partial<DeviceTrust>, devices: TrustedDevice[]): DeviceTrust => ({
    approved: true,
    canApprove: true,
    hasKey: true,
    automatic: false,
    code: "x",
    devices,
    ...over,
  });

  it.each([
    ["this device waits for approval", trust({ approved: false, canApprove: false }, [device("me", { current: true, approved: false })]), "approve-this"],
    ["another device waits", trust({}, [device("me", { current: true }), device("new", { approved: false })]), "new-device"],
    ["a new device gets its grace period to approve itself", trust({ automatic: true }, [device("me", { current: true, created_at: new Date(now - 7200_000).toISOString() }), device("new", { approved: false, created_at: new Date(now - GRACE_MS / 2).toISOString() })]), null],
    ["after the grace period it is offered", trust({ automatic: true }, [device("me", { current: true, created_at: new Date(now - 7200_000).toISOString() }), device("new", { approved: false, created_at: new Date(now - GRACE_MS - 1).toISOString() })]), "new-device"],
    ["a new approved device is told of", trust({ automatic: true }, [device("me", { current: true, created_at: new Date(now - 7200_000).toISOString() }), device("new", {})]), "signed-in"],
    ["without a signing key nothing shows", trust({ hasKey: false, approved: false }, [device("me", { current: true, approved: false })]), null],
  ])("%s", (_name, t, kind) => {
    expect(approvalBanner(t, now, [])?.kind ?? null).toBe(kind);
  });

  it("does not tell of a device that was acknowledged", () => {
    const t = trust({ automatic: true }, [device("me", { current: true, created_at: new Date(now - 7200_000).toISOString() }), device("new", {})]);
    expect(approvalBanner(t, now, ["new"])).toBeNull();
  });
});
