// The two copies of the backup key kept outside the user's devices: the account copy (the
// service keeps the key and hands it to every device the user signs in on) and the operator wraps
// (the key encrypted to the operator's recovery key, which only support can open). Advanced
// protection turns both off.
import { OPERATOR_WRAP } from "../../crypto/labels";
import type { BackupContext } from "./context";
import { BackupError, TEXT } from "./errors";
import { importOaepKey, oaepEncrypt, pemToDer, sha256, toHex, utf8 } from "./primitives";
import type { KeyRing } from "./ring";
import { statusOf } from "./transport";

export const RELEASE_GAP_MS = 10 * 60_000;
export const COPIES_PER_REQUEST = 20;

/** A passing failure of the service (5xx, or no answer at all), not a refusal. */
function isOutage(error: unknown): boolean {
  const status = statusOf(error);
  return status === null || status >= 500;
}

export class Copies {
  private accountRun: Promise<void> | null = null;
  private operatorRun: Promise<void> | null = null;
  private operatorNext: Promise<void> | null = null;
  private operatorKey: CryptoKey | null = null;

  constructor(
    private readonly ctx: BackupContext,
    private readonly ring: KeyRing,
  ) {}

  private async protectedLocally(): Promise<boolean> {
    return (await this.ctx.choice())?.protect === true;
  }

  /**
   * Asks for the account copy: the keys, or null when there is none to have now. A 503 is a
   * passing outage and leaves the copy on, so the next call tries again.
   */
  async release(force: boolean): Promise<Record<string, string> | null> {
    const ctx = this.ctx;
    ctx.releaseOutage = false;
    if (await this.protectedLocally()) {
      ctx.handover = "off";
      return null;
    }
    if (!force && (ctx.handover === "off" || ctx.now() - ctx.lastRelease < RELEASE_GAP_MS)) return null;
    let status;
    try {
      status = await ctx.transport.accountKeyStatus();
    } catch (error) {
      if (statusOf(error) === 404) ctx.handover = "off";
      else ctx.releaseOutage = isOutage(error);
      return null;
    }
    if (!status.available || status.advanced_protection) {
      ctx.handover = "off";
      return null;
    }
    ctx.handover = "on";
    const ring = await this.ring.entries();
    const listed = Array.isArray(status.versions) ? status.versions : [];
    if (listed.every((v) => v in ring)) return null;
    ctx.lastRelease = ctx.now();
    try {
      const answer = await ctx.transport.releaseAccountKeys();
      return answer?.keys && typeof answer.keys === "object" ? answer.keys : null;
    } catch (error) {
      const status = statusOf(error);
      if (status === 403 || status === 404) ctx.handover = "off";
      else if (status !== 429) {
        ctx.lastRelease = -Infinity;
        ctx.releaseOutage = isOutage(error);
      }
      return null;
    }
  }

  /** Sends the account copy every ring version with a known check that it lacks (single-flight). */
  refreshAccount(): Promise<void> {
    this.accountRun ??= this.sendAccount().finally(() => {
      this.accountRun = null;
    });
    return this.accountRun;
  }

  private async sendAccount(): Promise<void> {
    const ctx = this.ctx;
    ctx.accountDirty = false;
    if (await this.protectedLocally()) return;
    try {
      let status;
      try {
        status = await ctx.transport.accountKeyStatus();
      } catch (error) {
        if (statusOf(error) === 404) return;
        throw error;
      }
      if (!status.available || status.advanced_protection) {
        ctx.handover = "off";
        return;
      }
      ctx.handover = "on";
      const missing = await this.heldVersionsNotIn(status.versions);
      const ring = await this.ring.entries();
      for (let i = 0; i < missing.length; i += COPIES_PER_REQUEST) {
        await ctx.transport.putAccountKeys(missing.slice(i, i + COPIES_PER_REQUEST).map((version) => ({ version, key: ring[version]! })));
      }
    } catch (error) {
      ctx.accountDirty = true;
      throw error;
    }
  }

