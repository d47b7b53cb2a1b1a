import type { AddressInfo } from "node:net";
import { resolveConfig, type ServiceOptions } from "./config.ts";
import type { Ctx } from "./context.ts";
import { Db } from "./db/open.ts";
import { buildApp } from "./http/app.ts";
import { KeyedGate } from "./lib/gate.ts";
import { nowIso } from "./lib/time.ts";
import { Outbox } from "./lib/outbox.ts";
import { Bus } from "./realtime/bus.ts";
import { CHECKS_PER_CLIENT } from "./http/guesses.ts";
import { pruneAttempts } from "./model/limits.ts";
import { pruneTickets } from "./model/tickets.ts";
import { sendWebPush, vapidKeys, type PushSender } from "./model/push.ts";
import { registerInviteRoutes } from "./routes/invites.ts";
import { registerPushRoutes } from "./routes/push.ts";
import { seedUsers } from "./model/seed.ts";
import { Presence } from "./realtime/presence.ts";
import { announcePresence, attachRealtime } from "./realtime/socket.ts";
import { loadOperatorKey } from "./lib/escrowCrypto.ts";
import { registerAccountCopyRoutes } from "./routes/accountCopy.ts";
import { registerAuthRoutes } from "./routes/auth.ts";
import { registerCallRoutes } from "./routes/calls.ts";
import { MediaServer } from "./lib/mediaServer.ts";
import { watchCalls } from "./model/callWatch.ts";
import { registerBackupRoutes } from "./routes/backup.ts";
import { registerEscrowRoutes } from "./routes/escrow.ts";
import { registerRecoveryRoutes } from "./routes/recovery.ts";
import { registerChatRoutes } from "./routes/chats.ts";
import { registerDeviceRoutes } from "./routes/devices.ts";
import { registerMediaRoutes } from "./routes/media.ts";
import { registerChannelRoutes } from "./routes/channels.ts";
import { registerPinRoutes } from "./routes/pins.ts";
import { registerScheduledRoutes } from "./routes/scheduled.ts";
import { registerSpaceRoutes } from "./routes/spaces.ts";
import { Clock } from "./lib/clock.ts";
import { Scheduler } from "./model/scheduler.ts";
import { registerLinkPreviewRoutes } from "./routes/linkPreview.ts";
import { registerMeRoutes } from "./routes/me.ts";
import { registerMessageRoutes } from "./routes/messages.ts";
import { registerPeopleRoutes } from "./routes/people.ts";
import { registerProviderRoutes } from "./routes/provider.ts";
import { registerServiceRoutes, registerWebClient } from "./routes/service.ts";

export interface RunningService {
  /** Origin of the service, e.g. http://127.0.0.1:8787. */
  url: string;
  port: number;
  /** The file where mail and text messages are written, one JSON object a line. */
  outboxFile: string;
  dataFile: string;
  close(): Promise<void>;
}

const SWEEP_EVERY_MS = 60_000;

/** Starts the service and answers once it listens. */
export async function startService(options: ServiceOptions & { pushSender?: PushSender } = {}): Promise<RunningService> {
  const config = resolveConfig(options);
  const db = new Db(config.dataFile);
  await db.started();
  const bus = new Bus();
  const ctx: Ctx = {
    db,
    config,
    outbox: new Outbox(config.outboxDir, config.printOutbox ? (line) => console.log(line) : null),
    bus,
    presence: new Presence((userId, online) => announcePresence(ctx, userId, online)),
    guessPlaces: new KeyedGate(CHECKS_PER_CLIENT),
    pushSender: options.pushSender ?? sendWebPush,
    mediaServer: config.mediaServer ? new MediaServer(config.mediaServer) : null,
    clock: new Clock(),
    wakeScheduler: () => undefined,
  };
  try {
    // Made (or read) now, so the first browser to subscribe does not wait for it.
    vapidKeys(ctx);
    await seedUsers(ctx);
  } catch (error) {
    await db.close();
    throw error;
  }
  const app = buildApp(ctx);
  registerServiceRoutes(app, ctx);
  registerAuthRoutes(app, ctx);
  registerProviderRoutes(app, ctx);
  registerMeRoutes(app, ctx);
  registerPeopleRoutes(app, ctx);
  registerDeviceRoutes(app, ctx);
  const operator = config.operatorKeyPem ? loadOperatorKey(config.operatorKeyPem) : null;
  registerBackupRoutes(app, ctx);
  registerEscrowRoutes(app, ctx);
  registerAccountCopyRoutes(app, ctx, operator);
  registerRecoveryRoutes(app, ctx, operator, config.supportToken);
  registerChatRoutes(app, ctx);
  registerMessageRoutes(app, ctx);
  registerMediaRoutes(app, ctx);
  registerCallRoutes(app, ctx);
  registerPushRoutes(app, ctx);
  registerInviteRoutes(app, ctx);
  registerSpaceRoutes(app, ctx);
  registerChannelRoutes(app, ctx);
  registerScheduledRoutes(app, ctx);
  registerPinRoutes(app, ctx);
  registerLinkPreviewRoutes(app, ctx);
  registerWebClient(app, ctx);
  await app.ready();
  const io = attachRealtime(ctx, app.server);
  try {
    await app.listen({ port: config.port, host: config.host });
  } catch (error) {
    io.close();
    await db.close();
    throw error;
  }
  // Held messages, reminders and pins that fell due while the service was down go out now.
  const scheduler = new Scheduler(ctx);
  ctx.wakeScheduler = () => scheduler.wake();
  scheduler.start();
  const port = (app.server.address() as AddressInfo).port;
  const host = config.host.includes(":") ? `[${config.host}]` : config.host;
  const url = `http://${host}:${port}`;
  if (!config.publicOrigin) config.publicOrigin = url;

  // Disappearing messages are removed for good once they expire; old tickets and counts are dropped.
  const sweep = setInterval(() => {
    try {
      db.run("DELETE FROM messages WHERE expires_at IS NOT NULL AND expires_at <= ?", nowIso());
      pruneTickets(ctx);
      pruneAttempts(ctx);
    } catch (error) {
      console.error("Removing expired records failed:", error);
    }
  }, SWEEP_EVERY_MS);
  sweep.unref();

  // Calls whose people went away without a word are ended or left, one pass at a time.
  let watching = false;
  const callWatch = setInterval(() => {
    if (watching) return;
    watching = true;
    watchCalls(ctx)
      .catch((error) => console.error("Watching calls failed:", error))
      .finally(() => (watching = false));
  }, config.callWatch.everyMs);
  callWatch.unref();

  let closing: Promise<void> | null = null;
  return {
    url,
    port,
    outboxFile: ctx.outbox.file,
    dataFile: config.dataFile,
    close() {
      closing ??= (async () => {
        clearInterval(sweep);
        clearInterval(callWatch);
        scheduler.stop();
        // The realtime server's close waits for the HTTP server to finish, and that waits for every
        // connection to end: one holding a half-sent request would keep it open for the server's
        // request time-out, about a minute. So the web server closes alongside it, and it drops
        // every connection still open.
        const realtimeClosed = new Promise<void>((resolve) => io.close(() => resolve()));
        await app.close().catch(() => undefined);
        await realtimeClosed;
        await db.close();
      })();
      return closing;
    },
  };
}
