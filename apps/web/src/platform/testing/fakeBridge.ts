// A stand-in for the desktop host's bridge: commands answer from a table of handlers, channels
// are driven by the test, and every invocation is recorded.
import type { ChannelMessage } from "../frames";
import { HostError, type HostChannel, type RawBody } from "../host";

export interface Invocation {
  command: string;
  args: Record<string, unknown>;
  body?: Uint8Array;
  headers?: Record<string, string>;
}

type Handler = (inv: Invocation) => unknown;

export class FakeBridge {
  readonly calls: Invocation[] = [];
  readonly handlers = new Map<string, Handler>();
  private nextChannel = 1;
  readonly channels = new Map<number, { push(m: ChannelMessage): void; closed: boolean }>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  private async answer<T>(inv: Invocation): Promise<T> {
    this.calls.push(inv);
    const handler = this.handlers.get(inv.command);
    if (!handler) throw new HostError(`This version of Tovel cannot run ${inv.command} yet.`);
    return (await handler(inv)) as T;
  }

  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.answer<T>({ command, args });
  }

  async invokeRaw<T = unknown>(command: string, body: RawBody, headers: Record<string, string> = {}): Promise<T> {
    const bytes = body instanceof Uint8Array ? body.slice() : new Uint8Array(body instanceof Blob ? await body.arrayBuffer() : body);
    return this.answer<T>({ command, args: {}, body: bytes, headers });
  }

  async openChannel(onMessage: (message: ChannelMessage) => void): Promise<HostChannel> {
    const id = this.nextChannel++;
    const entry = { push: (m: ChannelMessage) => !entry.closed && onMessage(m), closed: false };
    this.channels.set(id, entry);
    return {
      id,
      done: Promise.resolve(),
      close: () => {
        entry.closed = true;
      },
    };
  }

  /** Sends a message on a channel as the host would. */
  send(id: number, message: ChannelMessage): void {
    this.channels.get(id)?.push(message);
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  fire(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }

  named(command: string): Invocation[] {
    return this.calls.filter((c) => c.command === command);
  }
}

export const bytes = (...values: number[]) => ({ kind: "bytes" as const, bytes: Uint8Array.from(values) });
export const jsonMessage = (value: unknown) => ({ kind: "json" as const, value });
