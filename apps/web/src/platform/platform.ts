// Builds the one Platform record of a page load, from the desktop adapter (native) or directly
// for the browser, and the setting detection that picks between them.
import { ApiClient } from "../api/client";
import type { Me } from "../api/types";
import { platformPrefs } from "../store/prefs";
import { browserCipherStore } from "../store/mediaCache";
import { browserUploadSpool } from "../store/uploads";
import { offerDownload, pageMediaWorker } from "./mediaWorker";
import { browserSavePicker } from "./savePicker";
import { browserName } from "./browserName";
import { pickleSecretName, type KeySecrets } from "../store/pickleKey";
import { NativeSignIn } from "./nativeSignIn";
import { validateOrigin } from "./origin";
import { webShare } from "./share";
import type { AttachableClient, Platform, PlatformAdapter, PlatformKind, SignOutOptions, ThemeChoice, ThemeName } from "./types";

export const BAD_ORIGIN = "Enter a server address that starts with https://";
export const SERVER_NOT_ALLOWED =
  "This build of Tovel for desktop connects only to Tovel's servers. To use your own server, use Tovel on the web, or build the desktop app for your server as the self-hosting guide explains.";
export const WEB_FIXED_SERVER = "The web app always uses the server it was loaded from.";

const TOKEN_SECRET = "session-token";

/** The service origin this build connects to unless the user chose another. */
export const BUILD_SERVER_ORIGIN: string =
  (import.meta.env?.VITE_TOVEL_SERVER_ORIGIN as string | undefined) || "http://127.0.0.1:8787";

/** Which setting the page runs in, by the globals each setting puts there. */
export function detectSetting(scope: Record<string, unknown> = globalThis as unknown as Record<string, unknown>): PlatformKind {
  const host = scope.__TOVEL_HOST__ as { ipc?: unknown } | undefined;
  if (host && typeof host.ipc === "string") return "desktop";
  const shell = scope.Capacitor as { isNativePlatform?: () => boolean } | undefined;
  try {
    if (shell?.isNativePlatform?.()) return "mobile";
  } catch {
    // A broken shell object is no shell.
  }
  return "web";
}

interface ThemeFeed {
  subscribe(listener: (theme: ThemeName, choice: ThemeChoice) => void): () => void;
  background(): string;
}

export interface NativeOptions {
  defaultServerOrigin: string;
  /** Loads a path as a new page (server changes and sign-out start afresh). */
  reload(path: string): void;
  theme?: ThemeFeed;
}

/** Base class of both records: what they share. */
abstract class BasePlatform {
  private attachedNavigate: ((path: string) => void) | null = null;
  protected abstract attachAdapter(client: AttachableClient): () => void;

  attach(client: AttachableClient, options: { navigate: (path: string) => void }): () => void {
    this.attachedNavigate = options.navigate;
    const detach = this.attachAdapter(client);
    return () => {
      this.attachedNavigate = null;
      detach();
    };
  }

  navigate(): ((path: string) => void) | null {
    return this.attachedNavigate;
  }
}

export class NativePlatform extends BasePlatform implements Platform {
  readonly native = true;
  readonly authClient = "native" as const;
  readonly api: ApiClient;
  readonly serverOrigin: string;
  readonly defaultServerOrigin: string;
  private token: string | null;
  private readonly signIn: NativeSignIn;

  private constructor(
    private readonly adapter: PlatformAdapter,
    private readonly options: NativeOptions,
    token: string | null,
  ) {
    super();
    this.defaultServerOrigin = options.defaultServerOrigin;
    this.serverOrigin = validateOrigin(adapter.prefs.get("server-origin")) ?? options.defaultServerOrigin;
    this.token = token;
    this.api = new ApiClient({
      baseUrl: this.serverOrigin,
      token: () => this.token,
      doFetch: (input, init) => adapter.fetch(input, init),
    });
    this.signIn = new NativeSignIn({
      api: this.api,
      secrets: adapter.secrets,
      prefs: adapter.prefs,
      openUrl: (url) => adapter.openUrl(url),
      saveToken: (t) => this.saveToken(t),
    });
    if (adapter.applyTheme && options.theme) {
      const theme = options.theme;
      theme.subscribe((resolved, choice) => adapter.applyTheme!(resolved, choice, theme.background()));
    }
  }

  static async create(adapter: PlatformAdapter, options: NativeOptions): Promise<NativePlatform> {
    let token: string | null = null;
    try {
      token = await adapter.secrets.get(TOKEN_SECRET);
    } catch {
      // An unreadable secret store is the same as no session: the user signs in again.
    }
    return new NativePlatform(adapter, options, token);
  }

  get kind() { return this.adapter.kind; }
  get device() { return this.adapter.device; }
  get deviceName() { return this.adapter.deviceName; }
  get hasShareSheet() { return this.adapter.hasShareSheet; }
  get saveTargets() { return this.adapter.saveTargets; }
  get openSaveSink() { return this.adapter.openSaveSink; }
  get setInCall() { return this.adapter.setInCall; }
  get ring() { return this.adapter.ring; }
  get stopRing() { return this.adapter.stopRing; }
  get systemNotices() { return this.adapter.systemNotices; }
  get launchAtLogin() { return this.adapter.launchAtLogin; }

