// How the attachment engine reaches the service (one typed call per endpoint) and the object
// storage (pre-authorised addresses, reached without credentials). Tests stand in for either.
import type { JsonCaller } from "../../crypto/engine/transport";
import { CANCELLED, INTERRUPTED, MediaError } from "./errors";

export interface MediaTransport {
  uploadSlot(body: { chat_id: string; size: number; purpose?: string }): Promise<{ url: string; key: string }>;
  startMultipart(body: { chat_id: string; size: number; part_size: number; purpose?: string }): Promise<{ key: string; parts: number; part_size: number }>;
  partUrls(key: string, parts: number[]): Promise<{ urls: Record<string, string> }>;
  storedParts(key: string): Promise<{ parts: { part: number }[] }>;
  complete(key: string, whole: boolean): Promise<unknown>;
  abort(key: string): Promise<unknown>;
  /** A fresh address of a stored object's ciphertext, accepting byte ranges. */
  downloadUrl(key: string): Promise<{ url: string }>;
}

export function apiMediaTransport(api: JsonCaller): MediaTransport {
  return {
    uploadSlot: (body) => api.request("POST", "/api/media/uploads", body),
    startMultipart: (body) => api.request("POST", "/api/media/multipart", body),
    partUrls: (key, parts) => api.request("POST", "/api/media/multipart/urls", { key, parts }),
    storedParts: (key) => api.request("GET", "/api/media/multipart/parts", undefined, { key }),
    complete: (key, whole) => api.request("POST", "/api/media/multipart/complete", whole ? { key, whole: true } : { key }),
    abort: (key) => api.request("DELETE", "/api/media/multipart", undefined, { key }),
    downloadUrl: (key) => api.request("GET", "/api/media/url", undefined, { key, v: 2 }),
  };
}

export interface PutOptions {
  contentType?: string;
  /** Bytes handed over so far, where the platform reports them. */
  onProgress?(sent: number): void;
  signal?: AbortSignal;
}

/** The object storage: PUTs to upload addresses and ranged GETs of download addresses. */
export interface StorageClient {
  /** Fails with "Upload failed ({status})", the interruption or the cancellation text. */
  put(url: string, body: Uint8Array, options: PutOptions): Promise<void>;
  /** GET, with `Range: bytes=from-to` when a range is given. */
  get(url: string, range: { from: number; to: number } | null, signal?: AbortSignal): Promise<Response>;
}

type XhrLike = {
  open(method: string, url: string): void;
  setRequestHeader(name: string, value: string): void;
  send(body: unknown): void;
  abort(): void;
  status: number;
  upload?: { onprogress: ((e: { loaded: number }) => void) | null };
  onload: (() => void) | null;
  onerror: (() => void) | null;
  onabort: (() => void) | null;
  ontimeout: (() => void) | null;
};

/**
 * The storage client of the page: upload progress events where the platform has them (an
 * XMLHttpRequest), else a plain fetch without progress. No credentials go with either.
 */
export function pageStorage(fetchFn: typeof fetch = (...a) => fetch(...a), makeXhr?: () => XhrLike): StorageClient {
  const xhrFactory = makeXhr ?? (typeof XMLHttpRequest === "function" ? () => new XMLHttpRequest() as unknown as XhrLike : null);
  return {
    put(url, body, options) {
      if (options.signal?.aborted) return Promise.reject(new MediaError("cancelled", CANCELLED));
      if (!xhrFactory) return fetchPut(fetchFn, url, body, options);
      return new Promise<void>((resolve, reject) => {
        const xhr = xhrFactory();
        const onAbort = () => xhr.abort();
        const settle = (error: MediaError | null) => {
          options.signal?.removeEventListener("abort", onAbort);
          if (error) reject(error);
          else resolve();
        };
        xhr.open("PUT", url);
        if (options.contentType) xhr.setRequestHeader("Content-Type", options.contentType);
        if (xhr.upload) xhr.upload.onprogress = (e) => options.onProgress?.(e.loaded);
        xhr.onload = () => settle(xhr.status >= 200 && xhr.status <= 299 ? null : MediaError.status(xhr.status));
        xhr.onerror = xhr.ontimeout = () => settle(new MediaError("interrupted", INTERRUPTED));
        xhr.onabort = () => settle(new MediaError("cancelled", CANCELLED));
        options.signal?.addEventListener("abort", onAbort, { once: true });
        xhr.send(body);
      });
    },
    async get(url, range, signal) {
      const headers: Record<string, string> = range ? { Range: `bytes=${range.from}-${range.to}` } : {};
      try {
        return await fetchFn(url, { headers, credentials: "omit", signal, cache: "no-store" });
      } catch (error) {
        if (signal?.aborted) throw new MediaError("cancelled", CANCELLED);
        throw error;
      }
    },
  };
}

async function fetchPut(fetchFn: typeof fetch, url: string, body: Uint8Array, options: PutOptions): Promise<void> {
  let res: Response;
  try {
    res = await fetchFn(url, {
      method: "PUT",
      body: body as Uint8Array<ArrayBuffer>,
      credentials: "omit",
      signal: options.signal,
      headers: options.contentType ? { "Content-Type": options.contentType } : {},
    });
  } catch {
    if (options.signal?.aborted) throw new MediaError("cancelled", CANCELLED);
    throw new MediaError("interrupted", INTERRUPTED);
  }
  await res.body?.cancel().catch(() => undefined);
  if (res.status < 200 || res.status > 299) throw MediaError.status(res.status);
  options.onProgress?.(body.byteLength);
}
