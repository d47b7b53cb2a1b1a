// The session: who is signed in, whether their client is running, and the moves between those
// states. It has no screens; they read its snapshots and call its operations.
import { isApiError, UNREACHABLE } from "../api/errors";
import type { Me } from "../api/types";
import type { Platform } from "../platform/types";
import type { KvStore } from "../store/kv";
import { existingPickleKey, LocalDataError, pickleKeySource } from "../store/pickleKey";
import { SealedStore } from "../store/sealed";
import type { ChatClient, OlderStore } from "./chatClient";

export type SessionStatus = "loading" | "starting" | "ready" | "error" | "signed-out";

export interface SessionState {
  readonly status: SessionStatus;
  readonly me: Me | null;
  readonly client: ChatClient | null;
  readonly error: string | null;
  readonly firstRun: boolean;
  readonly notice: string | null;
}

export interface CreateClientArgs {
  me: Me;
  ownerId: string;
  store: SealedStore;
  /** The store owner's pickle key; the sealed store and the encryption engine use this one source. */
  pickleKey: () => Promise<Uint8Array>;
  olderStores: () => Promise<OlderStore[]>;
  crypto: unknown;
}

export interface SessionDeps {
  platform: Platform;
  loadCrypto(): Promise<unknown>;
  openStore(ownerId: string): Promise<KvStore>;
  /** Whether a user's database exists; null when the browser cannot tell. */
  storeExists(ownerId: string): Promise<boolean | null>;
  destroyStore(ownerId: string): Promise<void>;
  /** Builds the signed-in user's client; it may load the code it needs first. */
  createClient(args: CreateClientArgs): ChatClient | Promise<ChatClient>;
  /** A full page load of a path or address. */
  redirect(path: string): void;
  cache: { read(): Me | null; write(me: Me): void; clear(): void };
}

export const SIGN_OUT_FAILED = "Could not sign out. Try again.";
const KEYS_SAFE_ALLOWANCE_MS = 10_000;
const KEYS_SAFE_LIMIT_MS = 12_000;

const INITIAL: SessionState = { status: "loading", me: null, client: null, error: null, firstRun: false, notice: null };

/**
 * The sentence a failed start shows: local data that cannot be opened says so; anything else
 * (the service's own answers included) is the connection sentence, since the session retries.
 */
function failureText(error: unknown): string {
  return error instanceof LocalDataError ? error.message : UNREACHABLE;
}

export class Session {
  private state: SessionState = INITIAL;
  private readonly listeners = new Set<() => void>();
  /** The start in flight or finished; a start that finds another here stops its own client. */
  private current: { userId: string } | null = null;
  private detach: (() => void) | null = null;
  private clientSubscriptions: (() => void)[] = [];
  private ownerId: string | null = null;
  private unsubscribeNative: (() => void) | null = null;

  constructor(private readonly deps: SessionDeps) {}

  get platform(): Platform {
    return this.deps.platform;
  }

  get api() {
    return this.deps.platform.api;
  }

  getSnapshot = (): SessionState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(changes: Partial<SessionState>): void {
    this.state = { ...this.state, ...changes };
    for (const l of [...this.listeners]) l();
  }

  /** Starts the session when the app mounts. */
  mount(): void {
    this.unsubscribeNative ??= this.deps.platform.onSignedIn((user) => this.signedIn(user));
    this.startUp(true);
  }

  private startUp(useCache: boolean): void {
    const cached = useCache ? this.deps.cache.read() : null;
    if (cached) {
      void this.startClient(cached);
      void this.revalidate(cached);
      return;
    }
    this.set({ status: "loading", error: null });
    this.deps.platform.api.me().then(
      (me) => void this.startClient(me),
      (error) => {
        if (isApiError(error, 401)) this.signOutLocally();
        else this.set({ status: "error", error: failureText(error) });
      },
    );
  }

  private async revalidate(cached: Me): Promise<void> {
    let fresh: Me;
    try {
      fresh = await this.deps.platform.api.me();
    } catch (error) {
      if (isApiError(error, 401)) this.signOutLocally();
      return;
    }
    if (fresh.id === cached.id) {
      this.deps.cache.write(fresh);
      if (this.state.me?.id === fresh.id) this.set({ me: fresh });
      this.state.client?.setMe(fresh);
      return;
    }
    this.stopClient();
    this.deps.cache.clear();
    void this.startClient(fresh);
  }

  /** The store owner: the first of the user's ids whose database exists, else the user's own. */
  private async findOwner(me: Me): Promise<string> {
    for (const id of [me.id, ...(me.merged_ids ?? [])]) {
      if (typeof id === "string" && id && (await this.deps.storeExists(id)) === true) return id;
    }
    return me.id;
  }

  private olderStores(me: Me, ownerId: string): () => Promise<OlderStore[]> {
    return async () => {
      const out: OlderStore[] = [];
      for (const id of [me.id, ...(me.merged_ids ?? [])]) {
        if (!id || id === ownerId || (await this.deps.storeExists(id)) !== true) continue;
        const store = await this.deps.openStore(id);
        out.push({ userId: id, store, key: await existingPickleKey(id, this.deps.platform.secrets, store) });
      }
      return out;
    };
  }

