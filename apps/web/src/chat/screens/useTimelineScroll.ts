// How a timeline's scroller behaves: it follows the newest message while the reader is at the
// bottom, keeps the rows in view still when rows are added above them or the view changes size,
// remembers where the reader left the newest messages for the new-messages button, asks for more
// rows near its edges, and tells the read marker what is on screen.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { Messaging } from "../engine";
import { attentiveNow } from "./attention";
import { followTop, positionOf, type Position } from "./scrolling";
import { anchorOf, newestOnScreen, restoreAnchor, rowOffset, type Anchor } from "./timelineView";
import type { TimelineLayout } from "./VirtualTimeline";

export interface ScrollOptions {
  scroller: RefObject<HTMLElement | null>;
  /** Changes identity whenever anything in the scroller changes: its rows, or the notices above them. */
  rows: unknown;
  /** The newest sequence number in the conversation. */
  newest: number;
  /**
   * The first loaded message the reader has not read. While the reader has not caught up, the
   * view never follows so far that this message leaves it at the top; null when there is none.
   */
  firstUnread: number | null;
  /** Whether the reader has read everything in the conversation, as far as the service told. */
  caughtUp: boolean;
  /** Whether the page is shown and focused. */
  attentive: boolean;
  /** False while the view shows a page that does not reach the newest message: nothing follows then. */
  live: boolean;
  onNearTop?: () => void;
  onNearBottom?: () => void;
  /** Runs whenever the view has settled after a scroll, a change of rows or of attention. */
  onSettled?: () => void;
  /**
   * Where rows stand when only those near the view are in the page; without it every row is in
   * the page and is found there.
   */
  layout?: RefObject<TimelineLayout | null>;
}

export interface TimelineScroll {
  onScroll: () => void;
  /** Goes to the newest message and follows it again. */
  toNewest: () => void;
  /** Stops following, for example while a linked message is brought into view. */
  release: () => void;
  /** Puts the view where it belongs again after rows changed size without a change of rows. */
  relayout: () => void;
  /** The key of the row the view keeps still while rows change above it; null while it follows the newest. */
  anchorKey: () => string | null;
  /** The sequence number after which arrivals are counted on the new-messages button; null at the bottom. */
  awayFrom: number | null;
}

export function useTimelineScroll(o: ScrollOptions): TimelineScroll {
  const opts = useRef(o);
  opts.current = o;
  const following = useRef(true);
  // Set when the chat opens and whenever the reader looks away; cleared once the reader, at the
  // bottom with the page in front of them, has caught up. While it is set, following stops at the
  // first unread message, so that nothing is scrolled past unseen.
  const holding = useRef(true);
  const anchor = useRef<Anchor | null>(null);
  // Set while the anchor's row was put back from the layout's figures rather than found in the
  // page: the rows there are not drawn yet, so what the page shows says nothing about the anchor
  // until they are, and it is kept until a row in the page puts the view back.
  const anchorPending = useRef(false);
  const newestShown = useRef(o.newest);
  const [awayFrom, setAwayFrom] = useState<number | null>(null);

  const settle = useCallback((el: HTMLElement): Position => {
    const { attentive, live, firstUnread, caughtUp, newest } = opts.current;
    const p = positionOf(el);
    following.current = live && p.atBottom;
    if (following.current && attentive && caughtUp) holding.current = false;
    if (p.away) {
      // Held at the first unread message, the arrivals below it are what is new.
      const from = holding.current && firstUnread !== null ? firstUnread - 1 : newestShown.current;
      setAwayFrom((a) => a ?? from);
    } else if (following.current) setAwayFrom(null);
    if (!anchorPending.current) anchor.current = anchorOf(el) ?? anchor.current;
    newestShown.current = newest;
    opts.current.onSettled?.();
    return p;
  }, []);

  /** Puts the view where it belongs after its rows or its size changed. */
  const place = useCallback((el: HTMLElement) => {
    if (following.current) {
      const { firstUnread } = opts.current;
      const layout = opts.current.layout?.current;
      const holdAt = holding.current && firstUnread !== null ? (layout ? layout.offsetOfSeq(firstUnread) : rowOffset(el, firstUnread)) : null;
      el.scrollTop = followTop(el, holdAt);
      anchorPending.current = false;
    } else if (anchor.current) {
      anchorPending.current = false;
      if (!restoreAnchor(el, anchor.current)) {
        // The row is not drawn: it is put back from where the layout says it stands.
        const at = opts.current.layout?.current?.offsetOfKey(anchor.current.key);
        if (at !== null && at !== undefined) {
          el.scrollTop = at - anchor.current.offset;
          anchorPending.current = true;
        }
      }
    }
    return settle(el);
  }, [settle]);

  const relayout = useCallback(() => {
    const el = opts.current.scroller.current;
    if (!el) return;
    // A shown view its rows do not fill cannot be scrolled up, so older rows load at once. A view
    // that is not laid out (hidden, or in a page without layout) has nothing to fill.
    if (place(el).nearTop && el.clientHeight > 0 && el.scrollHeight > 0) opts.current.onNearTop?.();
  }, [place]);

  useLayoutEffect(relayout, [o.rows, relayout]);

  useEffect(() => {
    const el = opts.current.scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => place(el));
    observer.observe(el);
    return () => observer.disconnect();
  }, [place]);

  useEffect(() => {
    const el = opts.current.scroller.current;
    if (!o.attentive) holding.current = true;
    else if (el) settle(el);
  }, [o.attentive, settle]);

  // Catching up at the bottom lets the view follow freely again.
  useEffect(() => {
    if (o.caughtUp && o.attentive && following.current) holding.current = false;
  }, [o.caughtUp, o.attentive]);

  const onScroll = useCallback(() => {
    const el = opts.current.scroller.current;
    if (!el) return;
    const p = settle(el);
    if (p.nearTop) opts.current.onNearTop?.();
    if (p.atBottom) opts.current.onNearBottom?.();
  }, [settle]);

  const toNewest = useCallback(() => {
    following.current = true;
    holding.current = false;
    setAwayFrom(null);
    const el = opts.current.scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  const anchorKey = useCallback(() => (following.current ? null : (anchor.current?.key ?? null)), []);

  const release = useCallback(() => {
    following.current = false;
  }, []);

  return { onScroll, toNewest, release, relayout, anchorKey, awayFrom };
}

/**
 * Moves the chat's read marker to the newest message on screen, only while the page is shown and
 * focused. The answer reports what is on screen now; `force` reports it even when it did not grow,
 * which the chat does when it opens and when the reader comes back to it.
 */
export function useReadMarker(messaging: Messaging | null, chatId: string, scroller: RefObject<HTMLElement | null>) {
  const reported = useRef(-1);
  return useCallback(
    (force = false) => {
      const el = scroller.current;
      if (!messaging || !el || !attentiveNow()) return;
      const seen = newestOnScreen(el);
      if (!force && seen <= reported.current) return;
      reported.current = Math.max(reported.current, seen);
      void messaging.markRead(chatId, seen).catch(() => undefined);
    },
    [messaging, chatId, scroller],
  );
}
