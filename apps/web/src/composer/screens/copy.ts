// Copying a message: its text as plain text and as HTML (every text and attribute escaped), so it
// pastes formatted where HTML is taken and as clean text elsewhere.
import type { ChatRecord } from "../../api/types";
import type { TimelineMessage } from "../../chat/types";
import { parse } from "../markup/parse";
import { treeHtml, treeText } from "../markup/render";
import { mentionNames } from "./Markup";

export function copiedForms(m: TimelineMessage, chat: ChatRecord | undefined): { text: string; html: string } | null {
  const c = m.content;
  if (!c) return null;
  const body = m.edited ?? (c.type === "media" ? c.caption : c.body);
  if (typeof body !== "string" || !body) return null;
  const format = m.edited !== null ? m.editedFormat : c.type === "text" && c.format === "md" ? "md" : undefined;
  const blocks = parse(body, { format, mentions: mentionNames(c.mentions, chat?.members) });
  return { text: format === "md" ? treeText(blocks, "with-urls") : body, html: treeHtml(blocks) };
}

export async function copyMessage(m: TimelineMessage, chat: ChatRecord | undefined): Promise<void> {
  const forms = copiedForms(m, chat);
  if (!forms) return;
  if (typeof ClipboardItem !== "undefined" && navigator.clipboard?.write) {
    await navigator.clipboard.write([
      new ClipboardItem({
        "text/plain": new Blob([forms.text], { type: "text/plain" }),
        "text/html": new Blob([forms.html], { type: "text/html" }),
      }),
    ]);
    return;
  }
  await navigator.clipboard.writeText(forms.text);
}
