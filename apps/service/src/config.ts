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
  /**
   * Development only, never on by default: every mail and text message written to the outbox is
   * also printed to standard output, so someone trying the service sees sign-in codes at once.
   */
  printOutbox?: boolean;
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
  /** Folder of stored attachments (ciphertext). Default: "media" beside the data file. */
  mediaDir?: string;
  /** How long a storage address stays valid, in seconds. Default 3600. */
  mediaUrlSeconds?: number;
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
  /**
   * Tests only, never on by default: `POST /test/clock {advance_ms}` moves the clock of scheduled
   * messages, reminders and pins forward.
   */
  testClock?: boolean;
  /**
   * The operator's recovery key (PEM, RSA), which support uses to turn a user's operator wraps
   * into a recovery code. Without it the service offers no support recovery.
   */
  operatorKeyPem?: string | null;
  /** The token support authenticates with at /support/recoveries; none turns the endpoint off. */
  supportToken?: string | null;
  /** The media server of calls; without one, starting or joining a call is refused with a sentence. */
  mediaServer?: MediaServerSettings | null;
  /** How often calls are checked against the media server, and how long a joiner may take to connect (tests shorten them). */
  callWatch?: { everyMs: number; connectGraceMs: number };
}

/** The LiveKit media server of calls: the address clients connect to and the API key pair. */
export interface MediaServerSettings {
  url: string;
  apiKey: string;
  apiSecret: string;
}

export interface SeedUser {
  email: string;
  password: string;
  display_name?: string;
  /** A number in E.164 form that also signs the account in, with a texted code. */
  phone?: string;
}

export interface ServiceConfig {
  port: number;
  host: string;
  dataFile: string;
  outboxDir: string;
  devCodes: boolean;
  printOutbox: boolean;
  webRoot: string | null;
  publicOrigin: string;
  corsOrigins: string[];
  logRequests: boolean;
  logStream: NodeJS.WritableStream | null;
  seedUsers: SeedUser[];
  mediaDir: string;
  mediaUrlSeconds: number;
  previewAllow: string[];
  vapidKeys: { publicKey: string; privateKey: string } | null;
  pushSubject: string;
  pushEndpointOrigins: string[];
  mediaServer: MediaServerSettings | null;
  callWatch: { everyMs: number; connectGraceMs: number };
  operatorKeyPem: string | null;
  supportToken: string | null;
  testClock: boolean;
}

export function resolveConfig(options: ServiceOptions): ServiceConfig {
  const buildDir = join(REPO_ROOT, "build", "service");
  const dataFile = resolve(options.dataFile ?? join(buildDir, "tovel.sqlite3"));
  return {
    port: options.port ?? 8787,
    host: options.host ?? "127.0.0.1",
    dataFile,
    outboxDir: resolve(options.outboxDir ?? join(buildDir, "outbox")),
    devCodes: options.devCodes ?? false,
    printOutbox: options.printOutbox ?? false,
    webRoot: options.webRoot === null ? null : resolve(options.webRoot ?? join(REPO_ROOT, "apps", "web", "dist")),
    publicOrigin: (options.publicOrigin ?? "").replace(/\/+$/, ""),
    corsOrigins: (options.corsOrigins ?? []).map((o) => o.replace(/\/+$/, "")),
    logRequests: options.logRequests ?? false,
    logStream: options.logStream ?? null,
    seedUsers: options.seedUsers ?? [],
    mediaDir: resolve(options.mediaDir ?? join(dirname(dataFile), "media")),
    mediaUrlSeconds: options.mediaUrlSeconds ?? 3600,
    previewAllow: options.previewAllow ?? [],
    vapidKeys: options.vapidKeys ?? null,
    pushSubject: options.pushSubject ?? "",
    pushEndpointOrigins: options.pushEndpointOrigins ?? [],
    mediaServer: options.mediaServer ?? null,
    callWatch: options.callWatch ?? { everyMs: 5_000, connectGraceMs: 30_000 },
    operatorKeyPem: options.operatorKeyPem ?? null,
    supportToken: options.supportToken ?? null,
    testClock: options.testClock ?? false,
  };
}

export const DEV_CODE = "123456";
