// Which typing notices from one socket for one chat are passed on to the other members. Clients
// send "typing" at most every three seconds while someone types and once when they stop; a socket
// that sends thousands must not make every other member's devices handle thousands.

/** A repeated "typing" within this time adds nothing: watchers show it for six seconds. */
export const TYPING_REPEAT_MS = 2_000;
/** Notices passed on in a burst, and the time after which one more is allowed. */
export const TYPING_BURST = 10;
export const TYPING_REFILL_MS = 1_000;

export interface TypingMark {
  /** What watchers were last told. */
  active: boolean;
  /** When watchers were last told "typing". */
  activeAt: number;
  /** Notices that may still be passed on now, and when that count was last topped up. */
  tokens: number;
  refilledAt: number;
}

/**
 * Decides one notice: answers the new mark when it is passed on, or null when it is dropped (a
 * repeat that tells watchers nothing new, or one beyond the burst).
 */
export function passTyping(mark: TypingMark | undefined, active: boolean, now: number): TypingMark | null {
  const previous = mark ?? { active: false, activeAt: -Infinity, tokens: TYPING_BURST, refilledAt: now };
  const earned = Math.floor((now - previous.refilledAt) / TYPING_REFILL_MS);
  const tokens = Math.min(TYPING_BURST, previous.tokens + Math.max(0, earned));
  const refilledAt = earned > 0 ? previous.refilledAt + earned * TYPING_REFILL_MS : previous.refilledAt;
  const news = active ? !previous.active || now - previous.activeAt >= TYPING_REPEAT_MS : previous.active;
  if (!news || tokens < 1) return null;
  return { active, activeAt: active ? now : previous.activeAt, tokens: tokens - 1, refilledAt: tokens >= TYPING_BURST ? now : refilledAt };
}
