// The one realtime connection of a started client, on Socket.IO. Reconnection is driven here
// rather than by the library so that its schedule is ours: a transport failure or a timed-out
// connect is retried forever, while a refusal at connect time or a close by the service is not
// retried until the client restarts.
import { io, type ManagerOptions, type SocketOptions } from "socket.io-client";
import { CONNECT_TIMEOUT_MS, HEARTBEAT_MS, reconnectDelay } from "./schedule";

export type ConnectionState = "starting" | "online" | "offline";

/** The part of a Socket.IO client socket this module uses. */
export interface SocketLike {
  readonly connected: boolean;
  /** False once the service refused the connection (the socket then stays down). */
  readonly active: boolean;
  on(event: string, handler: (...args: any[]) => void): unknown;
  onAny(handler: (event: string, ...args: unknown[]) => void): unknown;
  emit(event: string, ...args: unknown[]): unknown;
  connect(): unknown;
  disconnect(): unknown;
  removeAllListeners(): unknown;
}

export type SocketFactory = (url: string | undefined, options: Partial<ManagerOptions & SocketOptions>) => SocketLike;

const defaultFactory: SocketFactory = (url, options) =>
  (url ? io(url, options) : io(options)) as unknown as SocketLike;

export interface ConnectionOptions {
  /** The service origin; undefined in the browser, which connects to the page's own origin. */
  url?: string;
  /** The session token as it is when the connection is made; later changes need a new client. */
  token: string | null;
  /** Read at every connect and reconnect. */
  away?: () => boolean;
  onState(state: ConnectionState): void;
  onConnect(): void;
  onEvent(event: string, payload: unknown): void;
  createSocket?: SocketFactory;
  random?: () => number;
}

export class RealtimeConnection {
  private readonly socket: SocketLike;
  private attempts = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private stopped = false;
  private state: ConnectionState = "starting";

  constructor(private readonly options: ConnectionOptions) {
    const token = options.token;
    const away = options.away;
    this.socket = (options.createSocket ?? defaultFactory)(options.url, {
      path: "/socket.io",
      transports: ["websocket", "polling"],
      // Cookies are the browser's credential; on the desktop the token is the only one.
      withCredentials: !options.url,
      auth: (cb: (data: object) => void) => {
        const data: { token?: string; away?: true } = {};
        if (token) data.token = token;
        if (away?.()) data.away = true;
        cb(data);
      },
      forceNew: true,
      reconnection: false,
      timeout: CONNECT_TIMEOUT_MS,
      autoConnect: false,
    });
    this.socket.on("connect", () => this.onConnect());
    this.socket.on("disconnect", (reason: string) => this.onDisconnect(reason));
    this.socket.on("connect_error", () => this.onConnectError());
    this.socket.onAny((event, payload) => {
      if (!this.stopped) options.onEvent(event, payload);
    });
  }

  get connectionState(): ConnectionState {
    return this.state;
  }

  start(): void {
    if (!this.stopped) this.socket.connect();
  }

  stop(): void {
    this.stopped = true;
    this.clearRetry();
    this.stopHeartbeat();
    this.socket.removeAllListeners();
    this.socket.disconnect();
  }

  /** Sends a notice when connected; notices are not queued while offline. */
  send(event: string, payload?: object): void {
    if (!this.socket.connected || this.stopped) return;
    if (payload === undefined) this.socket.emit(event);
    else this.socket.emit(event, payload);
  }

  private setState(state: ConnectionState): void {
    if (this.state === state) return;
    this.state = state;
    this.options.onState(state);
  }

  private onConnect(): void {
    if (this.stopped) return;
    this.attempts = 0;
    this.clearRetry();
    this.stopHeartbeat();
    this.heartbeat = setInterval(() => this.send("heartbeat"), HEARTBEAT_MS);
    this.setState("online");
    this.options.onConnect();
  }

  private onDisconnect(reason: string): void {
    this.stopHeartbeat();
    if (this.stopped) return;
    this.setState("offline");
    // The service closed the connection on purpose: coming back would only be refused again.
    if (reason === "io server disconnect" || reason === "io client disconnect") return;
    this.scheduleRetry();
  }

  private onConnectError(): void {
    if (this.stopped) return;
    // An inactive socket means the service refused the connection (for example a revoked
    // token); the state stays as it was and nothing is retried.
    if (!this.socket.active) return;
    this.scheduleRetry();
  }

  private scheduleRetry(): void {
    if (this.retryTimer) return;
    const delay = reconnectDelay(this.attempts++, this.options.random);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!this.stopped) this.socket.connect();
    }, delay);
  }

  private clearRetry(): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private stopHeartbeat(): void {
    if (this.heartbeat) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }
}
