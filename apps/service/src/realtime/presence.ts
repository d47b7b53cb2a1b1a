// Who is connected now. A user is online while at least one of their sockets is connected and not
// marked away; a session (and so its device) is online while any of its sockets is connected.
export class Presence {
  private readonly users = new Map<string, Set<string>>();
  private readonly sessions = new Map<string, number>();
  private readonly away = new Set<string>();

  constructor(private readonly onChange: (userId: string, online: boolean) => void) {}

  connect(userId: string, sessionId: string, socketId: string, away: boolean): void {
    const wasOnline = this.isUserOnline(userId);
    let set = this.users.get(userId);
    if (!set) this.users.set(userId, (set = new Set()));
    set.add(socketId);
    if (away) this.away.add(socketId);
    this.sessions.set(sessionId, (this.sessions.get(sessionId) ?? 0) + 1);
    if (!wasOnline && this.isUserOnline(userId)) this.onChange(userId, true);
  }

  disconnect(userId: string, sessionId: string, socketId: string): void {
    const wasOnline = this.isUserOnline(userId);
    const set = this.users.get(userId);
    set?.delete(socketId);
    if (set && set.size === 0) this.users.delete(userId);
    this.away.delete(socketId);
    const count = (this.sessions.get(sessionId) ?? 1) - 1;
    if (count <= 0) this.sessions.delete(sessionId);
    else this.sessions.set(sessionId, count);
    if (wasOnline && !this.isUserOnline(userId)) this.onChange(userId, false);
  }

  setAway(userId: string, socketId: string, away: boolean): void {
    const wasOnline = this.isUserOnline(userId);
    if (away) this.away.add(socketId);
    else this.away.delete(socketId);
    const online = this.isUserOnline(userId);
    if (online !== wasOnline) this.onChange(userId, online);
  }

  isUserOnline(userId: string): boolean {
    const set = this.users.get(userId);
    if (!set) return false;
    for (const socketId of set) if (!this.away.has(socketId)) return true;
    return false;
  }

  isSessionOnline(sessionId: string): boolean {
    return (this.sessions.get(sessionId) ?? 0) > 0;
  }
}
