// A Socket.IO client socket stand-in that tests drive: they decide when it connects, fails,
// is refused or closed, and they see what it sent.
import type { SocketFactory, SocketLike } from "./connection";

export class FakeSocket implements SocketLike {
  connected = false;
  active = true;
  connects = 0;
  readonly sent: [string, ...unknown[]][] = [];
  options: Record<string, unknown> = {};
  url: string | undefined;
  private readonly handlers = new Map<string, ((...args: any[]) => void)[]>();
  private any: ((event: string, ...args: unknown[]) => void)[] = [];

  on(event: string, handler: (...args: any[]) => void) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
    return this;
  }
  onAny(handler: (event: string, ...args: unknown[]) => void) {
    this.any.push(handler);
    return this;
  }
  emit(event: string, ...args: unknown[]) {
    this.sent.push([event, ...args]);
    return this;
  }
  connect() {
    this.connects++;
    this.active = true;
    return this;
  }
  disconnect() {
    if (this.connected) this.fire("disconnect", "io client disconnect");
    this.connected = false;
    this.active = false;
    return this;
  }
  removeAllListeners() {
    this.handlers.clear();
    this.any = [];
    return this;
  }

  private fire(event: string, ...args: unknown[]) {
    for (const h of this.handlers.get(event) ?? []) h(...args);
  }

  /** The auth payload the socket would send now. */
  auth(): Record<string, unknown> {
    let data: Record<string, unknown> = {};
    (this.options.auth as (cb: (d: object) => void) => void)((d) => (data = d as Record<string, unknown>));
    return data;
  }

  // What the service and the network do:
  open() {
    this.connected = true;
    this.fire("connect");
  }
  transportClosed() {
    this.connected = false;
    this.fire("disconnect", "transport close");
  }
  closedByService() {
    this.connected = false;
    this.active = false;
    this.fire("disconnect", "io server disconnect");
  }
  failed() {
    this.fire("connect_error", new Error("xhr poll error"));
  }
  refused() {
    this.active = false;
    this.fire("connect_error", new Error("Sign in again."));
  }
  event(name: string, payload?: unknown) {
    for (const h of this.any) h(name, payload);
  }
  sentNamed(name: string) {
    return this.sent.filter(([e]) => e === name);
  }
}

export function fakeSocketFactory(): { factory: SocketFactory; sockets: FakeSocket[] } {
  const sockets: FakeSocket[] = [];
  return {
    sockets,
    factory: (url, options) => {
      const s = new FakeSocket();
      s.url = url;
      s.options = options as Record<string, unknown>;
      sockets.push(s);
      return s;
    },
  };
}
