// Recovery by support: after checking who the user is (outside this service), support turns the
// operator wraps into a one-time recovery code that works for 72 hours. The code is never stored:
// only the hash of the verifier it derives, and the backup keys wrapped under the key it derives.
// Wrong codes are counted like wrong PINs.
import { createHash, randomBytes } from "node:crypto";
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { forbidden, notFound, unauthorized } from "../http/errors.ts";
import { body, text } from "../http/validation.ts";
import { equalTexts, keyCheck, newRecoveryCode, recoverySecrets, recoveryWrap, type OperatorKey } from "../lib/escrowCrypto.ts";
import { backupState } from "../model/backup.ts";

export const CODE_VALID_MS = 72 * 3600_000;
export const CODE_TRIES_BEFORE_PAUSE = 5;
export const CODE_PAUSE_MS = 60 * 60_000;
export const CODE_TRIES_IN_ALL = 10;

interface RecoveryRow {
  user_id: string;
  salt: string;
  verifier_hash: string;
  wraps: string;
  attempts: number;
  locked_until: string | null;
  exhausted: number;
  expires_at: string;
}

const hashVerifier = (verifier: string) => createHash("sha256").update(verifier).digest("base64");
const lockOf = (until: string | null) => (until && Date.parse(until) > Date.now() ? until : null);

export function registerRecoveryRoutes(app: FastifyInstance, ctx: Ctx, operator: OperatorKey | null, supportToken: string | null): void {
  const current = (userId: string): RecoveryRow | undefined => {
    const row = ctx.db.one<RecoveryRow>("SELECT * FROM recoveries WHERE user_id = ?", userId);
    if (row && Date.parse(row.expires_at) <= Date.now()) {
      ctx.db.run("DELETE FROM recoveries WHERE user_id = ?", userId);
      return undefined;
    }
    return row;
  };

  app.get("/api/keys/escrow/recovery", async (req) => {
    const { userId } = requireAuth(req);
    const row = current(userId);
    if (!row) throw notFound("There is no recovery code for your account.", "no_recovery");
    return { salt: row.salt, attempts: row.attempts, locked_until: lockOf(row.locked_until), exhausted: row.exhausted === 1, expires_at: row.expires_at };
  });

  app.post("/api/keys/escrow/recovery", { schema: body({ verifier: text(64, 1) }, ["verifier"]) }, async (req) => {
    const { userId } = requireAuth(req);
    const row = current(userId);
    if (!row) throw notFound("There is no recovery code for your account.", "no_recovery");
    const answer = (wraps: unknown[], r: Pick<RecoveryRow, "attempts" | "locked_until" | "exhausted">) => ({
      wraps,
      attempts: r.attempts,
      locked_until: lockOf(r.locked_until),
      exhausted: r.exhausted === 1,
    });
    if (row.exhausted === 1 || lockOf(row.locked_until)) return answer([], row);
    const attempts = row.attempts + 1;
    if (equalTexts(hashVerifier((req.body as { verifier: string }).verifier), row.verifier_hash)) {
      // The code works once: the recovery ends with the keys handed over.
      ctx.db.run("DELETE FROM recoveries WHERE user_id = ?", userId);
      return answer(JSON.parse(row.wraps) as unknown[], { attempts, locked_until: null, exhausted: 0 });
    }
    const exhausted = attempts >= CODE_TRIES_IN_ALL ? 1 : 0;
    const locked = !exhausted && attempts >= CODE_TRIES_BEFORE_PAUSE ? new Date(Date.now() + CODE_PAUSE_MS).toISOString() : null;
    ctx.db.run("UPDATE recoveries SET attempts = ?, locked_until = ?, exhausted = ?, wraps = CASE WHEN ? = 1 THEN '[]' ELSE wraps END WHERE user_id = ?", attempts, locked, exhausted, exhausted, userId);
    return answer([], { attempts, locked_until: locked, exhausted });
  });

  // Support's own endpoint: it authenticates with the support token of the service's settings,
  // not with a user's session.
  app.post("/support/recoveries", { schema: body({ email: text(320, 3) }, ["email"]) }, async (req) => {
    const token = /^Bearer\s+(\S+)$/i.exec(req.headers.authorization ?? "")?.[1] ?? "";
    if (!supportToken || !equalTexts(token, supportToken)) throw unauthorized("Only Tovel support can start a recovery.", "not_support");
    if (!operator) throw notFound("This server has no recovery key.", "no_operator_key");
    const email = (req.body as { email: string }).email.trim().toLowerCase();
    const user = ctx.db.one<{ id: string }>("SELECT id FROM users WHERE lower(email) = ? AND deleted = 0", email);
    if (!user) throw notFound("No account uses that email address.", "user_not_found");
    if (backupState(ctx, user.id).advanced_protection === 1) throw forbidden("This account has advanced protection, so support cannot recover its history.", "advanced_protection");
    const stored = ctx.db.all<{ version: string; wrapped: string }>(
      "SELECT w.version, w.wrapped FROM operator_wraps w JOIN backup_versions v ON v.user_id = w.user_id AND v.id = w.version WHERE w.user_id = ?",
      user.id,
    );
    const keys: { version: string; key: Buffer }[] = [];
    for (const w of stored) {
      const opened = operator.open(w.wrapped);
      const check = ctx.db.one<{ key_check: string }>("SELECT key_check FROM backup_versions WHERE user_id = ? AND id = ?", user.id, w.version)?.key_check;
      // Only a wrap that opens to its own version's key is used.
      if (opened && opened.version === w.version && check && keyCheck(opened.key) === check) keys.push(opened);
    }
    if (keys.length === 0) throw notFound("Tovel support holds no copy of this account's backup key.", "no_support_copy");
    const code = newRecoveryCode();
    const salt = randomBytes(16);
    const { wrapKey, verifier } = recoverySecrets(code, salt);
    const wraps = keys.map((k) => ({ version: k.version, wrapped: recoveryWrap(wrapKey, k.version, k.key) }));
    const expiresAt = new Date(Date.now() + CODE_VALID_MS).toISOString();
    ctx.db.run(
      `INSERT INTO recoveries (user_id, salt, verifier_hash, wraps, attempts, locked_until, exhausted, expires_at) VALUES (?, ?, ?, ?, 0, NULL, 0, ?)
       ON CONFLICT(user_id) DO UPDATE SET salt = excluded.salt, verifier_hash = excluded.verifier_hash, wraps = excluded.wraps,
         attempts = 0, locked_until = NULL, exhausted = 0, expires_at = excluded.expires_at`,
      user.id,
      salt.toString("base64"),
      hashVerifier(verifier),
      JSON.stringify(wraps),
      expiresAt,
    );
    ctx.bus.toUsers([user.id], "backup.recovery_started", { expires_at: expiresAt });
    return { code: code.match(/.{5}/g)!.join("-"), expires_at: expiresAt };
  });
}

