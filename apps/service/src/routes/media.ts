import type { FastifyInstance, FastifyReply, FastifyRequest } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, conflict, notFound } from "../http/errors.ts";
import { body, text } from "../http/validation.ts";
import { nowIso } from "../lib/time.ts";
import { requireMember } from "../model/chats.ts";
import {
  addressValid,
  findUpload,
  isExpired,
  isStorageKey,
  MAX_OBJECT,
  MAX_PART,
  MAX_PARTS,
  MIN_PART,
  newStorageKey,
  partLength,
  partPresent,
  readObject,
  removeObject,
  storageAddress,
  storedParts,
  writePart,
  type UploadRow,
} from "../model/uploads.ts";

const GONE = "This upload has expired. Start it again.";
const NOT_STORED = "That file is not stored on this server.";
const size = { type: "integer", minimum: 0, maximum: MAX_OBJECT } as const;
const purpose = text(32, 1);

/** An upload of the caller's that is still open; an unknown, finished or expired one is 404. */
function openUpload(ctx: Ctx, req: FastifyRequest, key: unknown): UploadRow {
  const row = typeof key === "string" ? findUpload(ctx, key) : undefined;
  if (!row || row.owner_id !== requireAuth(req).userId || row.multipart !== 1) throw notFound("There is no such upload.", "upload_not_found");
  if (row.state !== "open" || isExpired(row)) throw notFound(GONE, "upload_expired");
  return row;
}

/**
 * Whether the user may download a stored object: they uploaded it, or it is attached to (or
 * forwarded into) a message of a chat they are in.
 */
function mayDownload(ctx: Ctx, userId: string, row: UploadRow): boolean {
  if (row.owner_id === userId) return true;
  const found = ctx.db.one(
    `SELECT 1 FROM messages m JOIN members b ON b.chat_id = m.chat_id AND b.user_id = ? AND b.removed = 0
     WHERE m.deleted = 0 AND (
       EXISTS (SELECT 1 FROM json_each(m.attachments) a WHERE a.value = ?)
       OR EXISTS (SELECT 1 FROM json_each(m.forwarded) f WHERE json_extract(f.value, '$.key') = ?))
     LIMIT 1`,
    userId,
    row.key,
    row.key,
  );
  return !!found;
}

function create(ctx: Ctx, fields: Omit<UploadRow, "key" | "state" | "created_at" | "whole">): UploadRow {
  const row: UploadRow = { ...fields, key: newStorageKey(), state: "open", whole: 0, created_at: nowIso() };
  ctx.db.run(
    `INSERT INTO uploads (key, owner_id, chat_id, size, part_size, parts, multipart, whole, state, purpose, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, 0, 'open', ?, ?)`,
    row.key, row.owner_id, row.chat_id, row.size, row.part_size, row.parts, row.multipart, row.purpose, row.created_at,
  );
  return row;
}

export function registerMediaRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.post("/api/media/uploads", { schema: body({ chat_id: text(64, 1), size, purpose }, ["chat_id", "size"]) }, async (req) => {
    const userId = requireAuth(req).userId;
    const b = req.body as { chat_id: string; size: number; purpose?: string };
    requireMember(ctx, b.chat_id, userId);
    const row = create(ctx, { owner_id: userId, chat_id: b.chat_id, size: b.size, part_size: Math.max(1, b.size), parts: 1, multipart: 0, purpose: b.purpose ?? null });
    return { url: storageAddress(ctx, "PUT", row.key, 1), key: row.key };
  });

  app.post(
    "/api/media/multipart",
    { schema: body({ chat_id: text(64, 1), size, part_size: { type: "integer", minimum: MIN_PART, maximum: MAX_PART }, purpose }, ["chat_id", "size", "part_size"]) },
    async (req) => {
      const userId = requireAuth(req).userId;
      const b = req.body as { chat_id: string; size: number; part_size: number; purpose?: string };
      requireMember(ctx, b.chat_id, userId);
      const parts = Math.max(1, Math.ceil(b.size / b.part_size));
      if (parts > MAX_PARTS) throw badRequest(`A file can be sent in at most ${MAX_PARTS} parts.`, "too_many_parts");
      const row = create(ctx, { owner_id: userId, chat_id: b.chat_id, size: b.size, part_size: b.part_size, parts, multipart: 1, purpose: b.purpose ?? null });
      return { key: row.key, parts: row.parts, part_size: row.part_size };
    },
  );

  app.post(
    "/api/media/multipart/urls",
    { schema: body({ key: text(64, 1), parts: { type: "array", minItems: 1, maxItems: 20, items: { type: "integer", minimum: 1, maximum: MAX_PARTS } } }, ["key", "parts"]) },
    async (req) => {
      const b = req.body as { key: string; parts: number[] };
      const row = openUpload(ctx, req, b.key);
      const urls: Record<string, string> = {};
      for (const part of b.parts) {
        if (part > row.parts) throw badRequest(`This upload has ${row.parts} parts.`, "no_such_part");
        urls[String(part)] = storageAddress(ctx, "PUT", row.key, part);
      }
      return { urls };
    },
  );

  app.get("/api/media/multipart/parts", async (req) => {
    const row = openUpload(ctx, req, (req.query as Record<string, unknown>).key);
    return { parts: storedParts(ctx, row.key).map((part) => ({ part })) };
  });

  app.post("/api/media/multipart/complete", { schema: body({ key: text(64, 1), whole: { type: "boolean" } }, ["key"]) }, async (req, reply) => {
    const b = req.body as { key: string; whole?: boolean };
    const row = openUpload(ctx, req, b.key);
    const stored = new Set(storedParts(ctx, row.key));
    for (let part = 1; part <= row.parts; part++) {
      if (!stored.has(part) || !(await partPresent(ctx, row, part))) throw conflict("Some parts of this file have not arrived.", "parts_missing");
    }
    ctx.db.run("UPDATE uploads SET state = 'done', whole = ? WHERE key = ?", b.whole ? 1 : 0, row.key);
    return reply.status(204).send();
  });

  app.delete("/api/media/multipart", async (req, reply) => {
    const row = openUpload(ctx, req, (req.query as Record<string, unknown>).key);
    ctx.db.run("DELETE FROM uploads WHERE key = ?", row.key);
    await removeObject(ctx, row.key);
    return reply.status(204).send();
  });

  app.get("/api/media/url", async (req) => {
    const userId = requireAuth(req).userId;
    const row = findUpload(ctx, String((req.query as Record<string, unknown>).key ?? ""));
    if (!row || row.state !== "done" || !mayDownload(ctx, userId, row)) throw notFound(NOT_STORED, "file_not_found");
    return { url: storageAddress(ctx, "GET", row.key) };
  });

  registerStorage(app, ctx);
}

