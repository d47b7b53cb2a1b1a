// Safety numbers between two people and the "verified" mark. With both signing keys known there
// is one number; otherwise one per device of the other person. A mark holds only while the
// person's verified value (their signing key, or their sorted device keys) is the one marked.
import { safetyNumber } from "../../crypto/module";
import type { CryptoManager, KeyStore } from "../../crypto/engine";

export interface SafetyEntry {
  /** The device's name for a per-device number, or null for the one number of two signing keys. */
  deviceName: string | null;
  number: string;
}

export class Safety {
  constructor(
    private readonly manager: CryptoManager,
    private readonly store: KeyStore,
  ) {}

  async safetyKey(userId: string): Promise<string | null> {
    return (await this.manager.signingOf(userId)).key ?? null;
  }

  /** The numbers the signed-in user and `userId` compare. */
  async numbers(userId: string): Promise<SafetyEntry[]> {
    const m = this.manager;
    const [mine, theirs] = await Promise.all([this.safetyKey(m.userId), this.safetyKey(userId)]);
    if (mine && theirs) return [{ deviceName: null, number: await safetyNumber(mine, theirs) }];
    const devices = await m.devicesOf(userId, true);
    const out: SafetyEntry[] = [];
    for (const d of devices) out.push({ deviceName: d.name || null, number: await safetyNumber(m.ed25519, d.ed25519) });
    return out;
  }

  /** The value a verified mark is bound to. */
  async verifiedValue(userId: string): Promise<string> {
    const key = await this.safetyKey(userId);
    if (key) return key;
    return (await this.manager.devicesOf(userId))
      .map((d) => d.ed25519)
      .sort()
      .join(",");
  }

  async isVerified(userId: string): Promise<boolean> {
    const stored = await this.store.get<string>("verified:" + userId);
    return typeof stored === "string" && stored === (await this.verifiedValue(userId));
  }

  async setVerified(userId: string, on: boolean): Promise<void> {
    if (on) await this.store.set("verified:" + userId, await this.verifiedValue(userId));
    else await this.store.delete("verified:" + userId);
  }
}
