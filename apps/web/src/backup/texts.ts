// What the backup's screens say, and the pure rules that choose among the texts. The sentences
// are the system's own and are used exactly as they stand.
import type { BackupStatus } from "./engine/status";
import { restoreReason } from "./prompts";
import type { DeviceRecord } from "../crypto/engine";

/** "device" in the desktop host, "browser" on the web. */
export type DeviceWord = "device" | "phone" | "browser";

/** The time of day when it is today, else the weekday, " at " and the time. */
export function whenText(iso: string, now = new Date()): string {
  const at = new Date(iso);
  const time = at.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
  if (at.toDateString() === now.toDateString()) return time;
  return `${at.toLocaleDateString("en-GB", { weekday: "long" })} at ${time}`;
}

export const CARD = {
  heading: "Message backup",
  loading: "Checking your backup.",
  failed: "Tovel could not check your backup.",
  mismatch: "Your backup on the server does not match your backup key, so Tovel stopped backing up to it.",
  protection: "Advanced protection",
  protectionOn: "On. Only your devices and your backup PIN can restore your history. Tovel support cannot help.",
  protectionOffKept: "Off. Every device you sign in on can read your history, and Tovel support can help if you lose every device.",
  protectionOff: "Off. If you lose every device and forget your backup PIN, Tovel support can help you get your history back.",
  turnedOff: "Advanced protection is off. Tovel support can help recover your history.",
  changeFailed: "Tovel could not change advanced protection. Try again.",
} as const;

/** What the service can read under each choice; shown with advanced protection, in plain words. */
export const THREAT = {
  off: "While advanced protection is off, Tovel's servers keep a copy of your backup key, so whoever runs them can read the keys in your backup, and with them your message history.",
  on: "With advanced protection on, the servers keep your backup key only locked with your backup PIN. Whoever runs them could try PIN after PIN, so a long passphrase protects you best.",
} as const;

/** The card's status line, first matching. */
export function statusLine(s: BackupStatus): string {
  const backingUp = s.hasKey && s.pending > 0 ? `Backing up ${s.pending} message ${s.pending === 1 ? "key" : "keys"}.` : null;
  if (s.mismatch) return CARD.mismatch;
  if (s.accountKeeps) return s.hasKey ? (backingUp ?? "Your messages are backed up. Every device you sign in on can read your history.") : "This device is getting your message history.";
  if (restoreReason(s) === "behind") return "Your other devices do not have your newest backup key. Enter your backup PIN to keep backing up new messages.";
  if (s.waitingForKey && !s.cannotReadHistory) return "This device is waiting for your newest backup key from another of your devices.";
  if (s.waitingForKey) {
    return s.pin
      ? "This device does not have your backup key yet. Enter your backup PIN to read your earlier messages."
      : "This device is waiting for your backup key from another of your devices.";
  }
  if (backingUp) return backingUp;
  if (s.pinExhausted) return "Your message keys are backed up. Your backup PIN stopped working after too many wrong tries, so set a new one.";
  if (s.pin) return "Your message keys are backed up, and your backup PIN can restore them on a new device.";
  return "Your message keys are backed up. Set a backup PIN so you can restore them if you lose every device.";
}

export function extraLines(s: BackupStatus, now = new Date()): string[] {
  const lines: string[] = [];
  if (s.lockedUntil) lines.push(`After too many wrong PINs, you can try again at ${whenText(s.lockedUntil, now)}.`);
  if (s.recoveryCodeUntil) lines.push(`Tovel support started a recovery of your message history. The recovery code works until ${whenText(s.recoveryCodeUntil, now)}.`);
  return lines;
}

export type CardButton = "Enter recovery code" | "Enter backup PIN" | "Change backup PIN" | "Set backup PIN" | null;

export function cardButton(s: BackupStatus): CardButton {
  if (s.recoveryCodeUntil) return "Enter recovery code";
  if (s.accountKeeps && !s.advancedProtection) return null;
  if (s.waitingForKey) return s.pin ? "Enter backup PIN" : null;
  if (s.pin) return "Change backup PIN";
  if (s.handsOver && !s.advancedProtection) return null;
  return "Set backup PIN";
}

