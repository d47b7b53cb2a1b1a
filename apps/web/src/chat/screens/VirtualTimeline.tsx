// The open chat's scroller with only the rows near the view in the page. A chat of thousands of
// messages would otherwise keep thousands of bubbles laid out, styled and kept in memory, and every
// arrival would lay them all out again. The rows that are drawn stay the scroller's own children, in
// order, as they always were, so the stylesheet and the readings of timelineView.ts treat them as
// before; the rows above and below them are stood in for by empty blocks as tall as those rows
// measured when they were last drawn (or an estimate for rows never drawn yet).
import { useCallback, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";
import { rowMessages, rowSeq } from "./ChatRow";
import type { Item } from "./timeline";

/** Rows drawn beyond each edge of the view, so that a short scroll never shows an empty gap. */
export const OVERSCAN = 10;
/** Heights assumed for rows never drawn: a day line and a message of one or two lines. */
export const DAY_ESTIMATE = 36;
export const ROW_ESTIMATE = 64;
/** The attribute that tells the virtualizer which row an element draws; set on each drawn row. */
const INDEX = "data-row-index";

/** What the scroll rules ask of rows that may not be in the page. */
export interface TimelineLayout {
  /** The offset from the content's top of the first row holding a sequence number at or above `seq`. */
  offsetOfSeq(seq: number): number | null;
  /** The offset from the content's top of a row, by its key. */
  offsetOfKey(key: string): number | null;
  /** Brings the row showing a message to the middle of the view; false when no row shows it. */
  centreMessage(id: string): boolean;
}

const px = (value: string) => (value.endsWith("px") ? Number.parseFloat(value) || 0 : 0);

/** A row's vertical margins, read once per element: they come from the stylesheet, not the message. */
const margins = new WeakMap<Element, number>();
function marginOf(el: Element): number {
  let m = margins.get(el);
  if (m === undefined) {
    const style = getComputedStyle(el);
    m = px(style.marginTop) + px(style.marginBottom);
    margins.set(el, m);
  }
  return m;
}

/**
 * A drawn row's size as the layout uses it: its border box and margins, unrounded, so that the
 * blocks standing in for rows add up to exactly what the rows took. Without a resize entry, a size
 * already known is kept rather than reading the layout again; the observer reports any change.
 */
function measureRow(el: HTMLElement, entry: ResizeObserverEntry | undefined, v: Virtualizer<HTMLDivElement, HTMLElement>): number {
  if (!entry) {
    const known = v.itemSizeCache.get(v.options.getItemKey(v.indexFromElement(el)));
    if (known !== undefined) return known;
  }
  const box = entry?.borderBoxSize?.[0]?.blockSize ?? el.getBoundingClientRect().height;
  return box + marginOf(el);
}

/** A row's offset from the scroller's content top, read from the page. */
function offsetInContent(scroller: HTMLElement, el: Element): number {
  return el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
}

export interface VirtualTimelineProps {
  scroller: RefObject<HTMLDivElement | null>;
  items: readonly Item[];
  renderRow: (item: Item) => ReactNode;
  /** Notices above the first row. */
  head?: ReactNode;
  onScroll: () => void;
  /**
   * Runs after rows were drawn, dropped or measured: what the view shows changed without a change
   * of rows (a scroll is reported before the rows for the new place are drawn).
   */
  onLayout: () => void;
  /** A row kept in the page while it is off screen, such as one with a confirmation open. */
  keep?: string | null;
  /**
   * The row the view is anchored to: kept in the page, so that when rows arrive above it the view
   * is put back from where the page really draws it rather than from estimated heights.
   */
  anchorKey?: () => string | null;
  handle: RefObject<TimelineLayout | null>;
}

export function VirtualTimeline({ scroller, items, renderRow, head, onScroll, onLayout, keep = null, anchorKey, handle }: VirtualTimelineProps) {
  // Where the first row starts in the scroller's content, and the gap the stylesheet puts between rows.
  const [frame, setFrame] = useState({ margin: 0, gap: 0 });
  const top = useRef<HTMLDivElement>(null);
  const indexOf = useMemo(() => new Map(items.map((item, i) => [item.key, i])), [items]);
  // The row holding the focus stays drawn, so that scrolling away never drops it to the page's start.
  const focused = useRef<string | null>(null);
  const kept = useRef({ indexOf, keep, anchorKey });
  kept.current = { indexOf, keep, anchorKey };

  const getItemKey = useCallback((i: number) => items[i]!.key, [items]);
  const estimateSize = useCallback((i: number) => (items[i]?.type === "day" ? DAY_ESTIMATE : ROW_ESTIMATE), [items]);
  const rangeExtractor = useCallback((range: Range) => {
    const indexes = defaultRangeExtractor(range);
    const extra = [focused.current, kept.current.keep, kept.current.anchorKey?.() ?? null].map((key) => (key === null ? undefined : kept.current.indexOf.get(key)));
    const missing = extra.filter((i): i is number => i !== undefined && i < range.count && !indexes.includes(i));
    return missing.length ? [...indexes, ...missing].sort((a, b) => a - b) : indexes;
  }, []);

  const v = useVirtualizer<HTMLDivElement, HTMLElement>({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey,
    overscan: OVERSCAN,
    gap: frame.gap,
    scrollMargin: frame.margin,
    // Rows that arrive above the view (older pages) keep the rows in view where they were.
    anchorTo: "end",
    indexAttribute: INDEX,
    measureElement: measureRow,
    rangeExtractor,
  });

  // Set before the rows are measured below: measuring may ask the scroll rules to put the view
  // back, and they find rows through this.
  useImperativeHandle(
    handle,
    () => {
      const offsetOfIndex = (index: number): number | null => {
        const el = scroller.current;
        const item = items[index];
        if (!el || !item) return null;
        // A drawn row is where the page put it; any other is where its measured neighbours put it.
        const drawn = el.querySelector(`[data-row="${CSS.escape(item.key)}"]`);
        if (drawn) return offsetInContent(el, drawn) - px(getComputedStyle(drawn).marginTop);
        return v.measurementsCache[index]?.start ?? null;
      };
      return {
        offsetOfKey: (key) => {
          const index = indexOf.get(key);
          return index === undefined ? null : offsetOfIndex(index);
        },
        offsetOfSeq: (seq) => {
          // Rows run in sequence order with unsent echoes (0) last, so the search walks back from the end.
          let found = -1;
          for (let i = items.length - 1; i >= 0; i--) {
            const s = rowSeq(items[i]!);
            if (s >= seq) found = i;
            else if (s > 0) break;
          }
          return found < 0 ? null : offsetOfIndex(found);
        },
        centreMessage: (id) => {
          const index = items.findIndex((item) => rowMessages(item).some((m) => m.id === id));
          if (index < 0) return false;
          const centre = () => scroller.current?.querySelector(`[data-id="${CSS.escape(id)}"]`)?.scrollIntoView?.({ block: "center" });
          // Rows not drawn yet have estimated heights; once the row is drawn, the page centres it exactly.
          if (scroller.current?.querySelector(`[data-id="${CSS.escape(id)}"]`)) centre();
          else v.scrollToIndex(index, { align: "center", onSettled: centre });
          return true;
        },
      };
    },
    [items, indexOf, v, scroller],
  );

  // Each drawn row learns its index, and new rows are measured, before the page is painted.
  const drawnLayout = useRef("");
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    for (const child of el.children) {
      const key = (child as HTMLElement).dataset.row;
      const index = key === undefined ? undefined : indexOf.get(key);
      if (index === undefined) continue;
      if (child.getAttribute(INDEX) !== String(index)) child.setAttribute(INDEX, String(index));
      v.measureElement(child as HTMLElement);
    }
    v.measureElement(null);
    const gap = px(getComputedStyle(el).rowGap);
    const margin = top.current ? offsetInContent(el, top.current) + gap : 0;
    if (Math.abs(margin - frame.margin) > 0.5 || gap !== frame.gap) setFrame({ margin, gap });
    const shown = v.getVirtualItems();
    const layout = `${shown[0]?.key ?? ""} ${shown.at(-1)?.key ?? ""} ${v.getTotalSize() + margin}`;
    if (layout !== drawnLayout.current) {
      drawnLayout.current = layout;
      onLayout();
    }
  });

  const rows: ReactNode[] = [];
  const drawn = v.getVirtualItems();
  const { gap, margin } = frame;
  const total = v.getTotalSize();
  const first = drawn[0];
  let prevEnd: number | null = null;
  for (const row of drawn) {
    const item = items[row.index];
    if (!item) continue;
    if (prevEnd !== null && row.start - prevEnd > 2 * gap + 0.5) {
      rows.push(<div key={`space:${item.key}`} aria-hidden="true" style={{ height: row.start - prevEnd - 2 * gap, flex: "none" }} />);
    }
    rows.push(renderRow(item));
    prevEnd = row.end;
  }
  const last = drawn[drawn.length - 1];
  const below = last && last.index < items.length - 1 ? margin + total - last.end - gap : 0;

  return (
    <div
      className="timeline"
      ref={scroller}
      onScroll={onScroll}
      data-testid="timeline"
      role="region"
      aria-label="Messages"
      onFocus={(e) => {
        focused.current = (e.target as Element).closest<HTMLElement>("[data-row]")?.dataset.row ?? null;
      }}
      onBlur={(e) => {
        if (!e.relatedTarget || !e.currentTarget.contains(e.relatedTarget as Node)) focused.current = null;
      }}
    >
      {head}
      <div ref={top} aria-hidden="true" style={{ height: Math.max(0, first ? first.start - margin : items.length ? total : 0), flex: "none" }} />
      {rows}
      {below > 0 && <div aria-hidden="true" style={{ height: below, flex: "none" }} />}
    </div>
  );
}
