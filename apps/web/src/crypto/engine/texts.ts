// What a person sees when a message cannot be shown, in the timeline and in the chat list, and
// the texts of device notices.
import type { DecryptOutcome, FailureReason, TrustNotice } from "./types";

/** Shown in the timeline in place of the content. */
export const TIMELINE_TEXT: Record<FailureReason, string> = {
  deleted: "This message was deleted.",
  missing_key: "Waiting for this message. It appears when the sender's device or another of your devices is online.",
  lost: "This message can't be recovered. The device that sent it signed out before its key was backed up.",
  malformed: "This message could not be shown.",
  invalid: "This message could not be verified, so it is hidden.",
  replay: "This message could not be verified, so it is hidden.",
};

/** Shown in the chat list as the last message's preview. */
export const PREVIEW_TEXT: Record<FailureReason, string> = {
  deleted: "Message deleted",
  malformed: "This message could not be shown",
  lost: "Message can't be recovered",
  missing_key: "Waiting for this message",
  invalid: "Waiting for this message",
  replay: "Waiting for this message",
};

/** The note beside content whose key came from a device that was not vouched for. */
export const NOT_VERIFIED_TEXT = "Not verified";

/** The timeline text of an outcome, or null when the content itself is shown. */
export function timelineText(outcome: DecryptOutcome): string | null {
  return outcome.ok ? null : TIMELINE_TEXT[outcome.reason];
}

/**
 * The preview line for an outcome that failed, or null when the preview should stay as it is (a
 * waiting message does not replace a preview the chat already has).
 */
export function previewText(outcome: DecryptOutcome, hasPreview: boolean): string | null {
  if (outcome.ok) return null;
  if (outcome.reason === "missing_key" && hasPreview) return null;
  return PREVIEW_TEXT[outcome.reason];
}

/** Device notices show at most this many, newest first, per chat. */
export const NOTICES_SHOWN = 3;
export const NOTICES_BAND_LABEL = "Device notices";
export const NOTICE_DISMISS_LABEL = "OK";

/** The text of a device notice, with the member's display name (or "Someone"). */
export function trustNoticeText(notice: TrustNotice, displayName: string | null | undefined): string {
  const name = displayName && displayName.trim() ? displayName : "Someone";
  if (notice.kind === "unapproved_device") {
    const device = notice.deviceName ? ` (${notice.deviceName})` : "";
    return `${name} has a device they have not approved${device}. Your messages are not sent to it.`;
  }
  return `${name}'s safety number changed. This happens when they start over on a new device. Compare safety numbers to be sure it is them.`;
}

/** The newest notices about a chat's other members, as the chat's band shows them. */
export function noticesForChat(notices: readonly TrustNotice[], memberIds: readonly string[], me: string): TrustNotice[] {
  const others = new Set(memberIds.filter((id) => id !== me));
  return notices
    .filter((n) => others.has(n.userId))
    .sort((a, b) => b.at - a.at)
    .slice(0, NOTICES_SHOWN);
}
