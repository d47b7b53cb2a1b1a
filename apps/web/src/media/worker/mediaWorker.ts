// The media service worker of browser installs, imported by the page's service worker. It serves
// chunked attachments under /__media/{id} on the page's own origin, decrypting only the byte
// ranges the player asks for, so videos play and seek before they are downloaded; and it streams a
// very large file to the browser's own download, never whole in memory. It has its own copy of
// the chunked reader (bundled from the same source as the page's).
import { blobType, type MediaDescriptor } from "../engine/descriptor";
import { chunkedStream, RangeFetcher } from "../engine/download";
import { DOWNLOAD_FAILED } from "../engine/errors";
import { pageStorage } from "../engine/transport";
import type { MediaWorkerEntry } from "../../platform/types";

// The few service worker types used here; the page's type library does not describe workers.
interface WorkerClient {
  postMessage(message: unknown, transfer: Transferable[]): void;
}
interface FetchEvent extends Event {
  readonly request: Request;
  readonly clientId: string;
  readonly resultingClientId: string;
  respondWith(response: Promise<Response>): void;
}
declare const self: {
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  addEventListener(type: "fetch", listener: (event: FetchEvent) => void): void;
  readonly clients: { get(id: string): Promise<WorkerClient | undefined> };
  readonly location: Location;
};

const PATH = /^\/__media\/([0-9a-f]{32})$/;
const MAX_ENTRIES = 64;
const LOOKUP_MS = 2000;
const MAX_ANSWER = 8388608;
const entries = new Map<string, MediaWorkerEntry>();
const storage = pageStorage((...a) => fetch(...a));

function remember(id: string, entry: MediaWorkerEntry): void {
  entries.delete(id);
  entries.set(id, entry);
  while (entries.size > MAX_ENTRIES) entries.delete(entries.keys().next().value!);
}

self.addEventListener("message", (event: MessageEvent) => {
  const data = event.data as { type?: string; id?: string; entry?: MediaWorkerEntry } | null;
  if (!data || typeof data.id !== "string" || !/^[0-9a-f]{32}$/.test(data.id)) return;
  if (data.type === "tovel-media-register" && data.entry) {
    remember(data.id, data.entry);
    event.ports[0]?.postMessage({ ok: true });
  } else if (data.type === "tovel-media-unregister") {
    entries.delete(data.id);
  }
});

async function lookup(id: string, clientId: string): Promise<MediaWorkerEntry | null> {
  const known = entries.get(id);
  if (known) {
    remember(id, known);
    return known;
  }
  const client = clientId ? await self.clients.get(clientId) : null;
  if (!client) return null;
  const channel = new MessageChannel();
  const answer = new Promise<MediaWorkerEntry | null>((resolve) => {
    const timer = setTimeout(() => resolve(null), LOOKUP_MS);
    channel.port1.onmessage = (e) => {
      clearTimeout(timer);
      resolve(((e.data as { entry?: MediaWorkerEntry })?.entry as MediaWorkerEntry) ?? null);
    };
  });
  client.postMessage({ type: "tovel-media-lookup", id }, [channel.port2]);
  const entry = await answer;
  if (entry) remember(id, entry);
  return entry;
}

const bare = (status: number, headers: Record<string, string> = {}) => new Response(null, { status, headers: { "Cache-Control": "no-store", ...headers } });

function descriptorOf(e: MediaWorkerEntry): MediaDescriptor {
  return { key: e.key, file_key: e.file_key, iv: e.iv, sha256: e.sha256, size: e.size, chunk_size: e.chunk_size, mime: e.mime, version: e.version };
}

function fetcherFor(e: MediaWorkerEntry): RangeFetcher {
  return new RangeFetcher(
    storage,
    async () => {
      const res = await fetch(`/api/media/url?key=${encodeURIComponent(e.key)}&v=2`, { credentials: "same-origin", headers: { Accept: "application/json" } });
      if (!res.ok) throw new Error(DOWNLOAD_FAILED);
      return ((await res.json()) as { url: string }).url;
    },
    e.url,
  );
}

function body(stream: AsyncGenerator<Uint8Array>): ReadableStream<Uint8Array> {
  return new ReadableStream({
    async pull(controller) {
      try {
        const { done, value } = await stream.next();
        if (done) controller.close();
        else controller.enqueue(value.slice());
      } catch (error) {
        controller.error(error);
      }
    },
    cancel() {
      void stream.return(undefined);
    },
  });
}

/** Replaces what a header value cannot hold safely. */
const asciiName = (name: string) => name.replace(/[^\x20-\x7e]|["\\]/g, "_");

async function serve(request: Request, clientId: string): Promise<Response> {
  const url = new URL(request.url);
  const m = PATH.exec(url.pathname);
  if (!m) return bare(404);
  const entry = await lookup(m[1]!, clientId);
  if (!entry || !entry.chunk_size || ![2, 3].includes(entry.version)) return bare(404);
  const d = descriptorOf(entry);
  const size = entry.size;
  if (url.searchParams.get("download") === "1" && entry.download) {
    return new Response(body(chunkedStream(d, fetcherFor(entry), { window: 4 })), {
      status: 200,
      headers: {
        "Content-Type": "application/octet-stream",
        "Content-Length": String(size),
        "Content-Disposition": `attachment; filename="${asciiName(entry.download)}"; filename*=UTF-8''${encodeURIComponent(entry.download)}`,
        "Cache-Control": "no-store",
        "X-Content-Type-Options": "nosniff",
      },
    });
  }
  // Only audio and video, with the same media type rule as any decrypted blob.
  const type = /^(audio|video)\//.test(blobType(entry.mime)) ? blobType(entry.mime) : "application/octet-stream";
  const common = { "Content-Type": type, "Accept-Ranges": "bytes", "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" };
  const range = request.headers.get("Range");
  const window = Math.min(4, Math.max(1, Math.ceil(size / entry.chunk_size)));
  if (size === 0) return new Response(null, { status: 200, headers: { ...common, "Content-Length": "0" } });
  if (!range) {
    return new Response(body(chunkedStream(d, fetcherFor(entry), { window })), { status: 200, headers: { ...common, "Content-Length": String(size) } });
  }
  const r = /^bytes=(\d*)-(\d*)$/.exec(range.trim());
  let start: number;
  let end: number;
  if (!r || (r[1] === "" && r[2] === "")) [start, end] = [0, size - 1];
  else if (r[1] === "") {
    const suffix = Number(r[2]);
    if (suffix === 0) return bare(416, { "Content-Range": `bytes */${size}` });
    [start, end] = [Math.max(0, size - suffix), size - 1];
  } else [start, end] = [Number(r[1]), r[2] === "" ? size - 1 : Math.min(Number(r[2]), size - 1)];
  if (start >= size || end < start) return bare(416, { "Content-Range": `bytes */${size}` });
  end = Math.min(end, start + MAX_ANSWER - 1);
  return new Response(body(chunkedStream(d, fetcherFor(entry), { start, end, window })), {
    status: 206,
    headers: { ...common, "Content-Length": String(end - start + 1), "Content-Range": `bytes ${start}-${end}/${size}` },
  });
}

self.addEventListener("fetch", (event: FetchEvent) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith("/__media/")) return;
  event.respondWith(serve(event.request, event.clientId || event.resultingClientId));
});
