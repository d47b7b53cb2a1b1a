// The backup PIN and the support recovery code: setting a PIN (an OPRF evaluation by the service,
// then scrypt, then one wrap per ring version), recovering with it or with a code, and proving to
// the service that this device holds a backup key. The PIN never leaves the device; scrypt and
// the OPRF run with the lock free.
import { oprfBlind, oprfFinalize, scrypt } from "../../crypto/module";
import { ESCROW_AUTH_INFO, HOLDER_PROOF, PIN_INPUT, PIN_WRAP, RECOVERY } from "../../crypto/labels";
import type { BackupContext } from "./context";
import { BackupError, TEXT } from "./errors";
import { normaliseCode, normalisePin, scryptCostOf, type PinKind } from "./pinRules";
import { concat, fromBase64, fromBase64Exact, hkdf, hmacSha256, openBox, randomBytes, sealBox, toBase64, utf8 } from "./primitives";
import { KeySource, type KeyRing } from "./ring";
import { statusOf } from "./transport";
import type { Versions } from "./versions";

export type RecoveryReason = "invalid" | "none" | "exhausted" | "locked" | "wrong_pin" | "wrong_code";
export type RecoveryResult = { ok: true; chats: string[] } | { ok: false; reason: RecoveryReason; lockedUntil: string | null; attemptsLeft?: number };

export interface PinHooks {
  /** After keys were recovered: restore, back up, and set up trust again. Answers the restored chats. */
  afterRecovery(): Promise<string[]>;
}

export class PinEscrow {
  constructor(
    private readonly ctx: BackupContext,
    private readonly ring: KeyRing,
    private readonly versions: Versions,
    private readonly hooks: PinHooks,
  ) {}

  /** Sets (or changes) the PIN for every ring version with a known check. */
  async setPin(typed: string, kind?: PinKind): Promise<void> {
    const ctx = this.ctx;
    const form = normalisePin(typed, kind);
    if (form === null) throw new BackupError(TEXT.invalidPin);
    if ((await this.versions.current()) === null) throw new BackupError(TEXT.noKeyYet);
    const input = utf8(`${PIN_INPUT}\n${form}`);
    const blinded = oprfBlind(input);
    const answer = await ctx.transport.escrowEvaluate(toBase64(blinded.blinded), true);
    const evaluation = answer?.evaluations?.[0];
    const evaluated = fromBase64Exact(evaluation?.evaluated, 32);
    if (!evaluation || !evaluated) throw new BackupError(TEXT.couldNotSetPin);
    const output = oprfFinalize(input, blinded.blind, evaluated);
    blinded.blind.fill(0);
    const salt = randomBytes(16);
    const wrapKey = scrypt(output, salt, scryptCostOf(form), 8, 1, 32);
    const wraps = [];
    const ring = await this.ring.entries();
    for (const version of ctx.checks.keys()) {
      const key = await this.ring.keyOf(version);
      if (!key || ring[version] === undefined) continue;
      wraps.push({
        version,
        salt: toBase64(salt),
        wrapped: await sealBox(wrapKey, key, `${PIN_WRAP}\n${version}`),
        auth_key: toBase64(await hkdf(key, ESCROW_AUTH_INFO)),
      });
    }
    wrapKey.fill(0);
    const proven = await this.proveHolding().catch(() => false);
    try {
      await ctx.transport.putEscrow(evaluation.key_id, wraps);
    } catch (error) {
      if (statusOf(error) === 403) throw new BackupError(proven ? TEXT.notConfirmed : TEXT.onlyHolderChangesPin);
      throw error;
    }
    await ctx.store.set("backup-pin-asked", ctx.now());
  }

