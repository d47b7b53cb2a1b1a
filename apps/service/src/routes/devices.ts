import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { requireAuth, type Auth } from "../http/auth.ts";
import { badRequest, conflict, forbidden, notFound } from "../http/errors.ts";
import { body, queryInt, text, uuid } from "../http/validation.ts";
import { checkSignedKey, isKeyText, isSignatureText, verifyEd25519 } from "../lib/ed25519.ts";
import { nowIso } from "../lib/time.ts";
import { announceDevices, deleteDevice, deviceOfSession, deviceRecord, revokeSession, type DeviceRow } from "../model/devices.ts";
import { allow, type Rule } from "../model/limits.ts";
import { findCurrentUser, findUser } from "../model/users.ts";
import { requireFreshSignIn } from "./me.ts";

const PAGE = 200;
const MAX_UNCLAIMED = 100;
const KEY_ID = "^[A-Za-z0-9_+/=:.-]{1,64}$";
const signedKeys = { type: "object", maxProperties: MAX_UNCLAIMED, propertyNames: { pattern: KEY_ID }, additionalProperties: text(512, 1) };
const KEYS_BODY_LIMIT = 256 * 1024;
const TO_DEVICE_BODY_LIMIT = 8 * 1024 * 1024;
/**
 * Messages one sending device may have waiting in one recipient device's queue. Far above what key
 * sharing needs between two reads, it keeps any one sender from filling a queue without end.
 */
export const QUEUED_PER_SENDER = 1000;
/** One-time keys one account may take from one device per hour; further claims get the fallback key. */
export const CLAIMS_PER_CLAIMER: Rule = { limit: 50, periodMs: 3600_000 };
/** One-time keys a device hands out per hour over all claimers; further claims get the fallback key. */
export const CLAIMS_PER_DEVICE: Rule = { limit: 100, periodMs: 3600_000 };

function requireDevice(ctx: Ctx, sessionId: string): DeviceRow {
  const device = deviceOfSession(ctx, sessionId);
  if (!device) throw forbidden("Register this device first.", "no_device");
  return device;
}

function unclaimedCount(ctx: Ctx, deviceId: string): number {
  return ctx.db.one<{ n: number }>("SELECT COUNT(*) AS n FROM one_time_keys WHERE device_id = ? AND claimed = 0", deviceId)!.n;
}

/**
 * Checks every signed key against the device's Ed25519 key before anything is stored, so a batch
 * is taken whole or not at all. A key id that is already stored may be sent again with the same
 * text (a retried upload); with other text it is refused.
 */
function checkKeys(ctx: Ctx, userId: string, deviceId: string | null, ed25519: string, keys: Record<string, string>): [string, string][] {
  const fresh: [string, string][] = [];
  for (const [keyId, signed] of Object.entries(keys)) {
    const key = checkSignedKey(signed, ed25519);
    if (!key) {
      throw badRequest(`The one-time key "${keyId}" is not signed by this device's Ed25519 key.`, "bad_key_signature");
    }
    if (publishedByOther(ctx, key, userId)) throw badRequest(`The one-time key "${keyId}" was published by another account.`, "key_taken");
    const stored = deviceId ? ctx.db.one<{ signed: string }>("SELECT signed FROM one_time_keys WHERE device_id = ? AND key_id = ?", deviceId, keyId) : undefined;
    if (stored && stored.signed !== signed) throw badRequest(`The one-time key "${keyId}" was already published with another value.`, "key_id_reused");
    if (!stored) fresh.push([keyId, signed]);
  }
  return fresh;
}

/** Whether another account published this public key first. */
function publishedByOther(ctx: Ctx, key: string, userId: string): boolean {
  const owner = ctx.db.one<{ user_id: string }>("SELECT user_id FROM published_keys WHERE key = ?", key);
  return !!owner && owner.user_id !== userId;
}

/** Records public keys as this account's, so no other account can publish them again. */
function recordPublished(ctx: Ctx, userId: string, keys: string[]): void {
  for (const key of keys) ctx.db.run("INSERT OR IGNORE INTO published_keys (key, user_id) VALUES (?, ?)", key, userId);
}

const publicKeyOf = (signed: string) => (JSON.parse(signed) as { key: string }).key;

function storeKeys(ctx: Ctx, userId: string, deviceId: string, keys: [string, string][]): void {
  for (const [keyId, signed] of keys) {
    ctx.db.run("INSERT INTO one_time_keys (device_id, key_id, signed) VALUES (?, ?, ?)", deviceId, keyId, signed);
  }
  recordPublished(ctx, userId, keys.map(([, signed]) => publicKeyOf(signed)));
}

