// What another app shared to Tovel: its text as one message, and the files left in the share inbox.
export { takeShareInbox } from "../store/caches";

export function sharedText(query: { title?: string | null; text?: string | null; url?: string | null }): string {
  const text = (query.text ?? "").trim() || (query.title ?? "").trim();
  const url = (query.url ?? "").trim();
  if (!url || text.includes(url)) return text;
  return text ? text + "\n" + url : url;
}
