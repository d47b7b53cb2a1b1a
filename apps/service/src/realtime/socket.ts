import type { Server as HttpServer } from "node:http";
import { Server, type Socket } from "socket.io";
import { parseCookie } from "cookie";
import type { Ctx } from "../context.ts";
import { cookieRequestAllowed, lookupToken, SESSION_COOKIE } from "../http/auth.ts";
import { nowIso } from "../lib/time.ts";
import { findMember, memberIds } from "../model/chats.ts";
import { directPeersOf, findUser, hasBlocked, presenceVisible } from "../model/users.ts";
import { sessionRoom, userRoom } from "./bus.ts";
import { coalescingWsEngine, WriteCoalescer } from "./coalesce.ts";
import { passTyping, type TypingMark } from "./typing.ts";

interface SocketData {
  userId: string;
  sessionId: string;
}

const HEARTBEAT_WRITE_MS = 60_000;

/** Tells a user's own devices and the people they share a direct chat with that presence changed. */
export function announcePresence(ctx: Ctx, userId: string, online: boolean): void {
  const user = findUser(ctx, userId);
  if (!user) return;
  const lastSeen = online ? null : nowIso();
  if (!online) ctx.db.run("UPDATE users SET last_seen_at = ? WHERE id = ?", lastSeen, userId);
  const audience = [userId, ...directPeersOf(ctx, userId).filter((id) => presenceVisible(ctx, user, id))];
  ctx.bus.toUsers(audience, "presence", { user_id: userId, online, last_seen: online ? nowIso() : lastSeen });
}

/** Runs a socket event handler so that a failure is logged instead of ending the process. */
function guarded<A extends unknown[]>(name: string, handler: (...args: A) => void): (...args: A) => void {
  return (...args: A) => {
    try {
      handler(...args);
    } catch (error) {
      console.error(`The socket event ${name} failed:`, error);
    }
  };
}

export function attachRealtime(ctx: Ctx, server: HttpServer): Server {
  const io = new Server(server, {
    path: "/socket.io",
    serveClient: false,
    // Polling requests from pages on other origins carry a bearer token in the connect payload;
    // cookies are honoured only from the service's own pages (checked below).
    cors: { origin: true, credentials: ctx.config.corsOrigins.length > 0 },
    wsEngine: coalescingWsEngine(new WriteCoalescer()),
  });

  io.use((socket, next) => {
    try {
      authenticateSocket(socket, next);
    } catch (error) {
      console.error("A socket could not be signed in:", error);
      next(new Error("The server could not check this session. Try again."));
    }
  });

  const authenticateSocket = (socket: Socket, next: (err?: Error) => void) => {
    const auth = (socket.handshake.auth ?? {}) as Record<string, unknown>;
    let session: ReturnType<typeof lookupToken>;
    if (typeof auth.token === "string") {
      session = lookupToken(ctx, auth.token);
    } else {
      const header = socket.handshake.headers.cookie;
      const token = header ? parseCookie(header)[SESSION_COOKIE] : undefined;
      const origin = socket.handshake.headers.origin;
      const host = socket.handshake.headers.host ?? "";
      const own = `${socket.handshake.secure ? "https" : "http"}://${host}`;
      const site = socket.handshake.headers["sec-fetch-site"];
      if (token && cookieRequestAllowed(ctx, origin, typeof site === "string" ? site : undefined, own)) session = lookupToken(ctx, token);
    }
    if (!session) return next(new Error("Your session has ended. Sign in again."));
    (socket.data as SocketData) = { userId: session.user_id, sessionId: session.id };
    next();
  };

  io.on("connection", (socket: Socket) => {
    const { userId, sessionId } = socket.data as SocketData;
    socket.join([userRoom(userId), sessionRoom(sessionId)]);
    const away = (socket.handshake.auth as Record<string, unknown> | undefined)?.away === true;
    guarded("connect", () => ctx.presence.connect(userId, sessionId, socket.id, away))();
    let lastWrite = 0;
    // What this socket last told each chat's members about typing; thrown away with the socket.
    const typingMarks = new Map<string, TypingMark>();

    socket.on("heartbeat", guarded("heartbeat", () => {
      const now = Date.now();
      if (now - lastWrite < HEARTBEAT_WRITE_MS) return;
      lastWrite = now;
      const iso = nowIso();
      ctx.db.run("UPDATE devices SET last_seen_at = ? WHERE session_id = ?", iso, sessionId);
      ctx.db.run("UPDATE sessions SET last_used_at = ? WHERE id = ?", iso, sessionId);
    }));

    socket.on("typing", guarded("typing", (payload: unknown) => {
      if (!payload || typeof payload !== "object") return;
      const { chat_id: chatId, active } = payload as Record<string, unknown>;
      if (typeof chatId !== "string" || typeof active !== "boolean" || chatId.length > 64) return;
      if (!findMember(ctx, chatId, userId)) return;
      const mark = passTyping(typingMarks.get(chatId), active, Date.now());
      if (!mark) return;
      typingMarks.set(chatId, mark);
      // Someone who blocked the typist does not see them typing.
      const others = memberIds(ctx, chatId).filter((id) => id !== userId && !hasBlocked(ctx, id, userId)).map(userRoom);
      if (others.length > 0) io.to(others).emit("typing", { chat_id: chatId, user_id: userId, active });
    }));

    socket.on("away", guarded("away", (payload: unknown) => {
      const value = payload && typeof payload === "object" ? (payload as Record<string, unknown>).away : undefined;
      if (typeof value === "boolean") ctx.presence.setAway(userId, socket.id, value);
    }));

    socket.on("disconnect", guarded("disconnect", () => {
      ctx.presence.disconnect(userId, sessionId, socket.id);
      ctx.db.run("UPDATE devices SET last_seen_at = ? WHERE session_id = ?", nowIso(), sessionId);
    }));
  });

  ctx.bus.io = io;
  return io;
}
