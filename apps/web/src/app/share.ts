// The text of a share: what another app sent, as one message.

export function sharedText(query: { title?: string | null; text?: string | null; url?: string | null }): string {
  const text = (query.text ?? "").trim() || (query.title ?? "").trim();
  const url = (query.url ?? "").trim();
  if (!url || text.includes(url)) return text;
  return text ? text + "\n" + url : url;
}
