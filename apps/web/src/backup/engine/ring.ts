// This device's backup key ring: version → backup key, sealed locally, and the key checks the
// service lists for each version. A key counts as held for a version only when its check equals
// the version's check, so a key sent by anyone (or a check the service changed) is never used for
// a version it does not belong to.
import { KEY_CHECK } from "../../crypto/labels";
import type { BackupContext } from "./context";
import { fromBase64Exact, hmacSha256, toBase64, utf8 } from "./primitives";
import type { VersionList } from "./transport";

const RING = "backup-keyring";
/** Versions whose key came only from this user's devices or PIN, never from the service or support. */
const PRIVATE = "backup-key-private";

/** The key check of a backup key: Base64 of HMAC-SHA-256 over the fixed label. */
export async function keyCheckOf(key: Uint8Array): Promise<string> {
  return toBase64(await hmacSha256(key, utf8(KEY_CHECK)));
}

/** Where a key came from, for telling restored keys that the service could have made from ones it could not. */
export enum KeySource {
  /** Made here, or handed over by a trusted own device, or opened with the PIN. */
  Own = "own",
  /** Released from the account copy, or opened with a support recovery code. */
  Service = "service",
}

export class KeyRing {
  private ring: Record<string, string> | null = null;
  private privateVersions = new Set<string>();
  /** Checks of the held keys, computed once per key. */
  private readonly computed = new Map<string, string>();

  constructor(private readonly ctx: BackupContext) {}

  async load(): Promise<Record<string, string>> {
    if (this.ring === null) {
      const stored = await this.ctx.openLocal<Record<string, string>>(RING);
      this.ring = {};
      if (stored && typeof stored === "object") for (const [v, k] of Object.entries(stored)) if (typeof k === "string") this.ring[v] = k;
      const priv = await this.ctx.store.get<string[]>(PRIVATE);
      this.privateVersions = new Set(Array.isArray(priv) ? priv : []);
    }
    return this.ring;
  }

  /** A copy of the whole ring (for handing it to own devices). */
  async entries(): Promise<Record<string, string>> {
    return { ...(await this.load()) };
  }

  async isEmpty(): Promise<boolean> {
    return Object.keys(await this.load()).length === 0;
  }

  private async checkOfHeld(version: string, key: string): Promise<string> {
    const cached = this.computed.get(version + "\n" + key);
    if (cached) return cached;
    const bytes = fromBase64Exact(key, 32);
    const check = bytes ? await keyCheckOf(bytes) : "";
    this.computed.set(version + "\n" + key, check);
    return check;
  }

  /** The version's key when it is held and matches the version's check, else null. */
  async keyOf(version: string | null): Promise<Uint8Array | null> {
    if (version === null) return null;
    const key = (await this.load())[version];
    const check = this.ctx.checks.get(version);
    if (key === undefined || check === undefined) return null;
    if ((await this.checkOfHeld(version, key)) !== check) return null;
    return fromBase64Exact(key, 32);
  }

  async holds(version: string | null): Promise<boolean> {
    return (await this.keyOf(version)) !== null;
  }

  /** Whether the version's key never passed through the service (see `KeySource`). */
  async isPrivate(version: string): Promise<boolean> {
    await this.load();
    return this.privateVersions.has(version);
  }

  /** Takes the service's list of versions; notes a held key that its version's check refuses. */
  async takeChecks(answer: VersionList): Promise<void> {
    const ctx = this.ctx;
    ctx.checks = new Map((Array.isArray(answer?.versions) ? answer.versions : []).filter((v) => typeof v?.id === "string" && typeof v.check === "string").map((v) => [v.id, v.check]));
    ctx.currentVersion = typeof answer?.current?.id === "string" ? answer.current.id : null;
    const ring = await this.load();
    let mismatch = false;
    for (const [version, check] of ctx.checks) {
      const key = ring[version];
      if (key !== undefined && (await this.checkOfHeld(version, key)) !== check) mismatch = true;
    }
    ctx.mismatch = mismatch;
  }

  /** Refreshes the checks from the service (with the lock free). */
  async refreshChecks(answer?: VersionList): Promise<void> {
    await this.takeChecks(answer ?? (await this.ctx.transport.keyBackup()));
  }

  /** Whether any of these versions has no known check yet (the caller refreshes first). */
  unknownVersions(keys: Record<string, unknown>): boolean {
    return Object.keys(keys).some((v) => !this.ctx.checks.has(v));
  }

  /**
   * Under the lock: adds the keys whose check equals their version's check and that differ from
   * the ring. A key is never replaced by one that fails its version's check. Answers the
   * versions accepted.
   */
  async addKeys(keys: Record<string, unknown>, source: KeySource): Promise<string[]> {
    const ctx = this.ctx;
    const ring = await this.load();
    const accepted: string[] = [];
    for (const [version, key] of Object.entries(keys ?? {})) {
      if (typeof key !== "string" || ring[version] === key) continue;
      const bytes = fromBase64Exact(key, 32);
      const check = ctx.checks.get(version);
      if (!bytes || check === undefined || (await keyCheckOf(bytes)) !== check) continue;
      ring[version] = toBase64(bytes);
      if (source === KeySource.Own) this.privateVersions.add(version);
      else this.privateVersions.delete(version);
      accepted.push(version);
    }
    if (accepted.length === 0) return accepted;
    await this.save();
    await ctx.store.set("backup-cursor", 0);
    if (ctx.currentVersion !== null && accepted.includes(ctx.currentVersion)) {
      ctx.needBackupKey = false;
      ctx.gotCurrentKey = true;
    }
    ctx.ringChanged = true;
    return accepted;
  }

  /** Under the lock: puts a new key into the ring (a version this device makes). */
  async put(version: string, key: Uint8Array): Promise<void> {
    (await this.load())[version] = toBase64(key);
    this.privateVersions.add(version);
    await this.save();
  }

  /** Under the lock: takes a version out of the ring (a version that lost its race). */
  async remove(version: string): Promise<void> {
    delete (await this.load())[version];
    this.privateVersions.delete(version);
    await this.save();
  }

  private async save(): Promise<void> {
    await this.ctx.sealLocal(RING, this.ring ?? {});
    await this.ctx.store.set(PRIVATE, [...this.privateVersions]);
    // Both copies kept elsewhere may now lack a version.
    this.ctx.accountDirty = true;
    this.ctx.operatorDirty = true;
  }
}