export function protectionDetail(s: BackupStatus): string {
  if (s.advancedProtection) return CARD.protectionOn;
  return s.accountKeeps ? CARD.protectionOffKept : CARD.protectionOff;
}

// ---- The PIN sheet ----

export const PIN_KINDS = {
  pin: { label: "Backup PIN", rule: "Use 6 or more digits.", mismatch: "The two PINs do not match.", other: "Use a passphrase instead", what: "backup PIN" },
  passphrase: {
    label: "Backup passphrase",
    rule: "Use 10 or more characters, not only digits.",
    mismatch: "The two passphrases do not match.",
    other: "Use a PIN instead",
    what: "backup passphrase",
  },
} as const;

export const PIN_SHEET = {
  titles: { set: "Set a backup PIN", reset: "Set a new backup PIN", change: "Change your backup PIN", recover: "Restore your messages" },
  intro: {
    set: "If you lose all your devices, your backup PIN restores your messages on a new one. If you also forget the PIN, Tovel support can help you recover them unless you turn on Advanced protection. Pick one you do not use to sign in if you can.",
    reset: "Your messages are restored. Set a new backup PIN so you can restore them yourself if this happens again.",
    change: "If you lose all your devices, your backup PIN restores your messages on a new one. Pick one you do not use to sign in if you can.",
    recover: "Enter your backup PIN to read the messages from your other devices.",
  },
  again: "Enter it again",
  restore: "Restore",
  restoring: "Restoring",
  save: "Set PIN",
  saving: "Saving",
  useCode: "Use a recovery code from Tovel support",
  notNow: "Not now",
  cancel: "Cancel",
  restored: "Your messages are restored.",
  unreachable: "Tovel could not reach the server. Try again.",
} as const;

export function recoverIntro(reason: "locked" | "behind" | null, word: DeviceWord): string {
  if (reason === "locked") return `This ${word} cannot read messages from before you signed in here. ${PIN_SHEET.intro.recover}`;
  if (reason === "behind") return "Your other devices do not have your newest backup key. Enter your backup PIN to keep backing up new messages.";
  return PIN_SHEET.intro.recover;
}

export function pinRecoverError(reason: string, lockedUntil: string | null, now = new Date()): string {
  if (reason === "none") return "No backup PIN is set for your account.";
  if (reason === "exhausted") return "Too many wrong PINs were tried, so your backup PIN no longer works. Use another of your devices, or a recovery code from Tovel support if you have one.";
  if (reason === "locked" && lockedUntil) return `Too many wrong PINs. You can try again at ${whenText(lockedUntil, now)}.`;
  if (lockedUntil) return `That PIN is not right. You can try again at ${whenText(lockedUntil, now)}.`;
  return "That PIN is not right. Check it and try again.";
}

/** How many tries are left, as a hint beside the error (the service's own count). */
export function triesLeftText(left: number | undefined | null): string | null {
  if (typeof left !== "number" || left < 0) return null;
  if (left === 0) return "No more tries are left for this PIN.";
  return left === 1 ? "1 more wrong PIN and your backup PIN stops working for good." : `${left} more wrong PINs and your backup PIN stops working for good.`;
}

// ---- The recovery code sheet ----

export const CODE_SHEET = {
  title: "Use a recovery code",
  intro: "Enter the recovery code Tovel support gave you after checking who you are. It works once, for 72 hours.",
  label: "Recovery code",
  placeholder: "XXXXX-XXXXX-XXXXX-XXXXX",
} as const;

export function codeError(reason: string, lockedUntil: string | null, now = new Date()): string {
  if (reason === "invalid") return "A recovery code has 20 letters and numbers.";
  if (reason === "none") return "There is no recovery code for your account, or it has expired. Ask Tovel support for a new one.";
  if (reason === "exhausted") return "Too many wrong codes were tried, so this code no longer works. Ask Tovel support for a new one.";
  if (reason === "locked" && lockedUntil) return `Too many wrong codes. You can try again at ${whenText(lockedUntil, now)}.`;
  if (lockedUntil) return `That code is not right. You can try again at ${whenText(lockedUntil, now)}.`;
  return "That code is not right. Check it and try again.";
}

