// The page's half of the command bridge: commands are POSTed to the host's command scheme with a
// raw body and headers, channels and events are pulled with one pending request each.
import { decodeFrames, type ChannelMessage } from "./frames";

/** What the desktop host injects into its own pages before any script runs. */
export interface HostInfo {
  ipc: string;
  version: string;
  system: string;
  /** The service origin this build uses by default (a development build may take it from its environment). */
  serverOrigin: string;
  automation: boolean;
}

declare global {
  interface Window {
    __TOVEL_HOST__?: HostInfo;
  }
}

export function hostInfo(): HostInfo | null {
  const info = (globalThis as { __TOVEL_HOST__?: HostInfo }).__TOVEL_HOST__;
  return info && typeof info.ipc === "string" ? info : null;
}

/** A failure the host reported: its message is a sentence meant for the user. */
export class HostError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "HostError";
  }
}

type Fetch = (input: string, init: RequestInit) => Promise<Response>;

export type RawBody = Uint8Array | ArrayBuffer | Blob;

export interface HostChannel {
  readonly id: number;
  /** Settles when the host has finished the channel or it was closed. */
  readonly done: Promise<void>;
  /** Stops listening; the host drops whatever is still queued. */
  close(): void;
}

export class HostBridge {
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private pumping = false;

  constructor(
    private readonly base: string,
    private readonly fetchImpl: Fetch = (input, init) => fetch(input, init),
  ) {}

  /** Invokes a command with named arguments. */
  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.send<T>(command, JSON.stringify(args), { "content-type": "application/json" });
  }

  /** Invokes a command whose payload is raw bytes; its small arguments travel as headers. */
  invokeRaw<T = unknown>(command: string, body: RawBody, headers: Record<string, string> = {}): Promise<T> {
    return this.send<T>(command, body as BodyInit, { "content-type": "application/octet-stream", ...headers });
  }

  private async send<T>(command: string, body: BodyInit, headers: Record<string, string>): Promise<T> {
    let response: Response;
    try {
      response = await this.fetchImpl(this.base + encodeURIComponent(command), { method: "POST", body, headers });
    } catch {
      throw new HostError("Tovel could not reach its desktop host.");
    }
    if (response.status !== 200) {
      const text = await response.text().catch(() => "");
      throw new HostError(text || "Tovel could not complete that command.");
    }
    const type = response.headers.get("content-type") ?? "";
    if (type.startsWith("application/json")) return (await response.json()) as T;
    return new Uint8Array(await response.arrayBuffer()) as T;
  }

  /**
   * Opens a channel and delivers its messages in order. The next batch is asked for only after
   * the previous one was handed over, so a slow page slows the host instead of filling memory.
   */
  async openChannel(onMessage: (message: ChannelMessage) => void): Promise<HostChannel> {
    const id = await this.invoke<number>("shell_channel_open");
    let closed = false;
    const done = (async () => {
      while (!closed) {
        const batch = await this.invoke<Uint8Array>("shell_channel_next", { id });
        for (const frame of decodeFrames(batch)) {
          if (closed) return;
          if (frame.kind === "end") {
            closed = true;
            return;
          }
          onMessage(frame);
        }
      }
    })();
    return {
      id,
      done,
      close: () => {
        if (closed) return;
        closed = true;
        this.invoke("shell_channel_close", { id }).catch(() => undefined);
      },
    };
  }

  /** Listens to a host event; returns the function that stops listening. */
  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    this.pumpEvents();
    return () => {
      set.delete(handler);
    };
  }

  /** Emits an event to the host's listeners and to this page's. */
  emit(event: string, payload: unknown = null): Promise<void> {
    return this.invoke<void>("shell_emit", { event, payload });
  }

  private pumpEvents(): void {
    if (this.pumping) return;
    this.pumping = true;
    void (async () => {
      let delay = 250;
      for (;;) {
        try {
          const events = await this.invoke<{ event: string; payload: unknown }[]>("shell_event_next");
          delay = 250;
          for (const { event, payload } of events) {
            for (const handler of [...(this.listeners.get(event) ?? [])]) {
              try {
                handler(payload);
              } catch (error) {
                console.error(error);
              }
            }
          }
        } catch {
          // The host is busy reloading the page or shutting down; ask again a little later.
          await new Promise((resolve) => setTimeout(resolve, delay));
          delay = Math.min(delay * 2, 5000);
        }
      }
    })();
  }
}

let shared: HostBridge | null | undefined;

/** The bridge to the desktop host, or null in a browser. */
export function hostBridge(): HostBridge | null {
  if (shared === undefined) {
    const info = hostInfo();
    shared = info ? new HostBridge(info.ipc) : null;
  }
  return shared;
}
