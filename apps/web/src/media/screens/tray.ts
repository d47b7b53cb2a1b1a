// The attach tray's rules: which picked files it takes, the size line, the summary and warnings.
import { MAX_FILE } from "../engine/formats";
import { EMPTY_FILE } from "../engine/errors";
import type { MediaKind } from "../engine/upload";

export const LARGE_FILE = 104857600;
const LARGE_NOTE = "Large files take a while to upload and can use a lot of mobile data.";

/** Sizes in B below 1024, else KB, MB or GB with one decimal below 10 and none above. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

/** Why a picked file cannot go into the tray, or null when it can. */
export function refusal(file: { name?: string; size: number }): string | null {
  if (file.size === 0) return EMPTY_FILE;
  if (file.size > MAX_FILE) return `Files can be up to 2 GB. ${file.name || "That file"} is ${sizeText(file.size)}.`;
  return null;
}

export function largeWarning(files: readonly { name?: string; size: number }[]): string | null {
  const large = files.filter((f) => f.size > LARGE_FILE);
  if (large.length === 0) return null;
  const head = large.length === 1 ? `${large[0]!.name || "That file"} is ${sizeText(large[0]!.size)}.` : `${large.length} of these files are over 100 MB.`;
  return `${head} ${LARGE_NOTE}`;
}

export function summary(items: readonly { kind: MediaKind; size: number }[]): string {
  const n = items.length;
  const kinds = new Set(items.map((i) => (i.kind === "voice" ? "file" : i.kind)));
  const total = sizeText(items.reduce((s, i) => s + i.size, 0));
  if (kinds.size === 1) {
    const kind = [...kinds][0]!;
    return `${n} ${kind}${n === 1 ? "" : "s"} · ${total}`;
  }
  return `${n === 1 ? "1 item" : `${n} items`} · ${total}`;
}