// ---- The advanced protection sheet ----

export const PROTECTION_SHEET = {
  title: "Turn on advanced protection?",
  intro:
    "Tovel keeps an encrypted copy of your backup key so that every device you sign in on can read your history. Tovel support can also help with it if you lose every device. Turning this on deletes those copies and gives your backup a new key. Your messages stay as they are. After this, a new device needs approval from one you already use or your backup PIN, and Tovel can never help you recover your message history.",
  withPin: "Enter your backup PIN or passphrase. It protects the new key.",
  withoutPin: "Choose a backup PIN. With advanced protection on, it is the only way to restore your history when you have no other device.",
  turnOn: "Turn on",
  turningOn: "Turning on",
  done: "Advanced protection is on. Tovel support can no longer recover your history.",
} as const;

// ---- Banners ----

export const BANNER = {
  behind: { text: "Enter your backup PIN to keep backing up new messages.", action: "Enter PIN" },
  locked: (word: DeviceWord) => ({ text: `This ${word} cannot read messages from before you signed in here.`, action: "Restore" }),
} as const;

// ---- Device approval (the banner, the instructions, the list) ----

export function deviceLabel(d: Pick<DeviceRecord, "name" | "platform">): string {
  if (d.platform === "web") return d.name || "A web browser";
  const place = d.platform === "desktop" ? "the desktop app" : d.platform === "ios" ? "an iPhone" : d.platform === "android" ? "an Android phone" : "a device";
  return `${d.name} on ${place}`;
}

/** Day, short month, hour and two-digit minute, British order: 12 Dec, 14:05. */
export function deviceTime(iso: string): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return "";
  return `${at.toLocaleDateString("en-GB", { day: "numeric", month: "short" })}, ${at.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" })}`;
}

export const APPROVAL = {
  approveThis: "Approve this device to read your messages",
  showHow: "Show how",
  howTitle: "Approve this device",
  instructions: (code: string) => `Open Tovel on a device you already use and approve this one. Check that it shows the code ${code}.`,
  restoreHint: "If you have no other device, restore your history with your backup PIN.",
  restoreHintIn: "If you have no other device, restore your history with your backup PIN in",
  noOther: "I have no other device",
  startOverText:
    "Starting over approves this device without your history. Your older messages stay unreadable here, and the people you chat with see that your safety number changed.",
  startOver: "Start over",
  newDevice: "New device",
  newDeviceText: (label: string, time: string, code: string) => `${label}, at ${time}. It shows the code ${code}.`,
  untilApproved: "Until you approve it, it cannot read your messages.",
  more: (n: number) => (n === 1 ? "One more device is waiting." : `${n} more devices are waiting.`),
  approve: "Approve",
  notMe: "This was not me",
  signedIn: "New device signed in",
  signedInText: (label: string, time: string) => `${label}, at ${time}. It can read your messages. If this was not you, remove it.`,
  wasMe: "That was me",
  remove: "Remove",
  failed: "That did not work. Try again.",
  listHeadingAutomatic: "Your devices",
  listHeading: "Approved devices",
  listTextAutomatic: "Every device you sign in on can read your messages. Remove any device you do not recognise.",
  listText: "Only devices you approve can read your messages. A new device is approved from one you already use, or by restoring your backup with your PIN.",
  thisDevice: "This device",
} as const;

export const SAFETY = {
  title: "Safety number",
  verified: "Verified",
  compare: (name: string) =>
    `Compare these numbers with the ones ${name} sees on their screen, in person or on a call. If every group matches, your messages are end-to-end encrypted and no one is in between.`,
  working: "Working out the safety number.",
  failed: "The safety number could not be worked out. Try again later.",
  noDevices: (name: string) => `${name} has not signed in on any device yet, so there is nothing to compare.`,
  sectionFor: (label: string) => `Safety number for ${label}`,
  mark: "Mark as verified",
  clear: "Clear verified",
  changedMeanwhile: (name: string) => `${name}'s safety number changed while it was shown. Compare the new numbers.`,
  markFailed: "Tovel could not save that. Try again.",
} as const;
