// Invitations by text message to people who are not on Tovel yet. The text names the inviter and
// the service; what a real service would send goes to the outbox. Limits keep the service from
// being used to flood a number: one text a minute to the same number, three a day to it, ten a
// day in all.
import type { FastifyInstance } from "fastify";
import { parsePhoneNumberFromString } from "libphonenumber-js";
import type { Ctx } from "../context.ts";
import { requireAuth } from "../http/auth.ts";
import { badRequest, tooMany } from "../http/errors.ts";
import { body } from "../http/validation.ts";
import { nowIso } from "../lib/time.ts";
import { E164 } from "../model/accounts.ts";
import { findUser } from "../model/users.ts";

const COOLDOWN_MS = 60_000;
const PER_NUMBER_PER_DAY = 3;
const PER_DAY = 10;
const DAY_MS = 24 * 3600_000;

interface InviteRow {
  id: string;
  phone: string;
  delivery: string;
  created_at: string;
}

const phoneBody = { schema: body({ phone: { type: "string", pattern: E164 } }, ["phone"]) };

function later(iso: string, ms: number): Date {
  return new Date(Date.parse(iso) + ms);
}

export function registerInviteRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.post("/api/invites/sms", phoneBody, async (req, reply) => {
    const { userId } = requireAuth(req);
    const phone = (req.body as { phone: string }).phone;
    if (!parsePhoneNumberFromString(phone)?.isPossible()) throw badRequest("Check the number. It does not look like a phone number.", "invalid_phone");
    const me = findUser(ctx, userId)!;
    if (me.phone === phone) throw badRequest("That is your own number.", "own_phone");
    const since = new Date(Date.now() - DAY_MS).toISOString();
    const today = ctx.db.all<InviteRow>("SELECT * FROM sms_invites WHERE user_id = ? AND created_at > ? ORDER BY created_at", userId, since);
    const toNumber = today.filter((r) => r.phone === phone);
    const last = toNumber.at(-1);
    if (last && Date.now() - Date.parse(last.created_at) < COOLDOWN_MS) {
      throw tooMany("You just texted this number.", later(last.created_at, COOLDOWN_MS), "sms_invite_cooldown");
    }
    if (toNumber.length >= PER_NUMBER_PER_DAY) {
      throw tooMany("You have texted this number 3 times today.", later(toNumber[0]!.created_at, DAY_MS), "sms_invite_number_daily");
    }
    if (today.length >= PER_DAY) throw tooMany("You have sent 10 texted invites today.", later(today[0]!.created_at, DAY_MS), "sms_invite_daily");
    const id = crypto.randomUUID();
    ctx.db.run("INSERT INTO sms_invites (id, user_id, phone, delivery, created_at) VALUES (?, ?, ?, 'sent', ?)", id, userId, phone, nowIso());
    const name = me.display_name || "Someone";
    ctx.outbox.send({
      channel: "sms",
      to: phone,
      purpose: "invite",
      text: `${name} invited you to Tovel, a messenger where chats and calls are end-to-end encrypted. Get it here: ${ctx.config.publicOrigin}`,
      link: ctx.config.publicOrigin,
    });
    ctx.bus.toUsers([userId], "invites.updated", {});
    return reply.status(204).send();
  });

  app.post("/api/invites/sms/last", phoneBody, async (req) => {
    const { userId } = requireAuth(req);
    const phone = (req.body as { phone: string }).phone;
    const row = ctx.db.one<InviteRow>("SELECT * FROM sms_invites WHERE user_id = ? AND phone = ? ORDER BY created_at DESC LIMIT 1", userId, phone);
    return { last: row ? { created_at: row.created_at, delivery: row.delivery } : null };
  });

  app.get("/api/invites/sms/sent", async (req) => {
    const { userId } = requireAuth(req);
    return ctx.db.all<InviteRow>("SELECT * FROM sms_invites WHERE user_id = ? ORDER BY created_at DESC LIMIT 100", userId).map((row) => {
      const parsed = parsePhoneNumberFromString(row.phone);
      const national = parsed?.nationalNumber ?? row.phone.slice(1);
      // Only the last digits leave the service again: the list is a reminder, not an address book.
      return {
        id: row.id,
        country_code: parsed?.countryCallingCode ?? "",
        last_digits: national.slice(-2),
        delivery: row.delivery,
        created_at: row.created_at,
      };
    });
  });
}
