// What the parts of the key backup share: the crypto manager (its lock, its to-device sends and the
// group keys it holds), the typed transport, the store, the clock and timers, and the engine's
// fields. Each part (ring, versions, handover, upload, restore, approval, escrow) is a small class
// over this context, as the crypto engine's parts are over theirs.
import type { CryptoManager, KeyStore } from "../../crypto/engine";
import { LOCAL_SEAL_AAD, LOCAL_SEAL_INFO } from "../../crypto/labels";
import { fromUtf8, hkdf, openBox, sealBox, utf8 } from "./primitives";
import type { BackupTransport } from "./transport";

export type Clock = () => number;

/** Whether the service keeps and releases the account copy, as far as this run knows. */
export type Handover = "unknown" | "on" | "off";

/** The escrow choice: advanced protection on or off, and when it was chosen. */
export interface EscrowChoice {
  protect: boolean;
  at: number;
}

export interface BackupOptions {
  manager: CryptoManager;
  transport: BackupTransport;
  store: KeyStore;
  /** The user's pickle key on this device; the local sealing key is derived from it. */
  pickleKey: () => Promise<Uint8Array>;
  /** Lowercase hex SHA-256 of the operator's recovery key, fixed when the client is built; empty for none. */
  operatorKeyFingerprint?: string;
  now?: Clock;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  /** Chats for which a restore brought keys (their waiting messages may open now). */
  onRestored?(chatIds: string[]): void;
  /** The current version's key arrived, or the backup otherwise changed for the screens. */
  onBackupKey?(): void;
  /** A backup run stored rows: what the screens say about pending keys changed. */
  onBackedUp?(): void;
}

export class BackupContext {
  readonly manager: CryptoManager;
  readonly transport: BackupTransport;
  readonly store: KeyStore;
  readonly now: Clock;
  readonly setTimer: (fn: () => void, ms: number) => unknown;
  readonly clearTimer: (handle: unknown) => void;
  readonly operatorKeyFingerprint: string;
  readonly options: BackupOptions;

  /** Version id → key check, as the service last listed them. */
  checks = new Map<string, string>();
  currentVersion: string | null = null;
  /** A current version exists and this device lacks its key. */
  needBackupKey = false;
  ringChanged = false;
  gotCurrentKey = false;
  lastBackupAsk = -Infinity;
  lastRestore = -Infinity;
  handover: Handover = "unknown";
  lastRelease = -Infinity;
  /** The last ask for the account copy met an outage (a 503, a 5xx or no answer): ask again soon. */
  releaseOutage = false;
  accountDirty = true;
  operatorDirty = true;
  stopped = false;
  /** Set when the service lists a check that the key held for its version does not meet. */
  mismatch = false;

  private localKey: Uint8Array | null = null;

  constructor(options: BackupOptions) {
    this.options = options;
    this.manager = options.manager;
    this.transport = options.transport;
    this.store = options.store;
    this.now = options.now ?? Date.now;
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    this.operatorKeyFingerprint = (options.operatorKeyFingerprint ?? "").toLowerCase();
  }

  get userId(): string {
    return this.manager.userId;
  }
  get deviceId(): string {
    return this.manager.deviceId;
  }

  /** Runs work under the crypto manager's lock; it must not reach the service. */
  locked<T>(job: () => Promise<T>): Promise<T> {
    return this.manager.locked(job);
  }

  // ---- Local sealing (the ring and the signing key) ----

  private async sealKey(): Promise<Uint8Array> {
    this.localKey ??= await hkdf(await this.options.pickleKey(), LOCAL_SEAL_INFO);
    return this.localKey;
  }

  /**
   * Seals a value under the local key. The associated data names the store key, so one sealed
   * value cannot be passed off as another (the ring as the signing key, say).
   */
  async sealLocal(storeKey: string, value: unknown): Promise<void> {
    await this.store.set(storeKey, await sealBox(await this.sealKey(), utf8(JSON.stringify(value)), `${LOCAL_SEAL_AAD}\n${storeKey}`));
  }

  /** A sealed value, or undefined when there is none or it does not open. */
  async openLocal<T>(storeKey: string): Promise<T | undefined> {
    const sealed = await this.store.get<string>(storeKey);
    if (typeof sealed !== "string") return undefined;
    const plain = await openBox(await this.sealKey(), sealed, `${LOCAL_SEAL_AAD}\n${storeKey}`);
    if (!plain) return undefined;
    try {
      return JSON.parse(fromUtf8(plain)) as T;
    } catch {
      return undefined;
    }
  }

  // ---- Small stored maps ----

  /** Reads a map version → value, keeping only the given version's entry when writing. */
  async versionMap<T>(storeKey: string, version: string): Promise<T | undefined> {
    const stored = await this.store.get<Record<string, T>>(storeKey);
    return stored && typeof stored === "object" ? stored[version] : undefined;
  }

  async setVersionMap<T>(storeKey: string, version: string, value: T): Promise<void> {
    await this.store.set(storeKey, { [version]: value });
  }

  async choice(): Promise<EscrowChoice | undefined> {
    const c = await this.store.get<EscrowChoice>("escrow-choice");
    return c && typeof c.protect === "boolean" && typeof c.at === "number" ? c : undefined;
  }
}
