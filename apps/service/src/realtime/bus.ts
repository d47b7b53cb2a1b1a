import type { Server } from "socket.io";

export const userRoom = (userId: string) => `user:${userId}`;
export const sessionRoom = (sessionId: string) => `session:${sessionId}`;

// Sends realtime notices to users and sessions. Each socket joins the room of its user and of its
// session; a device belongs to exactly one session, so its room is the session's.
export class Bus {
  io: Server | null = null;

  toUsers(userIds: Iterable<string>, event: string, payload: object): void {
    const rooms = [...new Set(userIds)].map(userRoom);
    if (this.io && rooms.length > 0) this.io.to(rooms).emit(event, payload);
  }

  toSessions(sessionIds: Iterable<string>, event: string, payload: object): void {
    const rooms = [...new Set(sessionIds)].map(sessionRoom);
    if (this.io && rooms.length > 0) this.io.to(rooms).emit(event, payload);
  }

  /** Closes the sockets of a session that was signed out or revoked. */
  endSession(sessionId: string): void {
    this.io?.in(sessionRoom(sessionId)).disconnectSockets(true);
  }
}
