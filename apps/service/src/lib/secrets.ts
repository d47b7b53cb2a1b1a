import { createHash, randomBytes, randomInt, scrypt, timingSafeEqual } from "node:crypto";
import { availableParallelism } from "node:os";
import { Semaphore } from "./gate.ts";

// Bearer tokens, mailed links and sign-in step tokens are 256 random bits; only their SHA-256
// is stored, so a copy of the database cannot be used to act as anyone.
export const newSecret = () => randomBytes(32).toString("base64url");
export const hashSecret = (secret: string) => createHash("sha256").update(secret, "utf8").digest("hex");

export function randomDigits(count: number): string {
  let out = "";
  for (let i = 0; i < count; i++) out += String(randomInt(10));
  return out;
}

// Invitation codes appear in links, so they keep to letters, digits, '-' and '_'.
export const newCode = () => randomBytes(16).toString("base64url");

const SCRYPT = { N: 1 << 15, r: 8, p: 1, keyLen: 64 } as const;

// Each hash takes about a tenth of a second of one core and 32 MiB. At most one per core (and never
// more than four) runs at once, leaving the thread pool free for other work, one client network
// may use at most half of them, and a short line waits, served fairly between networks; a request
// beyond that line is refused at once with `BusyError`. So a flood of sign-in attempts from one
// network cannot make every other sign-in wait seconds.
export const HASHES_AT_ONCE = Math.max(1, Math.min(4, availableParallelism()));
export const HASH_QUEUE = 32;
const hashing = new Semaphore(HASHES_AT_ONCE, HASH_QUEUE, Math.ceil(HASHES_AT_ONCE / 2));

function scryptAsync(secret: string, salt: Buffer, N: number, r: number, p: number, keyLen: number, queue: string): Promise<Buffer> {
  return hashing.run(
    () =>
      new Promise((resolve, reject) => {
        scrypt(secret.normalize("NFKC"), salt, keyLen, { N, r, p, maxmem: 256 * N * r }, (err, key) =>
          err ? reject(err) : resolve(key),
        );
      }),
    queue,
  );
}

// Passwords and PINs are stored as scrypt hashes with their parameters, so the cost can be raised
// later without breaking stored hashes.
// `queue` names whose turn the hash waits in (the client network), so the line stays fair.
export async function hashPassword(secret: string, queue = ""): Promise<string> {
  const salt = randomBytes(16);
  const key = await scryptAsync(secret, salt, SCRYPT.N, SCRYPT.r, SCRYPT.p, SCRYPT.keyLen, queue);
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString("base64")}$${key.toString("base64")}`;
}

// A fixed hash that is checked when the account does not exist, so that the answer takes as long
// either way and does not tell whether an address is registered.
let dummyHash: Promise<string> | null = null;

export async function verifyPassword(secret: string, stored: string | null | undefined, queue = ""): Promise<boolean> {
  if (!stored) {
    // A failed first hash (a full line) is not kept, so the next caller makes it again.
    dummyHash ??= hashPassword("not a password").catch((error: unknown) => {
      dummyHash = null;
      throw error;
    });
    await verifyPassword(secret, await dummyHash, queue);
    return false;
  }
  const parts = stored.split("$");
  if (parts.length !== 6 || parts[0] !== "scrypt") return false;
  const [N, r, p] = parts.slice(1, 4).map(Number);
  const salt = Buffer.from(parts[4], "base64");
  const expected = Buffer.from(parts[5], "base64");
  const key = await scryptAsync(secret, salt, N, r, p, expected.length, queue);
  return timingSafeEqual(key, expected);
}

export function safeEqual(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}
