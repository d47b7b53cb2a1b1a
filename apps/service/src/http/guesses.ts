import { isIPv6 } from "node:net";
import type { FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { AfterSuccess, reserve, type Counted, type Reservation, type Rule } from "../model/limits.ts";
import { tooMany } from "./errors.ts";

// Guessing limits of the sign-in steps that need no session. Every guess at a secret is counted
// before the secret is checked, against the sign-in address (or account) it names and against the
// client network it comes from, whether or not that address has an account, and each network may
// have only a few slow password checks under way at once.

/** Wrong passwords (or authenticator codes) for one address or account before it locks. */
export const SIGN_IN_RULE: Rule = { limit: 10, periodMs: 15 * 60_000 };
/** Wrong PINs of an account before it locks. */
export const PIN_RULE: Rule = { limit: 5, periodMs: 60 * 60_000 };
/** Failed sign-ins from one client network, over all addresses, before it locks. */
export const CLIENT_RULE: Rule = { limit: 50, periodMs: 15 * 60_000 };
/** Password checks one client network may have under way at once. */
export const CHECKS_PER_CLIENT = 4;

export const SIGN_IN_LOCKED = { detail: "Too many failed sign-ins. Try again later.", code: "login_locked" };
const CLIENT_LOCKED = { detail: "Too many failed sign-ins from your network. Try again later.", code: "client_locked" };
const CLIENT_BUSY = "Too many sign-ins are under way from your network. Try again in a moment.";

/** Whether a step's failures count against the client network as well. */
export enum ClientCount {
  /** A guess at a secret: a failure counts against the network. */
  Failures,
  /** Slow work that guesses nothing (signing up): only the places under way are limited. */
  PlacesOnly,
}

/** Expands an IPv6 address to its eight groups. */
function ipv6Groups(address: string): string[] {
  const [head, tail] = address.includes("::") ? address.split("::") : [address, undefined];
  const left = head ? head.split(":") : [];
  const right = tail ? tail.split(":") : [];
  const fill = tail === undefined ? [] : Array(Math.max(0, 8 - left.length - right.length)).fill("0");
  return [...left, ...fill, ...right].map((g) => g.toLowerCase().replace(/^0+(?=.)/, ""));
}

/**
 * The client network a request comes from: the IPv4 address, or the /64 prefix of an IPv6 address
 * (one household or machine usually holds a whole /64, so counting single addresses would let it
 * take a fresh one for every guess).
 */
export function clientNetwork(address: string | undefined): string {
  let ip = address ?? "";
  if (ip.toLowerCase().startsWith("::ffff:") && ip.includes(".")) ip = ip.slice(7);
  if (!isIPv6(ip)) return ip;
  return `${ipv6Groups(ip.split("%")[0]).slice(0, 4).join(":")}::/64`;
}

/** A counted entry for a sign-in address, account or identity, cleared by a right answer. */
export const accountKey = (key: string, rule: Rule = SIGN_IN_RULE, refusal = SIGN_IN_LOCKED): Counted => ({
  key,
  rule,
  afterSuccess: AfterSuccess.Clear,
  refusal,
});

/**
 * Runs one guess at a secret: takes one of the network's few places, counts the attempt against
 * the network (for guesses) and every key, then runs `check`, which settles the reservation as a
 * success or a failure (and hashes in the network's turn). A check that ends without settling (the service was too busy to hash, or an
 * unexpected error) takes the attempt back, since nothing was learnt.
 */
export async function guess<T>(
  ctx: Ctx,
  req: FastifyRequest,
  keys: Counted[],
  counting: ClientCount,
  check: (reservation: Reservation, network: string) => Promise<T>,
): Promise<T> {
  const network = clientNetwork(req.ip);
  const leave = ctx.guessPlaces.enter(network);
  if (!leave) throw tooMany(CLIENT_BUSY, new Date(Date.now() + 1000), "client_busy");
  try {
    const counted =
      counting === ClientCount.Failures
        ? [...keys, { key: `client:${network}`, rule: CLIENT_RULE, afterSuccess: AfterSuccess.Refund, refusal: CLIENT_LOCKED }]
        : keys;
    const reservation = reserve(ctx, counted);
    try {
      return await check(reservation, network);
    } finally {
      if (!reservation.isSettled) reservation.cancel();
    }
  } finally {
    leave();
  }
}
