// The key backup: versions with their key checks, the rows of group session keys (ciphertext the
// service cannot open), the backup of the user's signing key, and the count of restore prompts.
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { conflict, notFound } from "../http/errors.ts";
import { body, queryInt, text, uuid } from "../http/validation.ts";
import { nowIso } from "../lib/time.ts";
import { announceBackup, backupState, deleteVersion, versionCheck } from "../model/backup.ts";

/** Rows per page of a restore; a client reads at most 200 pages in one run. */
export const ROWS_PAGE = 1000;
const ROWS_PER_PUT = 100;
/** Other devices hear of new rows at most this often, so a long upload is one notice, not hundreds. */
const ROW_NOTICE_GAP_MS = 3000;

const check = text(64, 40);
const row = {
  type: "object",
  additionalProperties: false,
  required: ["chat_id", "session_id", "first_index", "data"],
  properties: { chat_id: text(256, 1), session_id: text(256, 1), first_index: { type: "integer", minimum: 0, maximum: 2 ** 32 - 1 }, data: text(16_384, 1) },
};

export function registerBackupRoutes(app: FastifyInstance, ctx: Ctx): void {
  const rowNotices = new Map<string, { timer: NodeJS.Timeout; except: string | undefined }>();
  const announceRows = (userId: string, sessionId: string) => {
    const waiting = rowNotices.get(userId);
    if (waiting) {
      if (waiting.except !== sessionId) waiting.except = undefined;
      return;
    }
    const entry = {
      except: sessionId as string | undefined,
      timer: setTimeout(() => {
        rowNotices.delete(userId);
        announceBackup(ctx, userId, entry.except);
      }, ROW_NOTICE_GAP_MS),
    };
    entry.timer.unref();
    rowNotices.set(userId, entry);
  };

  app.get("/api/keys/backup/version", async (req) => {
    const { userId } = requireAuth(req);
    const state = backupState(ctx, userId);
    const versions = ctx.db.all<{ id: string; key_check: string }>("SELECT id, key_check FROM backup_versions WHERE user_id = ? ORDER BY created_at, id", userId);
    const current = versions.find((v) => v.id === state.current_version);
    return { versions: versions.map((v) => ({ id: v.id, check: v.key_check })), current: current ? { id: current.id, check: current.key_check } : null };
  });

  app.post(
    "/api/keys/backup/version",
    {
      schema: body(
        { id: uuid, check, replaces: { anyOf: [uuid, { type: "null" }] }, can_take_account_key: { type: "boolean" }, holds_current: { type: "boolean" } },
        ["id", "check", "replaces"],
      ),
    },
    async (req, reply) => {
      const auth = requireAuth(req);
      const b = req.body as { id: string; check: string; replaces: string | null };
      const state = backupState(ctx, auth.userId);
      // Two devices that both find no version, or both replace one, race: the first wins and the
      // other learns it with 409 and then asks for the winner's key.
      if ((state.current_version ?? null) !== (b.replaces ?? null)) {
        throw conflict("Another of your devices changed the backup first.", "backup_version_changed");
      }
      if (versionCheck(ctx, auth.userId, b.id) !== null) throw conflict("That backup version exists already.", "backup_version_exists");
      ctx.db.tx(() => {
        ctx.db.run("INSERT INTO backup_versions (user_id, id, key_check, created_at) VALUES (?, ?, ?, ?)", auth.userId, b.id, b.check, nowIso());
        ctx.db.run("UPDATE backup_state SET current_version = ? WHERE user_id = ?", b.id, auth.userId);
      });
      announceBackup(ctx, auth.userId, auth.sessionId);
      return reply.status(204).send();
    },
  );

  app.delete("/api/keys/backup/version/:id", async (req, reply) => {
    const auth = requireAuth(req);
    const id = (req.params as { id: string }).id;
    if (versionCheck(ctx, auth.userId, id) === null) throw notFound("That backup version does not exist.", "backup_version_not_found");
    if (backupState(ctx, auth.userId).current_version === id) throw conflict("The current backup version cannot be deleted.", "backup_version_current");
    deleteVersion(ctx, auth.userId, id);
    announceBackup(ctx, auth.userId, auth.sessionId);
    return reply.status(204).send();
  });

  app.post(
    "/api/keys/backup",
    { bodyLimit: 4 * 1024 * 1024, schema: body({ version: text(64, 1), sessions: { type: "array", maxItems: ROWS_PER_PUT, items: row } }, ["version", "sessions"]) },
    async (req) => {
      const auth = requireAuth(req);
      const b = req.body as { version: string; sessions: { chat_id: string; session_id: string; first_index: number; data: string }[] };
      if (versionCheck(ctx, auth.userId, b.version) === null) throw notFound("That backup version does not exist.", "backup_version_not_found");
      let stored = 0;
      ctx.db.tx(() => {
        for (const r of b.sessions) {
          // A copy that reaches further back (a lower first index) is never replaced by one that
          // starts later, whichever device sends it; a rewritten row moves to the end of the
          // order, so devices reading from a cursor see it.
          const existing = ctx.db.one<{ first_index: number; data: string }>(
            "SELECT first_index, data FROM backup_rows WHERE user_id = ? AND version = ? AND chat_id = ? AND session_id = ?",
            auth.userId,
            b.version,
            r.chat_id,
            r.session_id,
          );
          if (existing && (existing.first_index < r.first_index || (existing.first_index === r.first_index && existing.data === r.data))) continue;
          if (existing) ctx.db.run("DELETE FROM backup_rows WHERE user_id = ? AND version = ? AND chat_id = ? AND session_id = ?", auth.userId, b.version, r.chat_id, r.session_id);
          ctx.db.run(
            "INSERT INTO backup_rows (user_id, version, chat_id, session_id, first_index, data) VALUES (?, ?, ?, ?, ?, ?)",
            auth.userId,
            b.version,
            r.chat_id,
            r.session_id,
            r.first_index,
            r.data,
          );
          stored++;
        }
      });
      if (stored > 0) announceRows(auth.userId, auth.sessionId);
      return { stored };
    },
  );

  app.get("/api/keys/backup", async (req) => {
    const { userId } = requireAuth(req);
    const since = queryInt(req.query as Record<string, unknown>, "since", { min: 0, max: 2 ** 52, fallback: 0 })!;
    const rows = ctx.db.all<{ seq: number; version: string; chat_id: string; session_id: string; first_index: number; data: string }>(
      "SELECT seq, version, chat_id, session_id, first_index, data FROM backup_rows WHERE user_id = ? AND seq > ? ORDER BY seq LIMIT ?",
      userId,
      since,
      ROWS_PAGE + 1,
    );
    const more = rows.length > ROWS_PAGE;
    const page = rows.slice(0, ROWS_PAGE);
    return {
      sessions: page.map(({ seq: _seq, ...r }) => r),
      next: page.length > 0 ? page[page.length - 1]!.seq : since,
      more,
    };
  });

  app.get("/api/devices/signing-key/backup", async (req) => {
    const { userId } = requireAuth(req);
    return { backups: ctx.db.all("SELECT version, signing_key, data FROM signing_key_backups WHERE user_id = ? ORDER BY version", userId) };
  });

  app.put(
    "/api/devices/signing-key/backup",
    { schema: body({ version: text(64, 1), signing_key: text(43, 43), data: text(16_384, 1) }, ["version", "signing_key", "data"]) },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const b = req.body as { version: string; signing_key: string; data: string };
      if (versionCheck(ctx, userId, b.version) === null) throw notFound("That backup version does not exist.", "backup_version_not_found");
      ctx.db.run(
        `INSERT INTO signing_key_backups (user_id, version, signing_key, data) VALUES (?, ?, ?, ?)
         ON CONFLICT(user_id, version, signing_key) DO UPDATE SET data = excluded.data`,
        userId,
        b.version,
        b.signing_key,
        b.data,
      );
      return reply.status(204).send();
    },
  );

  app.post("/api/keys/backup/prompts", { schema: body({ kind: { type: "string", enum: ["restore_handover", "restore_sheet"] } }, ["kind"]) }, async (req, reply) => {
    const { userId } = requireAuth(req);
    ctx.db.run("INSERT INTO backup_prompts (user_id, kind, at) VALUES (?, ?, ?)", userId, (req.body as { kind: string }).kind, nowIso());
    return reply.status(204).send();
  });

  app.addHook("onClose", async () => {
    for (const { timer } of rowNotices.values()) clearTimeout(timer);
  });
}