  /** Opens the PIN wraps with a PIN; the expected outcomes are reasons, not errors. */
  async recoverWithPin(typed: string): Promise<RecoveryResult> {
    const ctx = this.ctx;
    const form = normalisePin(typed);
    if (form === null) return { ok: false, reason: "wrong_pin", lockedUntil: null };
    const input = utf8(`${PIN_INPUT}\n${form}`);
    const blinded = oprfBlind(input);
    let answer;
    try {
      answer = await ctx.transport.escrowEvaluate(toBase64(blinded.blinded), false);
    } catch (error) {
      if (statusOf(error) === 404) return { ok: false, reason: "none", lockedUntil: null };
      throw error;
    }
    if (answer.exhausted) return { ok: false, reason: "exhausted", lockedUntil: null, attemptsLeft: 0 };
    const evaluations = Array.isArray(answer.evaluations) ? answer.evaluations : [];
    if (evaluations.length === 0) return { ok: false, reason: "locked", lockedUntil: answer.locked_until ?? null, attemptsLeft: answer.attempts_left };
    await this.ring.refreshChecks();
    const outputs = new Map<string, Uint8Array>();
    for (const e of evaluations) {
      const evaluated = fromBase64Exact(e?.evaluated, 32);
      if (!evaluated) continue;
      try {
        outputs.set(e.key_id, oprfFinalize(input, blinded.blind, evaluated));
      } catch {
        // An evaluation that is no group element opens nothing.
      }
    }
    blinded.blind.fill(0);
    const derived = new Map<string, Uint8Array>();
    const kept: Record<string, string> = {};
    for (const wrap of Array.isArray(answer.wraps) ? answer.wraps : []) {
      const output = outputs.get(wrap?.key_id);
      const salt = fromBase64Exact(wrap?.salt, 16);
      if (!output || !salt || !ctx.checks.has(wrap.version)) continue;
      const cacheKey = `${wrap.key_id}\n${wrap.salt}`;
      let wrapKey = derived.get(cacheKey);
      if (!wrapKey) {
        wrapKey = scrypt(output, salt, scryptCostOf(form), 8, 1, 32);
        derived.set(cacheKey, wrapKey);
      }
      const key = await openBox(wrapKey, wrap.wrapped, `${PIN_WRAP}\n${wrap.version}`);
      if (key && key.length === 32) kept[wrap.version] = toBase64(key);
    }
    for (const k of derived.values()) k.fill(0);
    const accepted = await this.versions.addKeys(kept, KeySource.Own);
    if (accepted.length === 0) return { ok: false, reason: "wrong_pin", lockedUntil: answer.locked_until ?? null, attemptsLeft: answer.attempts_left };
    if (typeof answer.nonce === "string") await this.sendProof(accepted[0]!, answer.nonce).catch(() => undefined);
    return { ok: true, chats: await this.hooks.afterRecovery() };
  }

  /** Opens the support recovery's wraps with a code. */
  async recoverWithCode(typed: string): Promise<RecoveryResult> {
    const ctx = this.ctx;
    const code = normaliseCode(typed);
    if (code === null) return { ok: false, reason: "invalid", lockedUntil: null };
    let state;
    try {
      state = await ctx.transport.recoveryState();
    } catch (error) {
      if (statusOf(error) === 404) return { ok: false, reason: "none", lockedUntil: null };
      throw error;
    }
    if (state.exhausted) return { ok: false, reason: "exhausted", lockedUntil: null };
    if (state.locked_until) return { ok: false, reason: "locked", lockedUntil: state.locked_until };
    const salt = fromBase64(state.salt);
    if (!salt) return { ok: false, reason: "none", lockedUntil: null };
    const out = scrypt(utf8(`${RECOVERY}\n${code}`), salt, 32768, 8, 1, 64);
    const wrapKey = out.slice(0, 32);
    let answer;
    try {
      answer = await ctx.transport.useRecoveryCode(toBase64(out.slice(32)));
    } catch (error) {
      if (statusOf(error) === 404) return { ok: false, reason: "none", lockedUntil: null };
      throw error;
    } finally {
      out.fill(0);
    }
    if (answer.exhausted) return { ok: false, reason: "exhausted", lockedUntil: null };
    const wraps = Array.isArray(answer.wraps) ? answer.wraps : [];
    if (wraps.length === 0) {
      if (answer.locked_until && answer.attempts === state.attempts) return { ok: false, reason: "locked", lockedUntil: answer.locked_until };
      return { ok: false, reason: "wrong_code", lockedUntil: answer.locked_until ?? null };
    }
    await this.ring.refreshChecks();
    const kept: Record<string, string> = {};
    for (const w of wraps) {
      const key = await openBox(wrapKey, w?.wrapped, `${RECOVERY}\n${w?.version}`);
      if (key && key.length === 32) kept[w.version] = toBase64(key);
    }
    wrapKey.fill(0);
    const accepted = await this.versions.addKeys(kept, KeySource.Service);
    if (accepted.length === 0) return { ok: false, reason: "wrong_code", lockedUntil: null };
    return { ok: true, chats: await this.hooks.afterRecovery() };
  }

  /** Proves to the service that this device holds a backup key the PIN escrow knows. */
  async proveHolding(): Promise<boolean> {
    const ctx = this.ctx;
    const status = await ctx.transport.escrowStatus();
    const candidates = [...(status.versions ?? []), ...(status.exhausted ?? []), ...(ctx.currentVersion ? [ctx.currentVersion] : [])];
    let version: string | null = null;
    for (const v of candidates) {
      if (await this.ring.holds(v)) {
        version = v;
        break;
      }
    }
    if (version === null) return false;
    const { nonce } = await ctx.transport.escrowNonce();
    await this.sendProof(version, nonce);
    return true;
  }

  private async sendProof(version: string, nonce: string): Promise<void> {
    const key = await this.ring.keyOf(version);
    if (!key) throw new BackupError(TEXT.notConfirmed);
    const authKey = await hkdf(key, ESCROW_AUTH_INFO);
    const mac = await hmacSha256(authKey, concat(utf8(`${HOLDER_PROOF}\n`), utf8(nonce)));
    await this.ctx.transport.escrowProof(version, toBase64(mac));
  }
}
