// Reading a timeline's rows from the page: each row element carries `data-row` (its key) and
// `data-row-seq` (the newest sequence number it shows), and the scroller is the element that
// scrolls. The rules these readings feed live in scrolling.ts.
import { newestSeen, type Box } from "./scrolling";

const rowsOf = (el: HTMLElement) => el.querySelectorAll<HTMLElement>("[data-row]");
const boxOf = (el: Element): Box => {
  const r = el.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom };
};
const seqOf = (row: HTMLElement) => Number(row.dataset.rowSeq) || 0;

/** The index of the first row whose bottom is below the view's top (rows are laid out in order). */
function firstShownIndex(rows: NodeListOf<HTMLElement>, viewTop: number): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid]!.getBoundingClientRect().bottom > viewTop) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The newest sequence number the reader can see in the scroller now; 0 when nothing shows. */
export function newestOnScreen(el: HTMLElement): number {
  const view = boxOf(el);
  const rows = rowsOf(el);
  const shown: (Box & { seq: number })[] = [];
  for (let i = firstShownIndex(rows, view.top); i < rows.length; i++) {
    const box = boxOf(rows[i]!);
    if (box.top >= view.bottom) break;
    shown.push({ ...box, seq: seqOf(rows[i]!) });
  }
  return newestSeen(shown, view);
}

export interface Anchor {
  key: string;
  /** The row's top, measured from the view's top. */
  offset: number;
}

/**
 * The first message in view and where it stands, so that the view can be put back after rows
 * change above it. Day separators are passed over: their keys change when older messages of the
 * same day arrive above them.
 */
export function anchorOf(el: HTMLElement): Anchor | null {
  const rows = rowsOf(el);
  const view = boxOf(el);
  const first = firstShownIndex(rows, view.top);
  let row = rows[first];
  for (let i = first; i < rows.length; i++) {
    const box = boxOf(rows[i]!);
    if (box.top >= view.bottom) break;
    if (seqOf(rows[i]!) > 0) {
      row = rows[i];
      break;
    }
  }
  if (!row) return null;
  return { key: row.dataset.row!, offset: boxOf(row).top - view.top };
}

/** Scrolls so that the anchor's row stands where it stood; false when the row is gone. */
export function restoreAnchor(el: HTMLElement, anchor: Anchor): boolean {
  const row = el.querySelector<HTMLElement>(`[data-row="${CSS.escape(anchor.key)}"]`);
  if (!row) return false;
  const drift = boxOf(row).top - boxOf(el).top - anchor.offset;
  if (Math.abs(drift) >= 1) el.scrollTop += drift;
  return true;
}

/** The offset from the content's top of the first row holding a sequence number at or above `seq`. */
export function rowOffset(el: HTMLElement, seq: number): number | null {
  const rows = rowsOf(el);
  let found: HTMLElement | null = null;
  // Rows run in sequence order with unsent echoes (0) last, so the search walks back from the end.
  for (let i = rows.length - 1; i >= 0; i--) {
    const s = seqOf(rows[i]!);
    if (s >= seq) found = rows[i]!;
    else if (s > 0) break;
  }
  return found ? boxOf(found).top - boxOf(el).top + el.scrollTop : null;
}
