// A drop-in fetch function that carries each request through the desktop host's api_fetch
// command: the host makes the request with its own HTTP client (no cross-origin limits, no
// cookies) and streams the response body back over a channel as raw bytes.
import type { ChannelMessage } from "./frames";
import { HostError, type HostChannel, type RawBody } from "./host";

/** The part of the host bridge the fetch function needs; tests pass a fake. */
export interface FetchBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  invokeRaw<T = unknown>(command: string, body: RawBody, headers?: Record<string, string>): Promise<T>;
  openChannel(onMessage: (message: ChannelMessage) => void): Promise<HostChannel>;
}

interface FetchHead {
  status: number;
  statusText?: string;
  headers?: [string, string][] | Record<string, string>;
  url?: string;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);
const UNREACHABLE = "Tovel could not reach the server.";

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The request was cancelled.", "AbortError");
}

function headerPairs(headers: Headers): [string, string][] {
  const pairs: [string, string][] = [];
  headers.forEach((value, name) => pairs.push([name, value]));
  return pairs;
}

/** Builds a response even for statuses the Response constructor refuses (1xx). */
function makeResponse(body: ReadableStream<Uint8Array> | null, head: FetchHead): Response {
  const headers = new Headers(head.headers ?? []);
  const init = { status: head.status, statusText: head.statusText ?? "", headers };
  let response: Response;
  if (head.status >= 200 && head.status <= 599) {
    response = new Response(body, init);
  } else {
    response = new Response(null, { ...init, status: 200 });
    Object.defineProperty(response, "status", { value: head.status });
    Object.defineProperty(response, "ok", { value: false });
  }
  if (head.url) Object.defineProperty(response, "url", { value: head.url });
  return response;
}

export function createHostFetch(bridge: FetchBridge) {
  return async function hostFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const request = new Request(input, init);
    const signal = init?.signal ?? request.signal;
    if (signal?.aborted) throw abortReason(signal);

    const method = request.method.toUpperCase();
    const body =
      method === "GET" || method === "HEAD" ? new Uint8Array(0) : new Uint8Array(await request.arrayBuffer());
    if (signal?.aborted) throw abortReason(signal);

    // The first of end, error, abort or cancel settles the request; later messages are dropped.
    let settled = false;
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    let channel: HostChannel | null = null;
    let cancelSent = false;
    const sendCancel = () => {
      if (cancelSent || !channel) return;
      cancelSent = true;
      bridge.invoke("api_fetch_cancel", { id: channel.id }).catch(() => undefined);
      channel.close();
    };
    const onAbort = () => {
      if (settled) return;
      settled = true;
      try {
        controller.error(abortReason(signal!));
      } catch {
        // The stream was already closed by its reader.
      }
      sendCancel();
    };
    const settle = () => {
      settled = true;
      signal?.removeEventListener("abort", onAbort);
    };

    const stream = new ReadableStream<Uint8Array>({
      start(c) {
        controller = c;
      },
      cancel() {
        if (settled) return;
        settle();
        sendCancel();
      },
    });

    channel = await bridge.openChannel((message) => {
      if (settled) return;
      if (message.kind === "bytes") {
        controller.enqueue(message.bytes);
        return;
      }
      const value = message.value as { end?: unknown; error?: unknown } | null;
      if (value && typeof value === "object" && "error" in value) {
        settle();
        controller.error(new TypeError(typeof value.error === "string" ? value.error : UNREACHABLE));
      } else if (value && typeof value === "object" && "end" in value) {
        settle();
        controller.close();
      }
    });
    if (signal?.aborted) {
      onAbort();
      throw abortReason(signal);
    }
    signal?.addEventListener("abort", onAbort);

    const description = JSON.stringify({
      method,
      url: request.url,
      headers: headerPairs(request.headers),
      channel: channel.id,
    });
    const invocation = bridge.invokeRaw<FetchHead>("api_fetch", body, {
      "x-tovel-fetch": encodeURIComponent(description),
    });

    let head: FetchHead;
    try {
      head = await new Promise<FetchHead>((resolve, reject) => {
        invocation.then(resolve, reject);
        // An abort before the head arrives abandons the invocation.
        signal?.addEventListener("abort", () => reject(abortReason(signal)), { once: true });
      });
    } catch (error) {
      if (signal?.aborted) {
        onAbort();
        throw abortReason(signal);
      }
      settle();
      channel.close();
      throw new TypeError(error instanceof HostError && error.message ? error.message : UNREACHABLE);
    }

    const noBody = method === "HEAD" || NULL_BODY_STATUSES.has(head.status);
    return makeResponse(noBody ? null : stream, head);
  };
}
