// Where the timeline stands and what the reader has seen, as plain rules over numbers, so that
// following the newest message, the new-messages button and the read marker are testable without
// a browser's layout.
import type { TimelineMessage } from "../types";

/** Within this many pixels of an edge the view counts as at that edge. */
export const EDGE = 80;
/** Further than this above the bottom the reader has left the newest messages. */
export const AWAY = 240;
/** Room left above the first unread message when the view stops there, for the line before it. */
export const UNREAD_MARGIN = 48;

export interface Metrics {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

export interface Position {
  /** Close enough to the bottom that new messages should stay in view. */
  atBottom: boolean;
  /** Far enough above the bottom that arrivals are counted on the button. */
  away: boolean;
  /** Close enough to the top that older messages should load. */
  nearTop: boolean;
}

export function positionOf(m: Metrics): Position {
  const fromBottom = m.scrollHeight - m.scrollTop - m.clientHeight;
  return { atBottom: fromBottom < EDGE, away: fromBottom > AWAY, nearTop: m.scrollTop < EDGE };
}

/**
 * Where a following view scrolls after its content changed: to the bottom, except that a first
 * unread message at `holdAt` (its offset from the content's top) is never pushed out above the
 * view, so messages that arrive while nobody looks wait below it instead of scrolling past.
 */
export function followTop(m: Omit<Metrics, "scrollTop">, holdAt: number | null): number {
  const bottom = Math.max(0, m.scrollHeight - m.clientHeight);
  if (holdAt === null) return bottom;
  return Math.max(0, Math.min(bottom, holdAt - UNREAD_MARGIN));
}

export interface Box {
  top: number;
  bottom: number;
}

/** Rounding in layout may leave a row this far past the view's edge while it shows whole. */
const SLACK = 1;

/**
 * Whether a row shows enough to count as read: all of it, or, for a row taller than the view, at
 * least half of the view.
 */
export function seenEnough(row: Box, view: Box): boolean {
  if (row.top >= view.top - SLACK && row.bottom <= view.bottom + SLACK) return row.bottom > row.top;
  const shown = Math.min(row.bottom, view.bottom) - Math.max(row.top, view.top);
  return row.bottom - row.top > view.bottom - view.top && shown >= (view.bottom - view.top) / 2;
}

/** The newest sequence number among the rows (in timeline order) that the view shows enough of; 0 when none. */
export function newestSeen(rows: readonly (Box & { seq: number })[], view: Box): number {
  if (view.bottom <= view.top) return 0;
  let newest = 0;
  for (const row of rows) if (row.seq > newest && seenEnough(row, view)) newest = row.seq;
  return newest;
}

/** Messages that count for the reader: what someone else wrote, not system lines or votes. */
const counts = (m: TimelineMessage, me: string) => m.seq > 0 && m.kind !== "system" && m.senderId !== me && m.content?.type !== "vote";

/** The first message after the read marker that someone else wrote, or null when all is read. */
export function firstUnread(list: readonly TimelineMessage[], readSeq: number, me: string): number | null {
  return list.find((m) => m.seq > readSeq && counts(m, me))?.seq ?? null;
}

/** How many messages the new-messages button counts: those after `after` that count for the reader. */
export function arrivedAfter(list: readonly TimelineMessage[], after: number, me: string): number {
  let n = 0;
  for (const m of list) if (m.seq > after && counts(m, me)) n++;
  return n;
}
