import type { IncomingMessage } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";

/**
 * Holds the frames written to a connection during one turn of the event loop and sends them in one
 * system call when the turn ends. A busy chat sends one frame to every member's socket for every
 * message, and those writes are most of the service's work under load: when one turn handles several
 * posts, each socket gets all of their frames at once instead of one call per frame. Nothing waits
 * longer than the rest of the turn, and the order of frames on a connection is unchanged.
 */
export class WriteCoalescer {
  private readonly held = new Set<Duplex>();
  private scheduled = false;

  /** Starts holding `socket`'s writes until the end of this turn (a no-op when already held). */
  hold(socket: Duplex): void {
    if (this.held.has(socket)) return;
    socket.cork();
    this.held.add(socket);
    if (this.scheduled) return;
    this.scheduled = true;
    setImmediate(this.release);
  }

  private readonly release = (): void => {
    this.scheduled = false;
    const sockets = [...this.held];
    this.held.clear();
    for (const socket of sockets) socket.uncork();
  };
}

/**
 * A WebSocket server for Socket.IO's `wsEngine` whose connections write through `coalescer`. The
 * hook sits on the connection's own `write`, so it sees every frame however the WebSocket layer
 * chose to send it (pre-encoded broadcasts included).
 */
export function coalescingWsEngine(coalescer: WriteCoalescer) {
  return class CoalescingServer extends WebSocketServer {
    override handleUpgrade(
      request: IncomingMessage,
      socket: Duplex,
      head: Buffer,
      callback: (client: WebSocket, request: IncomingMessage) => void,
    ): void {
      super.handleUpgrade(request, socket, head, (client, req) => {
        const write = socket.write;
        socket.write = function (this: Duplex, ...args: unknown[]) {
          coalescer.hold(this);
          return (write as (...a: unknown[]) => boolean).apply(this, args);
        } as Duplex["write"];
        callback(client, req);
      });
    }
  };
}