/** The bytes of an answer: a storage refusal is a bare status with a sentence, as object stores answer. */
function refuse(reply: FastifyReply, status: number, detail: string) {
  return reply.status(status).header("Cache-Control", "no-store").send({ detail, error: "storage" });
}

type Range = { from: number; to: number } | "none" | "unsatisfiable";

/** One byte range of the Range header; several ranges or another unit are served as no range. */
export function parseRange(header: string | undefined, total: number): Range {
  if (!header) return "none";
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === "" && m[2] === "")) return "none";
  if (m[1] === "") {
    const suffix = Number(m[2]);
    if (suffix === 0 || total === 0) return "unsatisfiable";
    return { from: Math.max(0, total - suffix), to: total - 1 };
  }
  const from = Number(m[1]);
  const to = m[2] === "" ? total - 1 : Math.min(Number(m[2]), total - 1);
  if (from >= total || to < from) return "unsatisfiable";
  return { from, to };
}

// The object store itself: PUT of parts and ranged GET of objects at signed addresses. No
// session is needed or read; the signature is the permission.
function registerStorage(app: FastifyInstance, ctx: Ctx): void {
  app.register(async (storage) => {
    // Part bodies are raw bytes, streamed to disk as they arrive rather than parsed.
    storage.removeAllContentTypeParsers();
    storage.addContentTypeParser("*", (_req, _payload, done) => done(null, undefined));

    storage.put("/storage/:key/:part", async (req, reply) => {
      const { key, part: partText } = req.params as { key: string; part: string };
      const part = Number(partText);
      if (!isStorageKey(key) || !Number.isInteger(part) || part < 1 || !addressValid(ctx, "PUT", key, part, req.query as Record<string, unknown>)) {
        return refuse(reply, 403, "This storage address is not valid or has expired.");
      }
      const row = findUpload(ctx, key);
      if (!row || part > row.parts) return refuse(reply, 404, GONE);
      if (row.state !== "open" || isExpired(row)) return refuse(reply, 403, "This upload is already complete.");
      const length = partLength(row, part);
      const declared = req.headers["content-length"];
      if (declared !== undefined && Number(declared) !== length) return refuse(reply, 400, `This part must be ${length} bytes.`);
      if (!(await writePart(ctx, key, part, length, req.raw))) return refuse(reply, 400, `This part must be ${length} bytes.`);
      ctx.db.run("INSERT OR REPLACE INTO upload_parts (key, part, size, stored_at) VALUES (?, ?, ?, ?)", key, part, length, nowIso());
      if (row.multipart === 0) ctx.db.run("UPDATE uploads SET state = 'done' WHERE key = ?", key);
      return reply.status(200).header("Cache-Control", "no-store").send({ stored: true });
    });

    const get = async (req: FastifyRequest, reply: FastifyReply) => {
      const { key } = req.params as { key: string };
      if (!isStorageKey(key) || !addressValid(ctx, "GET", key, 0, req.query as Record<string, unknown>)) {
        return refuse(reply, 403, "This storage address is not valid or has expired.");
      }
      const row = findUpload(ctx, key);
      if (!row || row.state !== "done") return refuse(reply, 404, NOT_STORED);
      const range = parseRange(req.headers.range, row.size);
      reply.header("Accept-Ranges", "bytes").header("Cache-Control", "no-store").header("Content-Type", "application/octet-stream");
      if (range === "unsatisfiable") return reply.status(416).header("Content-Range", `bytes */${row.size}`).send();
      const { from, to } = range === "none" ? { from: 0, to: row.size - 1 } : range;
      if (range !== "none") reply.status(206).header("Content-Range", `bytes ${from}-${to}/${row.size}`);
      reply.header("Content-Length", String(Math.max(0, to - from + 1)));
      if (req.method === "HEAD" || row.size === 0) return reply.send();
      return reply.send(readObject(ctx, row, from, to));
    };
    storage.get("/storage/:key", get);
  });
}

