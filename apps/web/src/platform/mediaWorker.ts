// The page's half of the media service worker: it registers stream entries with the worker and
// answers the worker's lookups from its own table (a worker that restarted has forgotten them).
// Also the browser's plain download of a finished file.
import type { MediaWorkerEntry, MediaWorkerHost } from "./types";

const ACK_MS = 1500;
const REVOKE_MS = 60000;
const FRAME_MS = 600000;

function container(): ServiceWorkerContainer | null {
  const nav = (globalThis as { navigator?: Navigator }).navigator;
  return nav && "serviceWorker" in nav ? nav.serviceWorker : null;
}

export function pageMediaWorker(): MediaWorkerHost | undefined {
  const sw = container();
  if (!sw) return undefined;
  const entries = new Map<string, MediaWorkerEntry>();
  sw.addEventListener("message", (event: MessageEvent) => {
    const data = event.data as { type?: string; id?: string } | null;
    if (data?.type !== "tovel-media-lookup" || typeof data.id !== "string") return;
    event.ports[0]?.postMessage({ entry: entries.get(data.id) ?? null });
  });
  return {
    controlled: () => !!sw.controller,
    register(id, entry) {
      entries.set(id, entry);
      const worker = sw.controller;
      if (!worker) return Promise.resolve(false);
      return new Promise<boolean>((resolve) => {
        const channel = new MessageChannel();
        const timer = setTimeout(() => resolve(false), ACK_MS);
        channel.port1.onmessage = (e) => {
          clearTimeout(timer);
          resolve((e.data as { ok?: boolean })?.ok === true);
        };
        worker.postMessage({ type: "tovel-media-register", id, entry }, [channel.port2]);
      });
    },
    unregister(id) {
      entries.delete(id);
      sw.controller?.postMessage({ type: "tovel-media-unregister", id });
    },
    download(id) {
      const frame = document.createElement("iframe");
      frame.hidden = true;
      frame.src = `/__media/${id}?download=1`;
      document.body.append(frame);
      setTimeout(() => {
        frame.remove();
        entries.delete(id);
        sw.controller?.postMessage({ type: "tovel-media-unregister", id });
      }, FRAME_MS);
    },
  };
}

/** Offers a file to the browser as a download through a link; its address is revoked a minute later. */
export function offerDownload(file: Blob, name: string): void {
  const url = URL.createObjectURL(file);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_MS);
}