  async setServerOrigin(origin: string | null): Promise<void> {
    let chosen = this.defaultServerOrigin;
    if (origin !== null) {
      const valid = validateOrigin(origin);
      if (!valid) throw new Error(BAD_ORIGIN);
      if (this.adapter.allowsServer && !(await this.adapter.allowsServer(valid))) throw new Error(SERVER_NOT_ALLOWED);
      chosen = valid;
    }
    this.adapter.prefs.set("server-origin", chosen === this.defaultServerOrigin ? null : chosen);
    this.token = null;
    await this.adapter.secrets.delete(TOKEN_SECRET);
    this.options.reload("/sign-in");
  }

  clientOptions(userId: string) {
    const adapter = this.adapter;
    return {
      uploadSpool: adapter.uploadSpool(userId),
      socketUrl: this.serverOrigin,
      socketToken: () => this.token,
      ...(adapter.openSaveSink ? { openSaveSink: (file: { name: string }) => adapter.openSaveSink!(file) } : {}),
      ...(adapter.mediaStreams ? { mediaStreams: adapter.mediaStreams } : {}),
      cipherStore: browserCipherStore(),
    };
  }

  /** The host's secret store, where each user's pickle key lives. */
  get secrets(): KeySecrets {
    return this.adapter.secrets;
  }

  async saveToken(token: string | null): Promise<void> {
    this.token = token;
    if (token) await this.adapter.secrets.set(TOKEN_SECRET, token);
    else await this.adapter.secrets.delete(TOKEN_SECRET);
  }

  signInWith = (idp: Parameters<NativeSignIn["start"]>[0]) => this.signIn.start(idp);

  onSignedIn(listener: (user: Me) => void): () => void {
    return this.signIn.onSignedIn(listener);
  }

  onSignInFailed(listener: (text: string) => void): () => void {
    return this.signIn.onFailed(listener);
  }

  handleAuthCallback(url: string): Promise<boolean> {
    return this.signIn.handleCallback(url);
  }

  openExternal(url: string): Promise<void> {
    return this.adapter.openUrl(url);
  }

  share(text: string, url?: string | null, options?: Parameters<Platform["share"]>[2]) {
    return this.adapter.share ? this.adapter.share(text, url ?? null, options) : webShare(text, url);
  }

  async signOut(userId: string, options: SignOutOptions): Promise<string> {
    await this.api.logout().catch(() => undefined);
    this.token = null;
    await this.adapter.secrets.delete(TOKEN_SECRET);
    if (!options.keep) {
      for (const id of new Set([userId, options.ownerId ?? userId])) {
        await this.adapter.secrets.delete(pickleSecretName(id));
      }
    }
    return "/sign-in";
  }

  protected attachAdapter(client: AttachableClient): () => void {
    return this.adapter.attach ? this.adapter.attach(client) : () => undefined;
  }

  onDeepLink(listener: (url: string) => void): () => void {
    return this.adapter.onDeepLink(listener);
  }

  launchUrls(): Promise<string[]> {
    return this.adapter.launchUrls();
  }
}

/** A logout answer may name where to go; only this origin's paths and web addresses are followed. */
function safeLogoutTarget(target: unknown): string {
  if (typeof target !== "string") return "/sign-in";
  if (target.startsWith("/") && !target.startsWith("//")) return target;
  try {
    const url = new URL(target);
    if (url.protocol === "https:" || url.protocol === "http:") return url.href;
  } catch {
    // Not an address at all.
  }
  return "/sign-in";
}

export class WebPlatform extends BasePlatform implements Platform {
  readonly kind = "web" as const;
  readonly native = false;
  readonly device = "web" as const;
  readonly authClient = "web" as const;
  readonly serverOrigin = "";
  readonly defaultServerOrigin = "";
  readonly api: ApiClient;
  readonly deviceName: string;
  readonly hasShareSheet: boolean;
  private readonly signedIn = new Set<(user: Me) => void>();

  constructor(userAgent = (globalThis as { navigator?: Navigator }).navigator?.userAgent ?? "") {
    super();
    this.api = new ApiClient({ baseUrl: "", token: () => null });
    this.deviceName = browserName(userAgent);
    this.hasShareSheet = typeof (globalThis as { navigator?: { share?: unknown } }).navigator?.share === "function";
  }

  async setServerOrigin(): Promise<void> {
    throw new Error(WEB_FIXED_SERVER);
  }

  clientOptions(userId: string) {
    const pickSaveFile = browserSavePicker();
    return { uploadSpool: browserUploadSpool(userId), cipherStore: browserCipherStore(), mediaWorker: pageMediaWorker(), offerDownload, ...(pickSaveFile ? { pickSaveFile } : {}) };
  }

  async saveToken(): Promise<void> {
    // The browser's credential is the service's session cookie.
  }

  onSignedIn(listener: (user: Me) => void): () => void {
    this.signedIn.add(listener);
    return () => this.signedIn.delete(listener);
  }

  /** In the browser the pickle key lives inside the user's own database, not in a secret store. */
  readonly secrets = null;

  async openExternal(url: string): Promise<void> {
    (globalThis as { open?: Window["open"] }).open?.(url, "_blank", "noopener,noreferrer");
  }

  share(text: string, url?: string | null) {
    return webShare(text, url);
  }

  async signOut(): Promise<string> {
    const answer = await this.api.logout().catch(() => undefined);
    return safeLogoutTarget(answer?.logout_url);
  }

  protected attachAdapter(): () => void {
    return () => undefined;
  }

  async handleAuthCallback(): Promise<boolean> {
    return false;
  }

  onDeepLink(): () => void {
    return () => undefined;
  }

  async launchUrls(): Promise<string[]> {
    return [];
  }
}
