// The account copy of the backup key (the default: every device the user signs in on can read the
// history at once, and the service can read the key), the operator wraps that let support help,
// and advanced protection, which deletes both and leaves only the user's devices and PIN.
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, conflict, forbidden, notFound, tooMany } from "../http/errors.ts";
import { body, bool, text } from "../http/validation.ts";
import { decodeExact, keyCheck, type OperatorKey } from "../lib/escrowCrypto.ts";
import { allow, type Rule } from "../model/limits.ts";
import { announceEscrow, backupState, provenRecently, versionCheck } from "../model/backup.ts";
import { findUser } from "../model/users.ts";
import { requireFreshSignIn } from "./me.ts";

/** Releases of the account copy per account; a device asks once at start and every ten minutes at most. */
export const RELEASES: Rule = { limit: 60, periodMs: 3600_000 };
const PROTECTED_TEXT = "Advanced protection is on, so Tovel keeps no copy of your backup key.";

export function registerAccountCopyRoutes(app: FastifyInstance, ctx: Ctx, operator: OperatorKey | null): void {
  const listVersions = (table: string, userId: string) =>
    ctx.db.all<{ version: string }>(`SELECT version FROM ${table} WHERE user_id = ? ORDER BY version`, userId).map((r) => r.version);

  app.get("/api/keys/backup/account", async (req) => {
    const { userId } = requireAuth(req);
    const protectedOn = backupState(ctx, userId).advanced_protection === 1;
    return { available: !protectedOn, advanced_protection: protectedOn, versions: protectedOn ? [] : listVersions("account_keys", userId) };
  });

  app.put(
    "/api/keys/backup/account",
    {
      schema: body(
        {
          keys: {
            type: "array",
            maxItems: 20,
            items: { type: "object", additionalProperties: false, required: ["version", "key"], properties: { version: text(64, 1), key: text(44, 44) } },
          },
        },
        ["keys"],
      ),
    },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      if (backupState(ctx, userId).advanced_protection === 1) throw forbidden(PROTECTED_TEXT, "advanced_protection");
      const keys = (req.body as { keys: { version: string; key: string }[] }).keys;
      for (const k of keys) {
        const bytes = decodeExact(k.key, 32);
        const check = versionCheck(ctx, userId, k.version);
        // The service can check a key it is given against the version's check, so a wrong key is
        // never kept and handed to new devices.
        if (!bytes || check === null || keyCheck(bytes) !== check) throw badRequest("That key does not match its backup version.", "key_mismatch");
      }
      ctx.db.tx(() => {
        for (const k of keys) {
          ctx.db.run("INSERT INTO account_keys (user_id, version, key) VALUES (?, ?, ?) ON CONFLICT(user_id, version) DO UPDATE SET key = excluded.key", userId, k.version, k.key);
        }
      });
      return reply.status(204).send();
    },
  );

  app.post("/api/keys/backup/account/release", async (req) => {
    const { userId } = requireAuth(req);
    if (backupState(ctx, userId).advanced_protection === 1) throw forbidden(PROTECTED_TEXT, "advanced_protection");
    if (!allow(ctx, `release:${userId}`, RELEASES)) {
      throw tooMany("Tovel handed out your backup key too often. Try again later.", new Date(Date.now() + 10 * 60_000));
    }
    const keys: Record<string, string> = {};
    for (const row of ctx.db.all<{ version: string; key: string }>("SELECT version, key FROM account_keys WHERE user_id = ?", userId)) keys[row.version] = row.key;
    return { keys };
  });

  app.get("/api/keys/escrow/operator-public-key", async (req) => {
    requireAuth(req);
    if (!operator) throw notFound("This server has no recovery key.", "no_operator_key");
    return { pem: operator.pem };
  });

  app.get("/api/keys/escrow/operator", async (req) => {
    const { userId } = requireAuth(req);
    const protectedOn = backupState(ctx, userId).advanced_protection === 1;
    return { advanced_protection: protectedOn, fingerprint: operator?.fingerprint ?? null, versions: protectedOn ? [] : listVersions("operator_wraps", userId) };
  });

  app.put(
    "/api/keys/escrow/operator",
    {
      schema: body(
        {
          fingerprint: text(64, 64),
          wraps: {
            type: "array",
            maxItems: 20,
            items: { type: "object", additionalProperties: false, required: ["version", "wrapped"], properties: { version: text(64, 1), wrapped: text(2048, 1) } },
          },
        },
        ["fingerprint", "wraps"],
      ),
    },
    async (req, reply) => {
      const { userId } = requireAuth(req);
      const b = req.body as { fingerprint: string; wraps: { version: string; wrapped: string }[] };
      if (!operator) throw notFound("This server has no recovery key.", "no_operator_key");
      if (b.fingerprint !== operator.fingerprint) throw conflict("The server's recovery key changed.", "operator_key_changed");
      if (backupState(ctx, userId).advanced_protection === 1) throw forbidden(PROTECTED_TEXT, "advanced_protection");
      for (const w of b.wraps) {
        if (versionCheck(ctx, userId, w.version) === null) throw badRequest("A wrap names a backup version that does not exist.", "unknown_version");
      }
      ctx.db.tx(() => {
        for (const w of b.wraps) {
          ctx.db.run(
            "INSERT INTO operator_wraps (user_id, version, fingerprint, wrapped) VALUES (?, ?, ?, ?) ON CONFLICT(user_id, version) DO UPDATE SET fingerprint = excluded.fingerprint, wrapped = excluded.wrapped",
            userId,
            w.version,
            b.fingerprint,
            w.wrapped,
          );
        }
      });
      return reply.status(204).send();
    },
  );

  app.put("/api/keys/escrow/advanced-protection", { schema: body({ enabled: bool }, ["enabled"]) }, async (req, reply) => {
    const auth = requireAuth(req);
    const enabled = (req.body as { enabled: boolean }).enabled;
    if (enabled) {
      // Turning protection on deletes every copy the service or support could open.
      ctx.db.tx(() => {
        backupState(ctx, auth.userId);
        ctx.db.run("UPDATE backup_state SET advanced_protection = 1 WHERE user_id = ?", auth.userId);
        ctx.db.run("DELETE FROM account_keys WHERE user_id = ?", auth.userId);
        ctx.db.run("DELETE FROM operator_wraps WHERE user_id = ?", auth.userId);
        ctx.db.run("DELETE FROM recoveries WHERE user_id = ?", auth.userId);
      });
    } else {
      // Turning it off lowers the account's protection: it needs a device that holds the key and
      // a fresh sign-in, like the account's other sensitive changes.
      const user = findUser(ctx, auth.userId);
      if (user) requireFreshSignIn(ctx, auth, user);
      if (!provenRecently(ctx, auth.sessionId)) throw forbidden("Tovel could not confirm this device holds your backup key. Try again.", "proof_required");
      backupState(ctx, auth.userId);
      ctx.db.run("UPDATE backup_state SET advanced_protection = 0 WHERE user_id = ?", auth.userId);
    }
    announceEscrow(ctx, auth.userId);
    return reply.status(204).send();
  });
}
