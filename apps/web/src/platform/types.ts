// The one record through which the rest of the client reaches what its setting provides:
// secrets, preferences, HTTP, saving, the upload spool, deep links, sharing and the window.
import type { ApiClient, AuthClientKind } from "../api/client";
import type { Me } from "../api/types";
import type { KeySecrets } from "../store/pickleKey";

export type PlatformKind = "desktop" | "mobile" | "web";
export type DeviceWord = "desktop" | "web" | "ios" | "android";
export type ThemeName = "light" | "dark";
export type ThemeChoice = "system" | "light" | "dark";
export type IdentityProvider = "google" | "apple" | "microsoft";
export type ShareResult = "shared" | "cancelled" | "copied";

export interface Secrets {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  delete(key: string): Promise<void>;
}

export interface PrefStore {
  get(name: string): string | null;
  set(name: string, value: string | null): void;
}

export type FetchLike = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

export interface SaveSink {
  write(bytes: Uint8Array): Promise<void>;
  /** Writes what is buffered and finishes the file; true when it was saved. */
  close(): Promise<boolean>;
  abort(): Promise<void>;
}

export interface SpooledFile {
  size: number;
  read(start: number, end: number): Promise<Uint8Array>;
}

/** Files kept on this device for resumable uploads. */
export interface UploadSpool {
  put(id: string, file: Blob): Promise<boolean>;
  open(id: string): Promise<SpooledFile | null>;
  delete(id: string): Promise<void>;
  ids(): Promise<string[]>;
}

export interface ShareOptions {
  title?: string;
  /** The on-screen rectangle of the button that asked, so a share sheet can point at it. */
  from?: { x: number; y: number; width: number; height: number };
}

/** What an attached client offers the platform (the unread badge, notices, the ring). */
export interface AttachableClient {
  subscribe(listener: () => void): () => void;
  /** The unread total for the badge. */
  unreadTotal(): number;
  /** New incoming messages worth a system notification. */
  onIncoming?(listener: (notice: { title: string; body: string; silent?: boolean }) => void): () => void;
  /** The ring that should sound now (null for none). */
  onRing?(listener: (ring: { title: string; body: string } | null) => void): () => void;
}

/** What a chunked stream needs, as the desktop host's media stream server takes it. */
export interface MediaStreamArgs {
  url: string;
  fileKey: string;
  iv: string;
  size: number;
  chunkSize: number;
  mime: string;
}

/** The desktop host's media stream server: the page's player reads decrypted ranges from it. */
export interface MediaStreamHost {
  open(args: MediaStreamArgs): Promise<string>;
  update(id: string, url: string): Promise<boolean>;
  close(id: string): Promise<void>;
  /** The address a media element plays for a stream id. */
  address(id: string): Promise<string>;
}

/** A stream entry the browser's media service worker serves under /__media/{id}. */
export interface MediaWorkerEntry {
  key: string;
  url?: string;
  file_key: string;
  iv: string;
  size: number;
  chunk_size: number;
  mime: string;
  sha256: string;
  version: number;
  download?: string;
}

/** The browser's media service worker, as the page reaches it. */
export interface MediaWorkerHost {
  /** Whether a media service worker controls the page. */
  controlled(): boolean;
  /** Registers an entry; false when the worker did not acknowledge it in time. */
  register(id: string, entry: MediaWorkerEntry): Promise<boolean>;
  unregister(id: string): void;
  /** Starts a browser download of a registered entry through the worker. */
  download(id: string): void;
}

/** Whole-file ciphertexts kept across runs. */
export interface CipherStore {
  get(key: string): Promise<Uint8Array | null>;
  put(key: string, bytes: Uint8Array): Promise<void>;
  delete(key: string): Promise<void>;
}

export interface ClientOptions {
  uploadSpool: UploadSpool;
  socketUrl?: string;
  socketToken?: () => string | null;
  /** Where a file is saved on this platform: the host's save pipeline on the desktop. */
  openSaveSink?(file: { name: string }): Promise<SaveSink | null>;
  mediaStreams?: MediaStreamHost;
  mediaWorker?: MediaWorkerHost;
  cipherStore?: CipherStore;
  /** Offers a finished file to the browser as a download. */
  offerDownload?(file: Blob, name: string): void;
  /**
   * The browser's save-file picker: a sink at the place the user chose, null when they closed the
   * picker; it throws when the picker itself failed.
   */
  pickSaveFile?(file: { name: string }): Promise<SaveSink | null>;
}

export interface PlatformAdapter {
  kind: PlatformKind;
  device: DeviceWord;
  deviceName: string;
  secrets: Secrets;
  prefs: PrefStore;
  fetch: FetchLike;
  openUrl(url: string): Promise<void>;
  onDeepLink(listener: (url: string) => void): () => void;
  launchUrls(): Promise<string[]>;
  saveTargets?: string[];
  openSaveSink?(file: { name: string }): Promise<SaveSink | null>;
  uploadSpool(userId: string): UploadSpool;
  mediaStreams?: MediaStreamHost;
  launchAtLogin?: { get(): Promise<boolean>; set(on: boolean): Promise<void> };
  setInCall?(inCall: boolean): void;
  /** Rings through the system while the window is hidden or not focused (an incoming call). */
  ring?(title: string, body: string): void;
  stopRing?(): void;
  share?(text: string, url: string | null, options?: ShareOptions): Promise<ShareResult>;
  hasShareSheet: boolean;
  allowsServer?(origin: string): Promise<boolean>;
  systemNotices?: () => boolean;
  applyTheme?(theme: ThemeName, choice: ThemeChoice, background: string): void;
  attach?(client: AttachableClient): () => void;
}

export interface SignOutOptions {
  keep: boolean;
  /** The store owner, when it differs from the user (an account merged into another). */
  ownerId?: string;
}

export interface Platform {
  readonly kind: PlatformKind;
  readonly native: boolean;
  readonly device: DeviceWord;
  readonly authClient: AuthClientKind;
  readonly api: ApiClient;
  readonly deviceName: string;
  readonly serverOrigin: string;
  readonly defaultServerOrigin: string;
  setServerOrigin(origin: string | null): Promise<void>;
  clientOptions(userId: string): ClientOptions;
  saveToken(token: string | null): Promise<void>;
  signInWith?(idp: IdentityProvider): Promise<Me>;
  openExternal(url: string): Promise<void>;
  share(text: string, url?: string | null, options?: ShareOptions): Promise<ShareResult>;
  readonly hasShareSheet: boolean;
  readonly saveTargets?: string[];
  openSaveSink?(file: { name: string }): Promise<SaveSink | null>;
  setInCall?(inCall: boolean): void;
  ring?(title: string, body: string): void;
  stopRing?(): void;
  systemNotices?: () => boolean;
  launchAtLogin?: { get(): Promise<boolean>; set(on: boolean): Promise<void> };
  onSignedIn(listener: (user: Me) => void): () => void;
  /** The secret store that keeps each user's pickle key, or null where there is none (a browser tab). */
  readonly secrets: KeySecrets | null;
  signOut(userId: string, options: SignOutOptions): Promise<string>;
  attach(client: AttachableClient, options: { navigate: (path: string) => void }): () => void;
  /** Handles a sign-in callback link; false when the link is not one. */
  handleAuthCallback(url: string): Promise<boolean>;
  /** Launch URLs and later deep links, delivered to the app's dispatcher. */
  onDeepLink(listener: (url: string) => void): () => void;
  launchUrls(): Promise<string[]>;
  /** The navigate function of the attached client, for deep links while signed in. */
  navigate(): ((path: string) => void) | null;
}
