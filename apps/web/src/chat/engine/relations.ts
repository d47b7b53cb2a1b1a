// Pure rules of the timeline: how relations (edits, reactions, deletions) change their target,
// how stored lists are checked when read back, the order of a list, album descriptions and the
// text a message is found by.
import { toPlainText } from "../../composer/markup/render";
import { validateContent, type Content } from "../content";
import type { TimelineMessage, WireMessage } from "../types";

/** Record kinds that show as entries of a list; the others relate to an entry. */
export const SHOWN_KINDS = new Set(["message", "system", "vote", "notice", "import"]);

/** Stored messages in `seq` order, with local echoes (seq 0) after them in their own order. */
export function sortList(list: TimelineMessage[]): TimelineMessage[] {
  return list.sort((a, b) => (a.seq === 0 ? (b.seq === 0 ? 0 : 1) : b.seq === 0 ? -1 : a.seq - b.seq));
}

/** The album a shown photo or video belongs to, with its own kind. */
export function albumOf(m: TimelineMessage): { id: string; index: number; count: number; kind: string } | null {
  const c = m.content as Record<string, unknown> | null;
  if (m.deleted || c?.type !== "media" || (c.kind !== "photo" && c.kind !== "video")) return null;
  const a = c.album as { id?: unknown; index?: unknown; count?: unknown } | undefined;
  if (!a || typeof a.id !== "string" || typeof a.index !== "number" || typeof a.count !== "number") return null;
  return { id: a.id, index: a.index, count: a.count, kind: c.kind };
}

/** "5 photos", "3 videos", "2 photos and a video", or "{count} photos and videos" while kinds are missing. */
export function albumText(count: number, kinds: readonly string[]): string {
  if (kinds.length < count) return `${count} photos and videos`;
  const photos = kinds.filter((k) => k === "photo").length;
  const videos = kinds.length - photos;
  if (!videos) return `${count} photos`;
  if (!photos) return `${count} videos`;
  return `${photos === 1 ? "1 photo" : `${photos} photos`} and ${videos === 1 ? "a video" : `${videos} videos`}`;
}

/** The text a message is found by. */
export function searchText(m: TimelineMessage): string {
  if (m.deleted || !m.content) return "";
  if (m.edited !== null) return toPlainText(m.edited, m.editedFormat, "with-urls");
  const c = m.content as Record<string, unknown>;
  switch (m.content.type) {
    case "text":
      return toPlainText(String(c.body ?? ""), c.format as string | undefined, "with-urls");
    case "oriska":
      return String(c.body ?? "");
    case "media":
      return [c.caption, (c.media as Record<string, unknown>)?.name].filter((v) => typeof v === "string").join(" ");
    case "poll":
      return [c.question, ...(Array.isArray(c.options) ? c.options : [])].join(" ");
    case "contact":
      return String(c.name ?? "");
    default:
      return "";
  }
}

/** Applies an edit, reaction or deletion to its target in the list; an absent target is left alone. */
export function applyRelation(list: TimelineMessage[], r: WireMessage, content: Content | null | undefined): TimelineMessage[] {
  const at = list.findIndex((m) => m.id === r.relates_to);
  if (at < 0) return list;
  const target = list[at]!;
  let next: TimelineMessage | null = null;
  if (r.kind === "delete") {
    next = { ...target, deleted: true, content: null, problem: "deleted", reactions: {} };
  } else if (r.kind === "edit") {
    if (content?.type !== "edit" || r.sender_id !== target.senderId) return list;
    next = { ...target, edited: String(content.body) };
    if (content.format === "md") next.editedFormat = "md";
    else delete next.editedFormat;
    if (Array.isArray(content.mentions) && target.content && (target.content.type === "text" || target.content.type === "media")) {
      next.content = { ...target.content, mentions: content.mentions };
    }
  } else if (r.kind === "reaction") {
    if (content?.type !== "reaction" || !r.sender_id) return list;
    const sender = r.sender_id;
    const reactions: Record<string, string[]> = {};
    for (const [k, users] of Object.entries(target.reactions)) {
      const rest = users.filter((u) => u !== sender);
      if (rest.length) reactions[k] = rest;
    }
    if (content.remove !== true) reactions[String(content.key)] = [...(reactions[String(content.key)] ?? []), sender];
    next = { ...target, reactions };
  }
  if (!next) return list;
  const copy = [...list];
  copy[at] = next;
  return copy;
}

/** Lists read back from the store are checked entry by entry; content is validated again. */
export function cleanStored(value: unknown): TimelineMessage[] {
  if (!Array.isArray(value)) return [];
  const out: TimelineMessage[] = [];
  for (const v of value) {
    if (!v || typeof v !== "object") continue;
    const m = v as TimelineMessage;
    if (typeof m.id !== "string" || typeof m.seq !== "number" || !Number.isFinite(m.seq)) continue;
    const copy: TimelineMessage = { ...m };
    if (copy.content !== null && copy.content !== undefined) {
      const content = validateContent(copy.content);
      if (!content) {
        copy.content = null;
        copy.problem = "malformed";
      } else copy.content = content;
    } else copy.content = null;
    const reactions: Record<string, string[]> = {};
    if (copy.reactions && typeof copy.reactions === "object") {
      for (const [k, users] of Object.entries(copy.reactions)) {
        const kept = Array.isArray(users) ? users.filter((u) => typeof u === "string") : [];
        if (kept.length) reactions[k] = kept;
      }
    }
    copy.reactions = reactions;
    if (typeof copy.edited !== "string") copy.edited = null;
    if (!(copy.editedFormat === "md" && typeof copy.edited === "string")) delete copy.editedFormat;
    out.push(copy);
  }
  return out;
}
