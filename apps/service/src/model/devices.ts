import type { Ctx } from "../context.ts";
import { nowIso } from "../lib/time.ts";
import { peersOf } from "./users.ts";

export interface DeviceRow {
  id: string;
  user_id: string;
  session_id: string;
  name: string;
  platform: string;
  curve25519: string;
  ed25519: string;
  fallback_key: string | null;
  created_at: string;
  last_seen_at: string;
}

export function deviceRecord(ctx: Ctx, row: DeviceRow) {
  return {
    id: row.id,
    user_id: row.user_id,
    name: row.name,
    platform: row.platform,
    curve25519: row.curve25519,
    ed25519: row.ed25519,
    created_at: row.created_at,
    last_seen_at: row.last_seen_at,
    online: ctx.presence.isSessionOnline(row.session_id),
  };
}

export function deviceOfSession(ctx: Ctx, sessionId: string): DeviceRow | undefined {
  return ctx.db.one<DeviceRow>("SELECT * FROM devices WHERE session_id = ?", sessionId);
}

/**
 * The device a session sends from and its identity key, kept in memory for the check of every
 * message's envelope. Registering, replacing or removing a device empties the cache; only the
 * time a device was last seen is written without doing so.
 */
export function sendingDevice(ctx: Ctx, sessionId: string): Pick<DeviceRow, "id" | "curve25519"> | undefined {
  return ctx.db
    .cache<string, Pick<DeviceRow, "id" | "curve25519">>("sending devices", [{ table: "devices", except: ["last_seen_at"] }])
    .get(sessionId, () => ctx.db.one("SELECT id, curve25519 FROM devices WHERE session_id = ?", sessionId));
}

/** Tells a user's devices and everyone sharing a chat with them that their device list changed. */
export function announceDevices(ctx: Ctx, userId: string): void {
  ctx.bus.toUsers(peersOf(ctx, userId), "devices.changed", { user_id: userId });
}

/** Deletes a device with its keys, its queued messages and its approval signature. */
export function deleteDevice(ctx: Ctx, device: Pick<DeviceRow, "id" | "user_id">): void {
  ctx.db.tx(() => {
    ctx.db.run("DELETE FROM one_time_keys WHERE device_id = ?", device.id);
    ctx.db.run("DELETE FROM to_device WHERE device_id = ?", device.id);
    ctx.db.run("DELETE FROM devices WHERE id = ?", device.id);
    const signing = ctx.db.one<{ signatures: string }>("SELECT signatures FROM signing WHERE user_id = ?", device.user_id);
    if (signing) {
      const signatures = JSON.parse(signing.signatures) as Record<string, string>;
      if (device.id in signatures) {
        delete signatures[device.id];
        ctx.db.run("UPDATE signing SET signatures = ? WHERE user_id = ?", JSON.stringify(signatures), device.user_id);
      }
    }
  });
}

/** Ends a session: its token stops working, its device is removed and its sockets are closed. */
export function revokeSession(ctx: Ctx, sessionId: string): void {
  const session = ctx.db.one<{ user_id: string; revoked_at: string | null }>(
    "SELECT user_id, revoked_at FROM sessions WHERE id = ?",
    sessionId,
  );
  if (!session) return;
  if (!session.revoked_at) ctx.db.run("UPDATE sessions SET revoked_at = ? WHERE id = ?", nowIso(), sessionId);
  // A signed-out browser gets no more pushes for this account.
  ctx.db.run("DELETE FROM push_subscriptions WHERE session_id = ?", sessionId);
  const device = deviceOfSession(ctx, sessionId);
  if (device) {
    deleteDevice(ctx, device);
    announceDevices(ctx, session.user_id);
  }
  ctx.bus.endSession(sessionId);
}
