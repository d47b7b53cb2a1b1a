// The rules that decide, from a fresh backup status, what the backup screens show by themselves:
// the restore reason, the chat-list banner, and which sheet opens. Pure functions; the feature
// runs them and the screens render their answer.
import type { BackupStatus } from "./engine/status";

export type RestoreReason = "locked" | "behind";
export type Sheet = "set" | "reset" | "change" | "recover" | "code" | "protection";

/** Only when the account copy cannot help, the device waits for the key and the PIN holds it. */
export function restoreReason(s: BackupStatus): RestoreReason | null {
  if (s.accountKeeps || !s.waitingForKey || !s.pin) return null;
  if (s.cannotReadHistory) return "locked";
  if (s.noHolder) return "behind";
  return null;
}

/** What a prompt check does, given the status and what already happened in this run. */
export type PromptStep =
  | { kind: "banner"; reason: RestoreReason }
  | { kind: "clear"; handedOver: boolean }
  | { kind: "open"; sheet: Sheet }
  | { kind: "wait" }
  | { kind: "none" };

export interface PromptMemory {
  codeSheetOpened: boolean;
  waiting: boolean;
  sheetOpen: boolean;
}

export function promptStep(s: BackupStatus, memory: PromptMemory): PromptStep[] {
  const reason = restoreReason(s);
  const steps: PromptStep[] = [];
  if (reason === "behind") return [{ kind: "banner", reason }];
  if (reason === null) steps.push({ kind: "clear", handedOver: s.hasKey });
  if (s.recoveryCodeUntil && !memory.codeSheetOpened) return [...steps, { kind: "open", sheet: "code" }];
  if (reason === "locked") {
    if (s.restoreSkipped) return [{ kind: "banner", reason }];
    if (!memory.waiting && !memory.sheetOpen) return [{ kind: "wait" }];
    return [{ kind: "none" }];
  }
  if (s.hasKey && !s.pin && !s.pinAsked && !s.accountKeeps && !s.handsOver && !s.advancedProtection) {
    return [...steps, { kind: "open", sheet: "set" }];
  }
  return steps.length ? steps : [{ kind: "none" }];
}
