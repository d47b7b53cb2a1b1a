// The Cache Storage entries the service worker reads (it cannot read Web Storage): the message
// tone, and files shared to the app waiting for the user to pick a chat.

export const SETTINGS_CACHE = "tovel-settings";
export const SHARE_CACHE = "tovel-share-v1";
const TONE_PATH = "/__settings/message-tone";

function cacheStorage(): CacheStorage | null {
  return (globalThis as { caches?: CacheStorage }).caches ?? null;
}

/** Stores the message tone id for the service worker; failures are ignored. */
export async function storeMessageTone(tone: string): Promise<void> {
  try {
    const cache = await cacheStorage()?.open(SETTINGS_CACHE);
    await cache?.put(TONE_PATH, new Response(tone, { headers: { "Content-Type": "text/plain" } }));
  } catch {
    // Without Cache Storage the service worker uses its default tone.
  }
}

/** The message tone id stored for the service worker, or "" when none is stored or it cannot be read. */
export async function readMessageTone(): Promise<string> {
  try {
    const answer = await (await cacheStorage()?.open(SETTINGS_CACHE))?.match(TONE_PATH);
    return answer ? (await answer.text()).trim() : "";
  } catch {
    return "";
  }
}

const indexOf = (url: string) => Number(new URL(url, "http://x").pathname.split("/").pop());

/**
 * Takes the files of one share inbox, in the order they were shared, and deletes them. Entries
 * that cannot be read are dropped.
 */
export async function takeShareInbox(inboxId: string): Promise<File[]> {
  if (!/^[0-9a-f-]{1,64}$/i.test(inboxId)) return [];
  let cache: Cache | undefined;
  try {
    cache = await cacheStorage()?.open(SHARE_CACHE);
  } catch {
    return [];
  }
  if (!cache) return [];
  const prefix = `/share-inbox/${inboxId}/`;
  const requests = (await cache.keys()).filter((r) => new URL(r.url, "http://x").pathname.startsWith(prefix));
  requests.sort((a, b) => indexOf(a.url) - indexOf(b.url));
  const files: File[] = [];
  for (const request of requests) {
    try {
      const response = await cache.match(request);
      if (response) {
        let name = "file";
        try {
          name = decodeURIComponent(response.headers.get("X-File-Name") ?? "") || "file";
        } catch {
          name = "file";
        }
        const type = response.headers.get("Content-Type") ?? "";
        files.push(new File([await response.blob()], name, { type }));
      }
    } catch {
      // An unreadable entry is dropped.
    }
    await cache.delete(request).catch(() => false);
  }
  return files;
}
