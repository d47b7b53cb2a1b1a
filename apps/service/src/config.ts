import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = resolve(here, "../../..");
export const SERVICE_VERSION = "0.1.0";

export interface ServiceOptions {
  /** Port on the loopback address; 0 picks a free one. Default 8787. */
  port?: number;
  /** Address to listen on. Default 127.0.0.1. */
  host?: string;
  /** SQLite file. Default build/service/tovel.sqlite3 under the repository. */
  dataFile?: string;
  /** Folder where mail and text messages are written instead of being sent. */
  outboxDir?: string;
  /** Fixes phone and authenticator codes to 123456 for demos. Never on by default. */
  devCodes?: boolean;
  /** Folder of the built web client. Default apps/web/dist; null serves no web client. */
  webRoot?: string | null;
  /** Origin written into mailed links. Default the listening address. */
  publicOrigin?: string;
  /** Other origins whose pages may call the service with the session cookie (development). */
  corsOrigins?: string[];
  /** Log every request to standard error. */
  logRequests?: boolean;
  /** Where request logs go instead of standard output (for embedding the service, and its tests). */
  logStream?: NodeJS.WritableStream;
  /** Accounts to create (verified) at start when their address is not taken yet. */
  seedUsers?: SeedUser[];
  /**
   * Host and port pairs that link previews may fetch although their address is not public: local
   * fixture sites in tests and demos. Empty by default.
   */
  previewAllow?: string[];
  /**
   * The deployment's own push signing keys (URL-safe Base64, as web push tools print them).
   * Without them the service makes a pair at its first start and keeps it in its data file.
   */
  vapidKeys?: { publicKey: string; privateKey: string } | null;
  /** The contact (`mailto:` or `https:`) that push services see; default the https public origin. */
  pushSubject?: string;
  /** Origins of push endpoints allowed besides public https ones (a local push stand-in for tests). */
  pushEndpointOrigins?: string[];
}

export interface SeedUser {
  email: string;
  password: string;
  display_name?: string;
}

export interface ServiceConfig {
  port: number;
  host: string;
  dataFile: string;
  outboxDir: string;
  devCodes: boolean;
  webRoot: string | null;
  publicOrigin: string;
  corsOrigins: string[];
  logRequests: boolean;
  logStream: NodeJS.WritableStream | null;
  seedUsers: SeedUser[];
  previewAllow: string[];
  vapidKeys: { publicKey: string; privateKey: string } | null;
  pushSubject: string;
  pushEndpointOrigins: string[];
}

export function resolveConfig(options: ServiceOptions): ServiceConfig {
  const buildDir = join(REPO_ROOT, "build", "service");
  return {
    port: options.port ?? 8787,
    host: options.host ?? "127.0.0.1",
    dataFile: resolve(options.dataFile ?? join(buildDir, "tovel.sqlite3")),
    outboxDir: resolve(options.outboxDir ?? join(buildDir, "outbox")),
    devCodes: options.devCodes ?? false,
    webRoot: options.webRoot === null ? null : resolve(options.webRoot ?? join(REPO_ROOT, "apps", "web", "dist")),
    publicOrigin: (options.publicOrigin ?? "").replace(/\/+$/, ""),
    corsOrigins: (options.corsOrigins ?? []).map((o) => o.replace(/\/+$/, "")),
    logRequests: options.logRequests ?? false,
    logStream: options.logStream ?? null,
    seedUsers: options.seedUsers ?? [],
    previewAllow: options.previewAllow ?? [],
    vapidKeys: options.vapidKeys ?? null,
    pushSubject: options.pushSubject ?? "",
    pushEndpointOrigins: options.pushEndpointOrigins ?? [],
  };
}

export const DEV_CODE = "123456";