  /** Starts the client for a user; a second start for the same user while one runs is ignored. */
  private async startClient(me: Me): Promise<void> {
    if (this.current?.userId === me.id && this.state.status !== "error" && this.state.status !== "signed-out") return;
    const attempt = { userId: me.id };
    this.current = attempt;
    this.set({ status: "starting", me, client: null, error: null, firstRun: false });
    let client: ChatClient | null = null;
    try {
      const crypto = await this.deps.loadCrypto();
      const ownerId = await this.findOwner(me);
      const raw = await this.deps.openStore(ownerId);
      const pickleKey = pickleKeySource(ownerId, this.deps.platform.secrets, raw);
      // A key that cannot be read fails the start here, before anything is written under another.
      await pickleKey();
      const store = new SealedStore(raw, pickleKey);
      client = await this.deps.createClient({ me, ownerId, store, pickleKey, olderStores: this.olderStores(me, ownerId), crypto });
      if ((await raw.get("account")) === undefined && this.current === attempt) this.set({ firstRun: true });
      await client.start();
      if (this.current !== attempt) {
        client.stop();
        return;
      }
      this.ownerId = ownerId;
      const started = client;
      this.detach = this.deps.platform.attach(started.shell, { navigate: (path) => this.navigateTo(path) });
      this.clientSubscriptions = [
        started.onAccountMerged((userId) => {
          if (userId !== started.me.id) this.restart();
          else this.setMe(started.me);
        }),
        started.onMeChanged((fresh) => {
          if (fresh.id !== started.me.id) return;
          this.deps.cache.write(fresh);
          this.set({ me: fresh });
        }),
      ];
      const freshest = this.state.me?.id === me.id ? this.state.me : me;
      started.setMe(freshest);
      this.deps.cache.write(freshest);
      this.set({ status: "ready", client: started, me: freshest, firstRun: false });
    } catch (error) {
      client?.stop();
      if (this.current !== attempt) return;
      this.current = null;
      if (isApiError(error, 401)) this.signOutLocally();
      else this.set({ status: "error", error: failureText(error), client: null });
    }
  }

  /** Where deep links go while signed in; screens install the router's navigate here. */
  navigateTo: (path: string) => void = (path) => this.deps.redirect(path);

  private stopClient(): void {
    for (const stop of this.clientSubscriptions) stop();
    this.clientSubscriptions = [];
    this.detach?.();
    this.detach = null;
    this.state.client?.stop();
  }

  /** The service no longer accepts the session. */
  signOutLocally(): void {
    this.current = null;
    this.stopClient();
    this.deps.cache.clear();
    this.set({ status: "signed-out", client: null, me: null, error: null, firstRun: false });
  }

  // ---- Operations offered to screens ----

  signedIn(user: Me): void {
    if (this.state.client && this.state.client.me.id !== user.id) this.stopClient();
    if (this.current?.userId !== user.id) this.current = null;
    this.deps.cache.write(user);
    void this.startClient(user);
  }

  restart(): void {
    this.current = null;
    this.stopClient();
    this.set({ client: null });
    this.startUp(false);
  }

  retry(): void {
    const me = this.state.me;
    this.current = null;
    this.set({ status: "loading", error: null });
    if (me) void this.startClient(me);
    else this.startUp(true);
  }

  setMe(me: Me): void {
    this.deps.cache.write(me);
    this.set({ me });
    this.state.client?.setMe(me);
  }

  setNotice(notice: string | null): void {
    this.set({ notice });
  }

  redirect(path: string): void {
    this.deps.redirect(path);
  }

  /**
   * Signs out after asking whether local data may go: only in the browser, only when this
   * device's message keys are safe elsewhere (not through support) and nothing is unsent.
   */
  async signOutSafely(): Promise<void> {
    const client = this.state.client;
    let safe = false;
    let viaSupport = false;
    let unsent = false;
    if (client) {
      const answer = await Promise.race([
        client.leaving(KEYS_SAFE_ALLOWANCE_MS).catch(() => null),
        new Promise<null>((resolve) => setTimeout(() => resolve(null), KEYS_SAFE_LIMIT_MS)),
      ]);
      safe = answer?.keys.safe === true;
      viaSupport = answer?.keys.viaSupport === true;
      // A client that did not answer in time may still hold unsent messages.
      unsent = answer ? answer.unsent : true;
    }
    const keep = this.deps.platform.kind !== "web" || !safe || viaSupport || unsent;
    await this.signOut({ keep });
  }

  async signOut(options: { keep: boolean }): Promise<void> {
    const me = this.state.me;
    if (!me) {
      this.deps.redirect("/sign-in");
      return;
    }
    const ownerId = this.ownerId ?? me.id;
    let path: string;
    try {
      path = await this.deps.platform.signOut(me.id, { keep: options.keep, ownerId });
    } catch {
      throw new Error(SIGN_OUT_FAILED);
    }
    this.current = null;
    this.deps.cache.clear();
    this.stopClient();
    if (!options.keep) {
      for (const id of new Set([me.id, ownerId])) await this.deps.destroyStore(id);
    }
    this.deps.redirect(path);
  }
}
