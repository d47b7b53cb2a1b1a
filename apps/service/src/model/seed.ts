import type { Ctx } from "../context.ts";
import { normaliseName } from "../lib/names.ts";
import { hashPassword } from "../lib/secrets.ts";
import { createUser, E164, EMAIL_RE } from "./accounts.ts";

/**
 * Creates the accounts named in the service's settings (for demos and end-to-end tests), verified
 * and ready to sign in, by email and password and, when one is given, by a texted code to their
 * phone number. An address that already has an account is left as it is.
 */
export async function seedUsers(ctx: Ctx): Promise<void> {
  for (const seed of ctx.config.seedUsers) {
    const email = seed.email.trim().toLowerCase();
    if (!EMAIL_RE.test(email)) throw new Error(`The seed account address "${seed.email}" is not valid.`);
    if (typeof seed.password !== "string" || seed.password.length < 8) {
      throw new Error(`The seed account ${email} needs a password of at least 8 characters.`);
    }
    if (ctx.db.one("SELECT 1 FROM users WHERE email = ?", email)) continue;
    const phone = seed.phone ?? undefined;
    if (phone !== undefined) {
      if (typeof phone !== "string" || !new RegExp(E164).test(phone)) throw new Error(`The seed account ${email} has a phone number "${String(phone)}" that is not in the form +12025550143.`);
      if (ctx.db.one("SELECT 1 FROM users WHERE phone = ?", phone)) throw new Error(`The phone number ${phone} of the seed account ${email} already belongs to another account.`);
    }
    const name = normaliseName(seed.display_name ?? email.split("@")[0]);
    if (!name) throw new Error(`The seed account ${email} needs a name of visible characters on one line.`);
    createUser(ctx, { email, phone, passwordHash: await hashPassword(seed.password), displayName: Array.from(name).slice(0, 80).join(""), handleWish: email.split("@")[0], verified: true });
  }
}