/** The label that starts every device statement a signing key signs; the clients' label. */
export const DEVICE_STATEMENT_LABEL = "tovel.device.v1";
/** While another approved device was seen this recently, the signing key is not replaced. */
export const START_OVER_QUIET_MS = 24 * 3600_000;

/**
 * Replacing the signing key ("start over") untrusts every other device of the account, so it needs
 * a fresh sign-in, and it is refused while another device that the current key approved was seen
 * within a day: that device should approve this one instead. A stolen password alone then cannot
 * push the owner's devices out while they are in use.
 */
function refuseStartOver(ctx: Ctx, auth: Auth, currentKey: string): void {
  const user = findUser(ctx, auth.userId);
  if (user) requireFreshSignIn(ctx, auth, user);
  const state = signingState(ctx, auth.userId);
  const since = Date.now() - START_OVER_QUIET_MS;
  const others = ctx.db.all<DeviceRow>("SELECT * FROM devices WHERE user_id = ? AND session_id != ?", auth.userId, auth.sessionId);
  for (const d of others) {
    const signature = state.signatures[d.id];
    if (!signature) continue;
    const statement = [DEVICE_STATEMENT_LABEL, d.user_id, d.id, d.ed25519, d.curve25519].join("\n");
    const seen = Math.max(Date.parse(d.last_seen_at) || 0, ctx.presence.isSessionOnline(d.session_id) ? Date.now() : 0);
    if (seen >= since && verifyEd25519(currentKey, statement, signature)) {
      throw forbidden("Approve this device on one of your other devices instead.", "approve_instead");
    }
  }
}

export function signingState(ctx: Ctx, userId: string) {
  const row = ctx.db.one<{ key: string | null; signatures: string }>("SELECT key, signatures FROM signing WHERE user_id = ?", userId);
  return { key: row?.key ?? null, signatures: row ? (JSON.parse(row.signatures) as Record<string, string>) : {}, pending: [] as string[] };
}

