// Whole-file attachment ciphertexts kept across runs in Cache Storage, so a photo seen once opens
// again without the network. Entries live at a fixed address on a host name that never resolves;
// the oldest leave once there are too many. Every failure reads as a miss.
import type { CipherStore } from "../platform/types";

export const MEDIA_CACHE = "tovel-media-v1";
const BASE = "https://media.invalid/media/";
const MAX_ENTRIES = 200;

function caches(): CacheStorage | null {
  return (globalThis as { caches?: CacheStorage }).caches ?? null;
}

export function browserCipherStore(): CipherStore | undefined {
  if (!caches()) return undefined;
  const open = () => caches()!.open(MEDIA_CACHE);
  const address = (key: string) => BASE + encodeURIComponent(key);
  return {
    async get(key) {
      try {
        const hit = await (await open()).match(address(key));
        return hit ? new Uint8Array(await hit.arrayBuffer()) : null;
      } catch {
        return null;
      }
    },
    async put(key, bytes) {
      try {
        const cache = await open();
        await cache.put(address(key), new Response(bytes as Uint8Array<ArrayBuffer>, { headers: { "Content-Type": "application/octet-stream" } }));
        const keys = await cache.keys();
        for (const old of keys.slice(0, Math.max(0, keys.length - MAX_ENTRIES))) await cache.delete(old);
      } catch {
        // A full or missing cache only means the file is downloaded again next time.
      }
    },
    async delete(key) {
      try {
        await (await open()).delete(address(key));
      } catch {
        // Nothing to remove.
      }
    },
  };
}
