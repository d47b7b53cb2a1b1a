// The PIN escrow of the backup key: the OPRF evaluation with its attempt limits, the holder proof,
// and the PIN wraps. The service never sees a PIN; it only counts how often one is tried. Every
// evaluation of a stored PIN counts as a try until the device proves, with the key the PIN opened,
// that it was right, which clears the count.
import { randomBytes, randomUUID } from "node:crypto";
import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, forbidden, notFound } from "../http/errors.ts";
import { body, text, uuid } from "../http/validation.ts";
import { authKeyOf, decodeExact, holderProofValid, newOprfKey, oprfEvaluate } from "../lib/escrowCrypto.ts";
import { nowIso } from "../lib/time.ts";
import { announceEscrow, backupState, markProven, provenRecently, versionCheck } from "../model/backup.ts";

/** Wrong PINs in a row after which PIN entry pauses for an hour, and again after each further one. */
export const PIN_TRIES_BEFORE_PAUSE = 5;
export const PIN_PAUSE_MS = 60 * 60_000;
/** Wrong PINs in a row after which the PIN wraps are destroyed for good. */
export const PIN_TRIES_IN_ALL = 10;
const NONCE_VALID_MS = 5 * 60_000;
/** OPRF keys made for a PIN that was never stored are dropped after a day. */
const PENDING_KEY_MS = 24 * 3600_000;

const b64 = text(4096, 1);

function escrowVersions(ctx: Ctx, userId: string): { versions: string[]; exhausted: string[] } {
  return {
    versions: ctx.db.all<{ version: string }>("SELECT version FROM pin_wraps WHERE user_id = ? ORDER BY version", userId).map((r) => r.version),
    exhausted: ctx.db.all<{ version: string }>("SELECT version FROM pin_exhausted WHERE user_id = ? ORDER BY version", userId).map((r) => r.version),
  };
}

const lockOf = (until: string | null) => (until && Date.parse(until) > Date.now() ? until : null);

/** A fresh one-time challenge for this session's holder proof. */
function newNonce(ctx: Ctx, sessionId: string): string {
  const nonce = randomBytes(32).toString("base64");
  ctx.db.run(
    `INSERT INTO escrow_sessions (session_id, nonce, nonce_expires_at) VALUES (?, ?, ?)
     ON CONFLICT(session_id) DO UPDATE SET nonce = excluded.nonce, nonce_expires_at = excluded.nonce_expires_at`,
    sessionId,
    nonce,
    new Date(Date.now() + NONCE_VALID_MS).toISOString(),
  );
  return nonce;
}

/** The auth key the service knows for a version: from the PIN wrap, else from the account copy. */
function authKeyFor(ctx: Ctx, userId: string, version: string): string | null {
  const wrap = ctx.db.one<{ auth_key: string }>("SELECT auth_key FROM pin_wraps WHERE user_id = ? AND version = ?", userId, version);
  if (wrap) return wrap.auth_key;
  const copy = ctx.db.one<{ key: string }>("SELECT key FROM account_keys WHERE user_id = ? AND version = ?", userId, version);
  return copy ? authKeyOf(Buffer.from(copy.key, "base64")) : null;
}

/** Destroys the PIN wraps after too many wrong PINs; their versions are reported as exhausted. */
function exhaust(ctx: Ctx, userId: string): void {
  ctx.db.tx(() => {
    ctx.db.run("INSERT OR IGNORE INTO pin_exhausted (user_id, version) SELECT user_id, version FROM pin_wraps WHERE user_id = ?", userId);
    ctx.db.run("DELETE FROM pin_wraps WHERE user_id = ?", userId);
    ctx.db.run("DELETE FROM oprf_keys WHERE user_id = ?", userId);
    ctx.db.run("UPDATE backup_state SET pin_key_id = NULL, pin_attempts = 0, pin_locked_until = NULL WHERE user_id = ?", userId);
  });
}

