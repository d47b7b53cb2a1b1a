import type { ServiceConfig } from "./config.ts";
import type { Clock } from "./lib/clock.ts";
import type { Db } from "./db/open.ts";
import type { KeyedGate } from "./lib/gate.ts";
import type { MediaServer } from "./lib/mediaServer.ts";
import type { Outbox } from "./lib/outbox.ts";
import type { PushSender } from "./model/push.ts";
import type { Bus } from "./realtime/bus.ts";
import type { Presence } from "./realtime/presence.ts";

export interface Ctx {
  db: Db;
  config: ServiceConfig;
  outbox: Outbox;
  bus: Bus;
  presence: Presence;
  /** Sign-in secret checks under way per client network. */
  guessPlaces: KeyedGate;
  /** Delivers web pushes (tests replace it with a recorder). */
  pushSender: PushSender;
  /** The media server calls run through; null when none is configured (calls are refused). */
  mediaServer: MediaServer | null;
  /** The clock of scheduled messages, reminders and pins (movable in test builds). */
  clock: Clock;
  /** Wakes the scheduler after a change to what is due (set once the scheduler runs). */
  wakeScheduler: () => void;
}
