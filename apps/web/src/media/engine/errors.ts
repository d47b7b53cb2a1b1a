// The attachment engine's failures: one kind per way an upload or download can end, each with
// the sentence the user reads.
import { ApiError } from "../../api/errors";

export const CANCELLED = "The upload was cancelled.";
export const INTERRUPTED = "The upload was interrupted.";
export const TOO_SLOW = "The connection is too slow to send this file.";
export const EXPIRED = "This upload had expired, so it is starting again.";
export const CHANGED = "The file changed since the upload started, so it is starting again.";
export const SPLIT_DIFFERENTLY = "The server split the file differently.";
export const NO_ADDRESS = "The server did not give an upload address.";
export const PARTS_MISSING = "Some parts of this file did not arrive. Try again.";
export const UNFINISHED = "The upload did not finish. Try again.";
export const NOT_SENT = "This message was not sent. Try again.";
export const MISSING_FILE = "This file is no longer on this device. Attach it again.";
export const BAD_SAVED_KEY = "The saved upload key is not valid.";
export const DOWNLOAD_FAILED = "This file could not be downloaded. Try again.";
export const SAVE_INCOMPLETE = "The file did not download completely, so it was not saved. Try again.";
export const SAVE_STOPPED = "Saving stopped.";
export const SAVE_FAILED = "The file could not be saved. Try again.";
export const NOT_ON_DEVICE = "This file is not on this device yet.";
export const NO_SMALLER_COPY = "A smaller copy of this photo could not be made.";
export const EMPTY_FILE = "This file is empty, so there is nothing to send.";
export const TOO_LARGE_TO_OPEN = "This file is too large to open here. Save it to open it in another app.";

export type MediaErrorKind =
  | "cancelled"
  | "interrupted"
  | "status"
  | "slow"
  | "expired"
  | "changed"
  | "split"
  | "no_address"
  | "parts_missing"
  | "too_large"
  | "missing_file"
  | "bad_key"
  | "download";

export class MediaError extends Error {
  constructor(
    readonly kind: MediaErrorKind,
    message: string,
    /** The storage's status for an "Upload failed" error. */
    readonly status?: number,
  ) {
    super(message);
    this.name = "MediaError";
  }

  static status(status: number): MediaError {
    return new MediaError("status", `Upload failed (${status})`, status);
  }
}

export const isKind = (error: unknown, kind: MediaErrorKind): boolean => error instanceof MediaError && error.kind === kind;

/** The API status of an error from the service, if it is one. */
export function apiStatus(error: unknown): number | null {
  return error instanceof ApiError ? error.status : null;
}