  private async heldVersionsNotIn(listed: unknown): Promise<string[]> {
    const have = new Set(Array.isArray(listed) ? listed : []);
    const out: string[] = [];
    for (const version of this.ctx.checks.keys()) if (!have.has(version) && (await this.ring.holds(version))) out.push(version);
    return out;
  }

  /** Wraps ring versions to the operator key (single-flight; one follow-up run at most). */
  refreshOperator(): Promise<void> {
    if (this.operatorRun) {
      if (this.ctx.operatorDirty) this.operatorNext ??= this.operatorRun.catch(() => undefined).then(() => {
        this.operatorNext = null;
        return this.refreshOperator();
      });
      return this.operatorNext ?? this.operatorRun;
    }
    this.operatorRun = this.wrapForOperator().finally(() => {
      this.operatorRun = null;
    });
    return this.operatorRun;
  }

  private async wrapForOperator(): Promise<void> {
    const ctx = this.ctx;
    const fingerprint = ctx.operatorKeyFingerprint;
    if (!fingerprint) return;
    ctx.operatorDirty = false;
    try {
      const status = await ctx.transport.operatorStatus();
      if (status.advanced_protection) {
        if ((await ctx.choice()) === undefined) await ctx.store.set("escrow-choice", { protect: true, at: 0 });
        return;
      }
      if (await this.protectedLocally()) {
        console.warn("Tovel: the server says advanced protection is off, but it is on. Nothing was wrapped.");
        return;
      }
      if ((status.fingerprint ?? "").toLowerCase() !== fingerprint) throw new BackupError(TEXT.operatorKeyChanged);
      const missing = await this.heldVersionsNotIn(status.versions);
      if (missing.length === 0) return;
      const key = await this.importOperatorKey();
      const ring = await this.ring.entries();
      const wraps: { version: string; wrapped: string }[] = [];
      for (const version of missing) wraps.push({ version, wrapped: await oaepEncrypt(key, utf8(`${OPERATOR_WRAP}\n${version}\n${ring[version]}`)) });
      for (let i = 0; i < wraps.length; i += COPIES_PER_REQUEST) await ctx.transport.putOperatorWraps(fingerprint, wraps.slice(i, i + COPIES_PER_REQUEST));
    } catch (error) {
      ctx.operatorDirty = true;
      throw error;
    }
  }

  /** The operator key, used only when its DER hashes to the fingerprint this client was built with. */
  private async importOperatorKey(): Promise<CryptoKey> {
    if (this.operatorKey) return this.operatorKey;
    const { pem } = await this.ctx.transport.operatorPublicKey();
    const der = typeof pem === "string" ? pemToDer(pem) : null;
    if (!der || toHex(await sha256(der)) !== this.ctx.operatorKeyFingerprint) throw new BackupError(TEXT.operatorKeyUntrusted);
    this.operatorKey = await importOaepKey(der);
    return this.operatorKey;
  }

  /** Whether support could recover the version (its operator wrap is stored under the trusted key). */
  async supportCanRecover(version: string): Promise<boolean> {
    const ctx = this.ctx;
    if (!ctx.operatorKeyFingerprint) return false;
    const holds = async () => {
      const s = await ctx.transport.operatorStatus();
      return !s.advanced_protection && !(await this.protectedLocally()) && (s.fingerprint ?? "").toLowerCase() === ctx.operatorKeyFingerprint && (s.versions ?? []).includes(version);
    };
    if (await holds().catch(() => false)) return true;
    await this.refreshOperator().catch(() => undefined);
    return holds().catch(() => false);
  }

  /** Refreshes whichever copies are out of date, ignoring failures. */
  async refreshDirty(): Promise<void> {
    if (this.ctx.accountDirty) await this.refreshAccount().catch(() => undefined);
    if (this.ctx.operatorDirty) await this.refreshOperator().catch(() => undefined);
  }

  async refreshBoth(): Promise<void> {
    this.ctx.accountDirty = true;
    this.ctx.operatorDirty = true;
    await this.refreshDirty();
  }
}
