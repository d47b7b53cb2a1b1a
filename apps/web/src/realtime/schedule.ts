// Timing rules of the realtime connection, kept apart so they can be checked on their own.

export const HEARTBEAT_MS = 30_000;
export const CONNECT_TIMEOUT_MS = 20_000;
export const RECONNECT_FIRST_MS = 1_000;
export const RECONNECT_MAX_MS = 5_000;
export const RECONNECT_JITTER = 0.5;

/**
 * The wait before reconnection attempt `attempt` (0 for the first): 1 s doubling each attempt,
 * capped at 5 s, then moved by up to ±50 % at random so that many clients cut off together do
 * not all come back in the same instant.
 */
export function reconnectDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(RECONNECT_FIRST_MS * 2 ** Math.min(attempt, 16), RECONNECT_MAX_MS);
  const spread = (random() * 2 - 1) * RECONNECT_JITTER;
  return Math.round(base * (1 + spread));
}

/** Runs one job at a time; a call while it runs joins the running one. */
export function singleFlight<T>(job: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null;
  return () => {
    running ??= job().finally(() => {
      running = null;
    });
    return running;
  };
}