export function registerEscrowRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/keys/backup/escrow", async (req) => {
    const { userId } = requireAuth(req);
    const state = backupState(ctx, userId);
    const { versions, exhausted } = escrowVersions(ctx, userId);
    return {
      versions,
      exhausted,
      attempts: state.pin_attempts,
      attempts_left: versions.length > 0 ? PIN_TRIES_IN_ALL - state.pin_attempts : 0,
      locked_until: lockOf(state.pin_locked_until),
    };
  });

  app.post("/api/keys/backup/escrow/evaluate", { schema: body({ blinded: b64, new: { type: "boolean" } }, ["blinded"]) }, async (req) => {
    const auth = requireAuth(req);
    const b = req.body as { blinded: string; new?: boolean };
    const blinded = decodeExact(b.blinded, 32);
    if (!blinded) throw badRequest("The blinded element must be 32 bytes of standard Base64.", "bad_element");
    const evaluate = (secret: string) => {
      try {
        return oprfEvaluate(secret, blinded);
      } catch {
        throw badRequest("The blinded element is not a valid group element.", "bad_element");
      }
    };

    if (b.new === true) {
      // Setting a PIN: a new OPRF key, so that a PIN set again never shares a key with the last one.
      const keyId = randomUUID();
      const secret = newOprfKey();
      ctx.db.run("DELETE FROM oprf_keys WHERE user_id = ? AND key_id != COALESCE((SELECT pin_key_id FROM backup_state WHERE user_id = ?), '') AND created_at < ?", auth.userId, auth.userId, new Date(Date.now() - PENDING_KEY_MS).toISOString());
      ctx.db.run("INSERT INTO oprf_keys (user_id, key_id, secret, created_at) VALUES (?, ?, ?, ?)", auth.userId, keyId, secret, nowIso());
      return { evaluations: [{ key_id: keyId, evaluated: evaluate(secret) }], wraps: [], exhausted: false, locked_until: null };
    }

    const state = backupState(ctx, auth.userId);
    const { versions, exhausted } = escrowVersions(ctx, auth.userId);
    if (versions.length === 0 && exhausted.length === 0) throw notFound("No backup PIN is set for your account.", "no_pin");
    if (versions.length === 0 || state.pin_attempts >= PIN_TRIES_IN_ALL) {
      if (versions.length > 0) exhaust(ctx, auth.userId);
      return { evaluations: [], wraps: [], exhausted: true, locked_until: null, attempts_left: 0 };
    }
    const locked = lockOf(state.pin_locked_until);
    if (locked) return { evaluations: [], wraps: [], exhausted: false, locked_until: locked, attempts_left: PIN_TRIES_IN_ALL - state.pin_attempts };
    // The try is counted before anything is evaluated, in the same synchronous step, so requests
    // sent together are each counted.
    const attempts = state.pin_attempts + 1;
    const pause = attempts >= PIN_TRIES_BEFORE_PAUSE ? new Date(Date.now() + PIN_PAUSE_MS).toISOString() : null;
    ctx.db.run("UPDATE backup_state SET pin_attempts = ?, pin_locked_until = ? WHERE user_id = ?", attempts, pause, auth.userId);
    const keyId = state.pin_key_id;
    const key = keyId ? ctx.db.one<{ secret: string }>("SELECT secret FROM oprf_keys WHERE user_id = ? AND key_id = ?", auth.userId, keyId) : undefined;
    if (!key || !keyId) throw notFound("No backup PIN is set for your account.", "no_pin");
    const wraps = ctx.db.all<{ version: string; salt: string; wrapped: string; key_id: string }>(
      "SELECT version, salt, wrapped, key_id FROM pin_wraps WHERE user_id = ? AND key_id = ?",
      auth.userId,
      keyId,
    );
    return {
      evaluations: [{ key_id: keyId, evaluated: evaluate(key.secret) }],
      wraps,
      exhausted: false,
      // The pause is told with this answer, so a wrong PIN can say when the next try is possible.
      locked_until: pause,
      attempts_left: PIN_TRIES_IN_ALL - attempts,
      nonce: newNonce(ctx, auth.sessionId),
    };
  });

  app.post("/api/keys/backup/escrow/nonce", async (req) => {
    const { sessionId } = requireAuth(req);
    return { nonce: newNonce(ctx, sessionId) };
  });

  app.post("/api/keys/backup/escrow/proof", { schema: body({ version: text(64, 1), mac: text(64, 1) }, ["version", "mac"]) }, async (req, reply) => {
    const auth = requireAuth(req);
    const b = req.body as { version: string; mac: string };
    const session = ctx.db.one<{ nonce: string | null; nonce_expires_at: string | null }>("SELECT nonce, nonce_expires_at FROM escrow_sessions WHERE session_id = ?", auth.sessionId);
    // The challenge is used once, right or wrong.
    ctx.db.run("UPDATE escrow_sessions SET nonce = NULL, nonce_expires_at = NULL WHERE session_id = ?", auth.sessionId);
    const authKey = authKeyFor(ctx, auth.userId, b.version);
    const fresh = !!session?.nonce && !!session.nonce_expires_at && Date.parse(session.nonce_expires_at) > Date.now();
    if (!fresh || !authKey || !holderProofValid(authKey, session!.nonce!, b.mac)) {
      throw forbidden("Tovel could not confirm this device holds your backup key. Try again.", "proof_failed");
    }
    markProven(ctx, auth.sessionId);
    // A device that opened a PIN wrap proved the PIN right: the count of wrong PINs ends.
    ctx.db.run("UPDATE backup_state SET pin_attempts = 0, pin_locked_until = NULL WHERE user_id = ?", auth.userId);
    return reply.status(204).send();
  });

  app.put(
    "/api/keys/backup/escrow",
    {
      schema: body(
        {
          key_id: uuid,
          wraps: {
            type: "array",
            minItems: 1,
            maxItems: 200,
            items: {
              type: "object",
              additionalProperties: false,
              required: ["version", "salt", "wrapped", "auth_key"],
              properties: { version: text(64, 1), salt: text(64, 1), wrapped: text(256, 1), auth_key: text(64, 1) },
            },
          },
        },
        ["key_id", "wraps"],
      ),
    },
    async (req, reply) => {
      const auth = requireAuth(req);
      const b = req.body as { key_id: string; wraps: { version: string; salt: string; wrapped: string; auth_key: string }[] };
      if (!ctx.db.one("SELECT 1 FROM oprf_keys WHERE user_id = ? AND key_id = ?", auth.userId, b.key_id)) {
        throw badRequest("That PIN key is not known. Set the PIN again.", "unknown_key");
      }
      const { versions, exhausted } = escrowVersions(ctx, auth.userId);
      // Replacing a stored PIN needs proof that this device holds a backup key, so a stolen
      // session alone cannot swap the PIN for one the thief knows.
      if ((versions.length > 0 || exhausted.length > 0) && !provenRecently(ctx, auth.sessionId)) {
        throw forbidden("Only a device that holds your backup key can change your backup PIN.", "proof_required");
      }
      for (const w of b.wraps) {
        if (versionCheck(ctx, auth.userId, w.version) === null) throw badRequest("A PIN wrap names a backup version that does not exist.", "unknown_version");
        if (!decodeExact(w.salt, 16) || !decodeExact(w.auth_key, 32) || !decodeExact(w.wrapped, 12 + 32 + 16)) {
          throw badRequest("A PIN wrap is not in the expected format.", "bad_wrap");
        }
        const copy = ctx.db.one<{ key: string }>("SELECT key FROM account_keys WHERE user_id = ? AND version = ?", auth.userId, w.version);
        if (copy && authKeyOf(Buffer.from(copy.key, "base64")) !== w.auth_key) {
          throw badRequest("A PIN wrap does not belong to its backup version's key.", "bad_wrap");
        }
      }
      ctx.db.tx(() => {
        ctx.db.run("DELETE FROM pin_wraps WHERE user_id = ?", auth.userId);
        ctx.db.run("DELETE FROM pin_exhausted WHERE user_id = ?", auth.userId);
        for (const w of b.wraps) {
          ctx.db.run(
            "INSERT INTO pin_wraps (user_id, version, key_id, salt, wrapped, auth_key) VALUES (?, ?, ?, ?, ?, ?)",
            auth.userId,
            w.version,
            b.key_id,
            w.salt,
            w.wrapped,
            w.auth_key,
          );
        }
        ctx.db.run("DELETE FROM oprf_keys WHERE user_id = ? AND key_id != ?", auth.userId, b.key_id);
        ctx.db.run("UPDATE backup_state SET pin_key_id = ?, pin_attempts = 0, pin_locked_until = NULL WHERE user_id = ?", b.key_id, auth.userId);
      });
      announceEscrow(ctx, auth.userId);
      return reply.status(204).send();
    },
  );
}
