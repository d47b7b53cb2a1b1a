// The key backup's typed calls to the service: backup versions and rows, the signing key's backup
// and the signing-key endpoints of device approval, and every escrow endpoint. One call per
// endpoint; the engine decides what to send.
import type { JsonCaller } from "../../crypto/engine";
import type { SigningState } from "../../crypto/engine";

export interface VersionList {
  versions: { id: string; check: string }[];
  current: { id: string } | null;
}
export interface BackupRow {
  version?: string;
  chat_id: string;
  session_id: string;
  first_index: number;
  data: string;
}
export interface RowsPage {
  sessions: BackupRow[];
  next: number;
  more: boolean;
}
export interface SigningKeyBackup {
  version: string;
  signing_key: string;
  data: string;
}
export interface EscrowStatus {
  versions: string[];
  exhausted: string[];
  attempts: number;
  attempts_left?: number;
  locked_until: string | null;
}
export interface EvaluateAnswer {
  evaluations: { key_id: string; evaluated: string }[];
  wraps: { key_id: string; version: string; salt: string; wrapped: string }[];
  exhausted: boolean;
  locked_until: string | null;
  attempts_left?: number;
  nonce?: string;
}
export interface PinWrap {
  version: string;
  salt: string;
  wrapped: string;
  auth_key: string;
}
export interface AccountStatus {
  available: boolean;
  advanced_protection: boolean;
  versions: string[];
}
export interface OperatorStatus {
  advanced_protection: boolean;
  fingerprint: string | null;
  versions: string[];
}
export interface RecoveryState {
  salt: string;
  attempts: number;
  locked_until: string | null;
  exhausted: boolean;
  expires_at: string;
}
export interface RecoveryAnswer {
  wraps: { version: string; wrapped: string }[];
  attempts: number;
  locked_until: string | null;
  exhausted: boolean;
}

export interface BackupTransport {
  keyBackup(): Promise<VersionList>;
  newKeyBackup(body: { id: string; check: string; replaces: string | null; can_take_account_key: true; holds_current?: true }): Promise<unknown>;
  deleteKeyBackup(id: string): Promise<unknown>;
  putKeyBackup(version: string, sessions: BackupRow[]): Promise<{ stored: number }>;
  keyBackupSessions(since: number): Promise<RowsPage>;

  putSigningKey(body: { key: string; replaces: string | null; signatures: Record<string, string> }): Promise<SigningState>;
  signDevice(deviceId: string, signature: string): Promise<SigningState>;
  signingKeyBackups(): Promise<{ backups: SigningKeyBackup[] }>;
  putSigningKeyBackup(body: SigningKeyBackup): Promise<unknown>;

  escrowStatus(): Promise<EscrowStatus>;
  escrowEvaluate(blinded: string, isNew: boolean): Promise<EvaluateAnswer>;
  escrowNonce(): Promise<{ nonce: string }>;
  escrowProof(version: string, mac: string): Promise<unknown>;
  putEscrow(keyId: string, wraps: PinWrap[]): Promise<unknown>;
  accountKeyStatus(): Promise<AccountStatus>;
  putAccountKeys(keys: { version: string; key: string }[]): Promise<unknown>;
  releaseAccountKeys(): Promise<{ keys: Record<string, string> }>;
  operatorPublicKey(): Promise<{ pem: string }>;
  operatorStatus(): Promise<OperatorStatus>;
  putOperatorWraps(fingerprint: string, wraps: { version: string; wrapped: string }[]): Promise<unknown>;
  setAdvancedProtection(enabled: boolean): Promise<unknown>;
  recoveryState(): Promise<RecoveryState>;
  useRecoveryCode(verifier: string): Promise<RecoveryAnswer>;
  countBackupPrompt(kind: "restore_handover" | "restore_sheet"): Promise<unknown>;
}

const seg = (id: string) => encodeURIComponent(id);

export function apiBackupTransport(api: JsonCaller): BackupTransport {
  return {
    keyBackup: () => api.request("GET", "/api/keys/backup/version"),
    newKeyBackup: (body) => api.request("POST", "/api/keys/backup/version", body),
    deleteKeyBackup: (id) => api.request("DELETE", `/api/keys/backup/version/${seg(id)}`),
    putKeyBackup: (version, sessions) => api.request("POST", "/api/keys/backup", { version, sessions }),
    keyBackupSessions: (since) => api.request("GET", "/api/keys/backup", undefined, { since }),
    putSigningKey: (body) => api.request("PUT", "/api/devices/signing-key", body),
    signDevice: (deviceId, signature) => api.request("POST", `/api/devices/${seg(deviceId)}/signature`, { signature }),
    signingKeyBackups: () => api.request("GET", "/api/devices/signing-key/backup"),
    putSigningKeyBackup: (body) => api.request("PUT", "/api/devices/signing-key/backup", body),
    escrowStatus: () => api.request("GET", "/api/keys/backup/escrow"),
    escrowEvaluate: (blinded, isNew) => api.request("POST", "/api/keys/backup/escrow/evaluate", isNew ? { blinded, new: true } : { blinded }),
    escrowNonce: () => api.request("POST", "/api/keys/backup/escrow/nonce"),
    escrowProof: (version, mac) => api.request("POST", "/api/keys/backup/escrow/proof", { version, mac }),
    putEscrow: (key_id, wraps) => api.request("PUT", "/api/keys/backup/escrow", { key_id, wraps }),
    accountKeyStatus: () => api.request("GET", "/api/keys/backup/account"),
    putAccountKeys: (keys) => api.request("PUT", "/api/keys/backup/account", { keys }),
    releaseAccountKeys: () => api.request("POST", "/api/keys/backup/account/release"),
    operatorPublicKey: () => api.request("GET", "/api/keys/escrow/operator-public-key"),
    operatorStatus: () => api.request("GET", "/api/keys/escrow/operator"),
    putOperatorWraps: (fingerprint, wraps) => api.request("PUT", "/api/keys/escrow/operator", { fingerprint, wraps }),
    setAdvancedProtection: (enabled) => api.request("PUT", "/api/keys/escrow/advanced-protection", { enabled }),
    recoveryState: () => api.request("GET", "/api/keys/escrow/recovery"),
    useRecoveryCode: (verifier) => api.request("POST", "/api/keys/escrow/recovery", { verifier }),
    countBackupPrompt: (kind) => api.request("POST", "/api/keys/backup/prompts", { kind }),
  };
}

/** The HTTP status of a refused call, or null when there was no answer. */
export function statusOf(error: unknown): number | null {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === "number" ? status : null;
}

/** The service's error code of a refused call (`reauth_required`, ...), or null. */
export function codeOf(error: unknown): string | null {
  const e = error as { code?: unknown; error?: unknown } | null;
  return typeof e?.code === "string" ? e.code : typeof e?.error === "string" ? e.error : null;
}
