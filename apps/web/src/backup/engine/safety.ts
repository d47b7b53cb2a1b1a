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

/** What the safety number panel shows: the numbers, the value a mark binds to, and the mark. */
export interface SafetyView {
  entries: SafetyEntry[];
  /** The verified value the shown numbers were worked out from. */
  value: string;
  verified: boolean;
}

export class Safety {
  constructor(
    private readonly manager: CryptoManager,
    private readonly store: KeyStore,
  ) {}

  async safetyKey(userId: string, fresh = false): Promise<string | null> {
    return (await this.manager.signingOf(userId, fresh)).key ?? null;
  }

  /** The numbers the signed-in user and `userId` compare. */
  async numbers(userId: string): Promise<SafetyEntry[]> {
    return (await this.view(userId)).entries;
  }

  /**
   * The numbers and the value a mark would bind to, read from one fetch of the keys, so that what
   * the user compares is exactly what a mark then vouches for.
   */
  async view(userId: string): Promise<SafetyView> {
    const m = this.manager;
    const [mine, theirs] = await Promise.all([this.safetyKey(m.userId), this.safetyKey(userId, true)]);
    const devices = mine && theirs ? [] : await m.devicesOf(userId, true);
    const entries: SafetyEntry[] = [];
    if (mine && theirs) entries.push({ deviceName: null, number: await safetyNumber(mine, theirs) });
    else for (const d of devices) entries.push({ deviceName: d.name || null, number: await safetyNumber(m.ed25519, d.ed25519) });
    const value = theirs ?? devices.map((d) => d.ed25519).sort().join(",");
    const stored = await this.store.get<string>("verified:" + userId);
    return { entries, value, verified: typeof stored === "string" && stored === value };
  }

  /** The value a verified mark is bound to. */
  async verifiedValue(userId: string, fresh = false): Promise<string> {
    const key = await this.safetyKey(userId, fresh);
    if (key) return key;
    return (await this.manager.devicesOf(userId, fresh))
      .map((d) => d.ed25519)
      .sort()
      .join(",");
  }

  /**
   * Marks `userId` verified for the value the user compared. Answers false, marking nothing, when
   * their keys changed since the numbers were shown: the user compared numbers that no longer hold.
   */
  async markVerified(userId: string, compared: string): Promise<boolean> {
    if ((await this.verifiedValue(userId, true)) !== compared) return false;
    await this.store.set("verified:" + userId, compared);
    return true;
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
