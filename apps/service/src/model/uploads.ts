import { createHmac, randomBytes } from "node:crypto";
import { createReadStream, createWriteStream } from "node:fs";
import { mkdir, rename, rm, stat } from "node:fs/promises";
import { join } from "node:path";
import { Readable } from "node:stream";
import type { Ctx } from "../context.ts";
import { safeEqual } from "../lib/secrets.ts";

// Stored attachments. The service keeps only ciphertext: each upload is a set of numbered part
// files under the media folder (a single upload is one part), and the stored object is the parts
// in order. Clients reach the bytes through storage addresses that the service signs and that
// expire, so an address handed to one member cannot be used for long by anyone it leaks to.

export const MAX_OBJECT = 2147483648;
export const MIN_PART = 1024;
export const MAX_PART = 67108864;
export const MAX_PARTS = 10000;
/** An unfinished multipart upload is kept this long, then counts as expired. */
export const OPEN_FOR_MS = 7 * 24 * 3600 * 1000;
const KEY_RE = /^[0-9a-f]{32}$/;

export interface UploadRow {
  key: string;
  owner_id: string;
  chat_id: string;
  size: number;
  part_size: number;
  parts: number;
  multipart: number;
  whole: number;
  state: "open" | "done";
  purpose: string | null;
  created_at: string;
}

export const isStorageKey = (key: unknown): key is string => typeof key === "string" && KEY_RE.test(key);
export const newStorageKey = () => randomBytes(16).toString("hex");

export function findUpload(ctx: Ctx, key: string): UploadRow | undefined {
  return isStorageKey(key) ? ctx.db.one<UploadRow>("SELECT * FROM uploads WHERE key = ?", key) : undefined;
}

export function isExpired(row: UploadRow, now = Date.now()): boolean {
  return row.state === "open" && now - Date.parse(row.created_at) > OPEN_FOR_MS;
}

/** Bytes of part `part` (1-based): every part is part_size long but the last. */
export function partLength(row: Pick<UploadRow, "size" | "part_size" | "parts">, part: number): number {
  return part < row.parts ? row.part_size : row.size - (row.parts - 1) * row.part_size;
}

export function storedParts(ctx: Ctx, key: string): number[] {
  return ctx.db.column<number>("SELECT part FROM upload_parts WHERE key = ? ORDER BY part", key);
}

// ---- Signed storage addresses ----

function signingKey(ctx: Ctx): Buffer {
  const name = "storage-signing";
  ctx.db.run("INSERT OR IGNORE INTO service_keys (name, value) VALUES (?, ?)", name, randomBytes(32));
  return ctx.db.one<{ value: Buffer }>("SELECT value FROM service_keys WHERE name = ?", name)!.value;
}

function signature(ctx: Ctx, method: string, key: string, part: number, expires: number): string {
  return createHmac("sha256", signingKey(ctx)).update(`${method}\n${key}\n${part}\n${expires}`).digest("base64url");
}

/** A pre-authorised address: PUT of one part, or GET of the whole object (part 0). */
export function storageAddress(ctx: Ctx, method: "PUT" | "GET", key: string, part = 0): string {
  const expires = Math.floor(Date.now() / 1000) + ctx.config.mediaUrlSeconds;
  const path = method === "PUT" ? `/storage/${key}/${part}` : `/storage/${key}`;
  return `${ctx.config.publicOrigin}${path}?expires=${expires}&signature=${signature(ctx, method, key, part, expires)}`;
}

/** Whether an address's signature is the service's own and it has not expired. */
export function addressValid(ctx: Ctx, method: "PUT" | "GET", key: string, part: number, query: Record<string, unknown>): boolean {
  const expires = Number(query.expires);
  const given = query.signature;
  if (!Number.isSafeInteger(expires) || typeof given !== "string") return false;
  if (expires < Date.now() / 1000) return false;
  return safeEqual(given, signature(ctx, method, key, part, expires));
}

// ---- Part files ----

const folderOf = (ctx: Ctx, key: string) => join(ctx.config.mediaDir, key);
const partFile = (ctx: Ctx, key: string, part: number) => join(folderOf(ctx, key), String(part));

/**
 * Writes one part from a stream. The bytes go to a temporary file that takes the part's name only
 * when exactly `length` bytes arrived, so a cut-off transfer never counts as stored.
 */
export async function writePart(ctx: Ctx, key: string, part: number, length: number, body: NodeJS.ReadableStream): Promise<boolean> {
  await mkdir(folderOf(ctx, key), { recursive: true });
  const temporary = `${partFile(ctx, key, part)}.${randomBytes(8).toString("hex")}.part`;
  let received = 0;
  let tooLong = false;
  try {
    await new Promise<void>((resolve, reject) => {
      const out = createWriteStream(temporary);
      body.on("data", (chunk: Buffer) => {
        received += chunk.length;
        if (received > length && !tooLong) {
          tooLong = true;
          (body as Readable).unpipe?.(out);
          out.destroy();
          reject(new Error("too long"));
        }
      });
      body.on("error", reject);
      out.on("error", reject);
      out.on("finish", resolve);
      body.pipe(out);
    });
  } catch {
    await rm(temporary, { force: true });
    return false;
  }
  if (received !== length) {
    await rm(temporary, { force: true });
    return false;
  }
  await rename(temporary, partFile(ctx, key, part));
  return true;
}

export async function removeObject(ctx: Ctx, key: string): Promise<void> {
  if (!isStorageKey(key)) return;
  await rm(folderOf(ctx, key), { recursive: true, force: true });
}

/** The stored object's bytes [from, to] as one stream over its part files. */
export function readObject(ctx: Ctx, row: UploadRow, from: number, to: number): Readable {
  async function* pieces() {
    for (let part = Math.floor(from / row.part_size) + 1; part <= row.parts; part++) {
      const start = (part - 1) * row.part_size;
      if (start > to) break;
      const a = Math.max(from, start) - start;
      const b = Math.min(to, start + partLength(row, part) - 1) - start;
      if (b < a) continue;
      yield* createReadStream(partFile(ctx, row.key, part), { start: a, end: b, highWaterMark: 1 << 20 });
    }
  }
  return Readable.from(pieces(), { objectMode: false });
}

/** Whether every part file is there with its length (a missing file means the part is missing). */
export async function partPresent(ctx: Ctx, row: UploadRow, part: number): Promise<boolean> {
  try {
    return (await stat(partFile(ctx, row.key, part))).size === partLength(row, part);
  } catch {
    return false;
  }
}
