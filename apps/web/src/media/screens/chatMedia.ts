// What the chat's details list under "Media and files": the attachments among the messages loaded
// on this device, newest first, pictures and videos apart from the other files, and the words that
// describe a file in a list row.
import type { TimelineMessage } from "../../chat/types";
import { validateDescriptor, type DocFacts, type MediaDescriptor } from "../engine/descriptor";
import type { MediaKind } from "../engine/upload";
import { sizeText } from "./tray";

export const GRID_MAX = 30;

export interface ChatMediaEntry {
  m: TimelineMessage;
  d: MediaDescriptor;
  kind: MediaKind;
}

/** The kind a media message shows as: its own, else what its media type says. */
function kindOf(content: Record<string, unknown>, d: MediaDescriptor): MediaKind {
  const k = content.kind;
  if (k === "photo" || k === "video" || k === "file" || k === "voice") return k;
  const mime = (d.mime ?? "").toLowerCase();
  return mime.startsWith("image/") ? "photo" : mime.startsWith("video/") ? "video" : "file";
}

/**
 * The chat's stored attachments: messages that are not deleted and whose descriptor names a
 * stored file (an upload still under way has none yet), newest first. Photos and videos fill a
 * grid of at most thirty; files and voice messages go to the list.
 */
export function chatMedia(messages: readonly TimelineMessage[]): { grid: ChatMediaEntry[]; files: ChatMediaEntry[] } {
  const found: ChatMediaEntry[] = [];
  for (const m of messages) {
    if (m.deleted || m.kind !== "message" || m.content?.type !== "media") continue;
    const d = validateDescriptor(m.content.media);
    if (!d) continue;
    found.push({ m, d, kind: kindOf(m.content as Record<string, unknown>, d) });
  }
  // Messages still in the outbox have no place in the order yet and count as the newest.
  const order = (m: TimelineMessage) => (m.seq > 0 ? m.seq : Number.MAX_SAFE_INTEGER);
  found.sort((a, b) => order(b.m) - order(a.m) || b.m.createdAt - a.m.createdAt);
  return {
    grid: found.filter((e) => e.kind === "photo" || e.kind === "video").slice(0, GRID_MAX),
    files: found.filter((e) => e.kind !== "photo" && e.kind !== "video"),
  };
}

const DOC_WORD: Record<DocFacts["kind"], string> = { pdf: "PDF", docx: "Word", pptx: "PowerPoint" };

/**
 * A document's line: the page count with "page" or "pages" ("slide" or "slides" for
 * presentations), the kind of document and the size, joined by " · ". Parts that are not known
 * are left out.
 */
export function documentLine(doc: DocFacts, size: number): string {
  const parts: string[] = [];
  if (doc.pages !== undefined) {
    const word = doc.kind === "pptx" ? "slide" : "page";
    parts.push(`${doc.pages} ${word}${doc.pages === 1 ? "" : "s"}`);
  }
  parts.push(DOC_WORD[doc.kind], sizeText(size));
  return parts.join(" · ");
}

/** What kind of file a list row names: a voice message, a document kind, else the file's extension. */
export function fileKindWord(d: MediaDescriptor, kind: MediaKind): string {
  if (kind === "voice") return "Voice message";
  if (d.doc) return DOC_WORD[d.doc.kind];
  const mime = (d.mime ?? "").toLowerCase();
  if (mime.startsWith("audio/")) return "Audio";
  const ext = /\.([a-z0-9]{1,8})$/i.exec(d.name ?? "")?.[1];
  return ext ? `${ext.toUpperCase()} file` : "File";
}

/** The second line of a file row: the document line, else the kind and the size. */
export function fileFacts(d: MediaDescriptor, kind: MediaKind, size = d.size ?? 0): string {
  if (d.doc && kind === "file") return documentLine(d.doc, size);
  return `${fileKindWord(d, kind)} · ${sizeText(size)}`;
}