export function registerDeviceRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.get("/api/devices/me", async (req) => {
    const { sessionId } = requireAuth(req);
    const device = deviceOfSession(ctx, sessionId);
    return { device: device ? deviceRecord(ctx, device) : null, one_time_key_count: device ? unclaimedCount(ctx, device.id) : 0 };
  });

  app.post(
    "/api/devices",
    {
      bodyLimit: KEYS_BODY_LIMIT,
      schema: body(
        {
          name: text(100),
          platform: { type: "string", enum: ["web", "desktop", "ios", "android"] },
          curve25519: text(43, 43),
          ed25519: text(43, 43),
          one_time_keys: signedKeys,
          fallback_key: { type: ["string", "null"], maxLength: 512 },
        },
        ["name", "platform", "curve25519", "ed25519", "one_time_keys"],
      ),
    },
    async (req, reply) => {
      const auth = requireAuth(req);
      const b = req.body as { name: string; platform: string; curve25519: string; ed25519: string; one_time_keys: Record<string, string>; fallback_key?: string | null };
      if (!isKeyText(b.curve25519) || !isKeyText(b.ed25519)) throw badRequest("The device's identity keys must be unpadded Base64 keys of 32 bytes.", "bad_identity_key");
      // Identity keys are public, so anyone can copy them; a device proves it holds its Ed25519
      // key by signing keys no other account has published (a claimed key of the real device
      // could be replayed, but it was published by that device's account).
      if (b.curve25519 === b.ed25519 || publishedByOther(ctx, b.curve25519, auth.userId) || publishedByOther(ctx, b.ed25519, auth.userId)) {
        throw badRequest("These identity keys belong to a device of another account.", "identity_taken");
      }
      const keys = checkKeys(ctx, auth.userId, null, b.ed25519, b.one_time_keys);
      const fallback = b.fallback_key == null ? null : checkSignedKey(b.fallback_key, b.ed25519);
      if (b.fallback_key != null && !fallback) {
        throw badRequest("The fallback key is not signed by this device's Ed25519 key.", "bad_key_signature");
      }
      if (fallback && publishedByOther(ctx, fallback, auth.userId)) throw badRequest("The fallback key was published by another account.", "key_taken");
      if (keys.length === 0 && !fallback) {
        throw badRequest("Register the device with at least one key signed by its Ed25519 key.", "no_signed_key");
      }
      const now = nowIso();
      const id = crypto.randomUUID();
      // One device per sign-in: registering again replaces the session's earlier device, and a
      // device of this user with the same identity key (the same installation signing in again)
      // is retired, so nobody keeps encrypting for a copy that no longer fetches its messages.
      const replaced = ctx.db.all<DeviceRow>(
        "SELECT * FROM devices WHERE session_id = ? OR (user_id = ? AND curve25519 = ?)",
        auth.sessionId,
        auth.userId,
        b.curve25519,
      );
      ctx.db.tx(() => {
        for (const old of replaced) {
          deleteDevice(ctx, old);
          if (old.session_id !== auth.sessionId) ctx.db.run("UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", now, old.session_id);
        }
        ctx.db.run(
          `INSERT INTO devices (id, user_id, session_id, name, platform, curve25519, ed25519, fallback_key, created_at, last_seen_at)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
          id,
          auth.userId,
          auth.sessionId,
          b.name.trim() || "Tovel",
          b.platform,
          b.curve25519,
          b.ed25519,
          b.fallback_key ?? null,
          now,
          now,
        );
        storeKeys(ctx, auth.userId, id, keys);
        recordPublished(ctx, auth.userId, [b.curve25519, b.ed25519, ...(fallback ? [fallback] : [])]);
      });
      for (const old of replaced) if (old.session_id !== auth.sessionId) ctx.bus.endSession(old.session_id);
      announceDevices(ctx, auth.userId);
      return reply.status(201).send(deviceRecord(ctx, ctx.db.one<DeviceRow>("SELECT * FROM devices WHERE id = ?", id)!));
    },
  );

  app.post(
    "/api/devices/keys",
    { bodyLimit: KEYS_BODY_LIMIT, schema: body({ one_time_keys: signedKeys, fallback_key: { type: "string", maxLength: 512 } }, ["one_time_keys"]) },
    async (req) => {
      const { sessionId, userId } = requireAuth(req);
      const device = requireDevice(ctx, sessionId);
      const b = req.body as { one_time_keys: Record<string, string>; fallback_key?: string };
      const keys = checkKeys(ctx, userId, device.id, device.ed25519, b.one_time_keys);
      const fallback = b.fallback_key === undefined ? null : checkSignedKey(b.fallback_key, device.ed25519);
      if (b.fallback_key !== undefined && !fallback) {
        throw badRequest("The fallback key is not signed by this device's Ed25519 key.", "bad_key_signature");
      }
      if (fallback && publishedByOther(ctx, fallback, userId)) throw badRequest("The fallback key was published by another account.", "key_taken");
      if (unclaimedCount(ctx, device.id) + keys.length > MAX_UNCLAIMED) {
        throw badRequest(`A device may hold at most ${MAX_UNCLAIMED} unclaimed one-time keys.`, "too_many_keys");
      }
      ctx.db.tx(() => {
        storeKeys(ctx, userId, device.id, keys);
        if (fallback) {
          ctx.db.run("UPDATE devices SET fallback_key = ? WHERE id = ?", b.fallback_key!, device.id);
          recordPublished(ctx, userId, [fallback]);
        }
      });
      return { one_time_key_count: unclaimedCount(ctx, device.id) };
    },
  );

  app.get("/api/users/:id/devices", async (req) => {
    requireAuth(req);
    const user = findCurrentUser(ctx, (req.params as { id: string }).id);
    if (!user) throw notFound("That person is not on Tovel.", "user_not_found");
    return ctx.db.all<DeviceRow>("SELECT * FROM devices WHERE user_id = ? ORDER BY created_at, id", user.id).map((d) => deviceRecord(ctx, d));
  });

  app.get("/api/users/:id/signing", async (req) => {
    requireAuth(req);
    const user = findCurrentUser(ctx, (req.params as { id: string }).id);
    if (!user) throw notFound("That person is not on Tovel.", "user_not_found");
    return signingState(ctx, user.id);
  });

  app.delete("/api/devices/:id", async (req, reply) => {
    const { userId } = requireAuth(req);
    const device = ctx.db.one<DeviceRow>("SELECT * FROM devices WHERE id = ? AND user_id = ?", (req.params as { id: string }).id, userId);
    if (!device) throw notFound("That device is not signed in to your account.", "device_not_found");
    // Removing a device also signs it out, so it cannot quietly register again.
    revokeSession(ctx, device.session_id);
    return reply.status(204).send();
  });

  app.post(
    "/api/keys/claim",
    { schema: body({ device_ids: { type: "array", maxItems: 1000, items: uuid } }, ["device_ids"]) },
    async (req) => {
      const { userId } = requireAuth(req);
      const answer: Record<string, { key: string }> = {};
      ctx.db.tx(() => {
        for (const deviceId of new Set((req.body as { device_ids: string[] }).device_ids)) {
          // One-time keys are handed out at a bounded rate, per claiming account and per device,
          // so nobody can empty a device's stock; past the rate a claim gets the fallback key,
          // which opens a session just as well.
          const has = ctx.db.one<{ rowid_order: number; signed: string }>(
            "SELECT rowid_order, signed FROM one_time_keys WHERE device_id = ? AND claimed = 0 ORDER BY rowid_order LIMIT 1",
            deviceId,
          );
          const key =
            has && allow(ctx, `claim:${userId}:${deviceId}`, CLAIMS_PER_CLAIMER) && allow(ctx, `claim:${deviceId}`, CLAIMS_PER_DEVICE) ? has : undefined;
          if (key) {
            ctx.db.run("DELETE FROM one_time_keys WHERE rowid_order = ?", key.rowid_order);
            answer[deviceId] = { key: key.signed };
            continue;
          }
          // With no one-time key left the device's fallback key is handed out; it stays usable.
          const fallback = ctx.db.one<{ fallback_key: string | null }>("SELECT fallback_key FROM devices WHERE id = ?", deviceId);
          if (fallback?.fallback_key) answer[deviceId] = { key: fallback.fallback_key };
        }
      });
      return answer;
    },
  );

  app.post(
    "/api/to-device",
    {
      bodyLimit: TO_DEVICE_BODY_LIMIT,
      schema: body(
        {
          messages: {
            type: "array",
            maxItems: 1000,
            items: {
              type: "object",
              additionalProperties: false,
              required: ["device_id", "type", "content"],
              properties: {
                device_id: uuid,
                type: { type: "string", const: "m.olm" },
                content: {
                  type: "object",
                  additionalProperties: false,
                  required: ["sender_key", "type", "body"],
                  properties: { sender_key: text(43, 43), type: { type: "integer", enum: [0, 1] }, body: text(65_536, 1) },
                },
              },
            },
          },
        },
        ["messages"],
      ),
    },
    async (req) => {
      const auth = requireAuth(req);
      const sender = requireDevice(ctx, auth.sessionId);
      const messages = (req.body as { messages: { device_id: string; content: { sender_key: string } }[] }).messages;
      if (messages.some((m) => m.content.sender_key !== sender.curve25519)) {
        throw badRequest("A to-device message names another sender key than this device's.", "sender_key");
      }
      const now = nowIso();
      const sessions = new Set<string>();
      const unknown: string[] = [];
      const full: string[] = [];
      const queued = new Map<string, number>();
      ctx.db.tx(() => {
        for (const m of messages) {
          const target = ctx.db.one<{ session_id: string }>("SELECT session_id FROM devices WHERE id = ?", m.device_id);
          // A device removed meanwhile has nobody left to read its messages; they are dropped and
          // named in the answer.
          if (!target) {
            unknown.push(m.device_id);
            continue;
          }
          // A queue that already holds this sender's share takes no more from it until the
          // recipient reads; those messages are dropped and the devices named in the answer.
          let waiting = queued.get(m.device_id);
          waiting ??= ctx.db.one<{ n: number }>("SELECT COUNT(*) AS n FROM to_device WHERE device_id = ? AND sender_device_id = ?", m.device_id, sender.id)!.n;
          if (waiting >= QUEUED_PER_SENDER) {
            full.push(m.device_id);
            continue;
          }
          queued.set(m.device_id, waiting + 1);
          ctx.db.run(
            "INSERT INTO to_device (device_id, sender_user_id, sender_device_id, content, created_at) VALUES (?, ?, ?, ?, ?)",
            m.device_id,
            auth.userId,
            sender.id,
            JSON.stringify(m.content),
            now,
          );
          sessions.add(target.session_id);
        }
      });
      ctx.bus.toSessions(sessions, "to_device", {});
      const answer = { sent: messages.length - unknown.length - full.length, unknown_devices: [...new Set(unknown)] };
      return full.length > 0 ? { ...answer, full_devices: [...new Set(full)] } : answer;
    },
  );

  // Reading the queue changes nothing: a GET can be started by any page the user visits (the
  // browser's cookie goes along with links), so what was read is acknowledged by the POST below.
  app.get("/api/to-device", async (req) => {
    const { sessionId } = requireAuth(req);
    const device = requireDevice(ctx, sessionId);
    const after = queryInt(req.query as Record<string, unknown>, "after", { min: 0, max: 2 ** 52, fallback: 0 })!;
    const rows = ctx.db.all<{ id: number; sender_user_id: string; sender_device_id: string; content: string }>(
      "SELECT id, sender_user_id, sender_device_id, content FROM to_device WHERE device_id = ? AND id > ? ORDER BY id LIMIT ?",
      device.id,
      after,
      PAGE,
    );
    return {
      messages: rows.map((r) => ({ sender_user_id: r.sender_user_id, sender_device_id: r.sender_device_id, content: JSON.parse(r.content) as object })),
      next: rows.length > 0 ? rows[rows.length - 1].id : after,
    };
  });

  // Acknowledges every queued message up to a cursor of the GET above; they are deleted.
  app.post("/api/to-device/ack", { schema: body({ upto: { type: "integer", minimum: 0, maximum: 2 ** 52 } }, ["upto"]) }, async (req, reply) => {
    const { sessionId } = requireAuth(req);
    const device = requireDevice(ctx, sessionId);
    ctx.db.run("DELETE FROM to_device WHERE device_id = ? AND id <= ?", device.id, (req.body as { upto: number }).upto);
    ctx.db.run("UPDATE devices SET last_seen_at = ? WHERE id = ?", nowIso(), device.id);
    return reply.status(204).send();
  });

  app.put(
    "/api/devices/signing-key",
    {
      schema: body(
        {
          key: text(43, 43),
          replaces: { type: ["string", "null"], maxLength: 43 },
          signatures: { type: "object", maxProperties: 1000, additionalProperties: text(86, 86) },
        },
        ["key", "replaces", "signatures"],
      ),
    },
    async (req) => {
      const auth = requireAuth(req);
      requireDevice(ctx, auth.sessionId);
      const b = req.body as { key: string; replaces: string | null; signatures: Record<string, string> };
      if (!isKeyText(b.key)) throw badRequest("The signing key must be an unpadded Base64 key of 32 bytes.", "bad_signing_key");
      const own = new Set(ctx.db.all<{ id: string }>("SELECT id FROM devices WHERE user_id = ?", auth.userId).map((d) => d.id));
      for (const [deviceId, signature] of Object.entries(b.signatures)) {
        if (!own.has(deviceId)) throw badRequest("A signature names a device that is not yours.", "unknown_device");
        if (!isSignatureText(signature)) throw badRequest("A device signature must be an unpadded Base64 signature of 64 bytes.", "bad_signature");
      }
      const current = signingState(ctx, auth.userId);
      if ((current.key ?? null) !== (b.replaces ?? null)) {
        throw conflict("Another of your devices changed the signing key first.", "signing_key_changed");
      }
      if (current.key) refuseStartOver(ctx, auth, current.key);
      ctx.db.run(
        "INSERT INTO signing (user_id, key, signatures) VALUES (?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET key = excluded.key, signatures = excluded.signatures",
        auth.userId,
        b.key,
        JSON.stringify(b.signatures),
      );
      announceDevices(ctx, auth.userId);
      return signingState(ctx, auth.userId);
    },
  );

  app.post("/api/devices/:id/signature", { schema: body({ signature: text(86, 86) }, ["signature"]) }, async (req) => {
    const auth = requireAuth(req);
    requireDevice(ctx, auth.sessionId);
    const deviceId = (req.params as { id: string }).id;
    const signature = (req.body as { signature: string }).signature;
    if (!ctx.db.one("SELECT 1 FROM devices WHERE id = ? AND user_id = ?", deviceId, auth.userId)) {
      throw notFound("That device is not signed in to your account.", "device_not_found");
    }
    if (!isSignatureText(signature)) throw badRequest("A device signature must be an unpadded Base64 signature of 64 bytes.", "bad_signature");
    const current = signingState(ctx, auth.userId);
    if (!current.key) throw conflict("Your account has no signing key yet.", "no_signing_key");
    current.signatures[deviceId] = signature;
    ctx.db.run("UPDATE signing SET signatures = ? WHERE user_id = ?", JSON.stringify(current.signatures), auth.userId);
    announceDevices(ctx, auth.userId);
    return signingState(ctx, auth.userId);
  });
}
