// The shape every capability of the signed-in client takes. A feature (encryption, messaging,
// notifications, and later attachments, calls, spaces, backup, settings, people, the composer)
// is a small object the `ChatClient` drives through one lifecycle, in the order the features were
// added: start, then on every connection the connect step and the catch-up, realtime notices in
// between, and stop. Everything is optional; a feature names only the steps it needs.
import type { EventHandlers } from "../realtime/dispatcher";

/** A notice for the desktop shell: a system notification's title and body. */
export interface IncomingNotice {
  title: string;
  body: string;
  chatId?: string;
  /** Posted without the system's sound: sounds are off, or the chat's message tone is "None". */
  silent?: boolean;
}

/** What signing out would lose if this device's local data went with it. */
export interface Leaving {
  /** Messages or uploads still waiting to go out. */
  unsent?: boolean;
  /** Whether this device's message keys are safe elsewhere (the key backup). */
  keys?: { safe: boolean; viaSupport: boolean };
}

export interface Feature {
  /** A unique name; screens and other features find a feature by it. */
  readonly name: string;
  /**
   * Before the realtime socket opens: load cached state, create or load keys. Features start one
   * after another in their order; a failure fails the whole start (the session shows it).
   */
  start?(): Promise<void>;
  /** Whether the catch-up may run now; every feature must agree (the device must be confirmed). */
  ready?(): Promise<boolean>;
  /** The socket connected, the first time and after every reconnect. Must not throw. */
  connected?(): void;
  /** Brings the feature up to date after a start or a reconnect. Features catch up side by side. */
  catchUp?(): Promise<void>;
  /** Realtime notices the feature handles; several features may handle the same notice. */
  readonly events?: EventHandlers;
  /** Desktop notifications this feature raises while the platform is attached. */
  onIncoming?(listener: (notice: IncomingNotice) => void): () => void;
  /** Asked before sign-out, allowed `timeoutMs`. */
  leaving?(timeoutMs: number): Promise<Leaving>;
  /** Stops timers and listeners; the feature is not used again. */
  stop?(): void;
}
