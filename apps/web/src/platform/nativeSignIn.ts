// Identity-provider sign-in for native settings: the provider's pages open in the system
// browser with a proof key, and the flow ends with a `tovel:auth/callback` link that carries the
// one-time code back, possibly after the app was restarted.
import type { ApiClient } from "../api/client";
import { ApiError } from "../api/errors";
import type { Me } from "../api/types";
import { randomBytes, toBase64Url } from "./bytes";
import { parseTovelLink } from "./links";
import type { IdentityProvider, PrefStore, Secrets } from "./types";

export const SIGN_IN_FAILED = "That sign-in did not work. Try again, or use another way to sign in.";
const VERIFIER_SECRET = "pending-sign-in-verifier";
const STATE_PREF = "pending-sign-in";

/** Raised to a sign-in that a newer one replaced; screens ignore it. */
export class SignInReplaced extends Error {
  constructor() {
    super("A newer sign-in replaced this one.");
    this.name = "SignInReplaced";
  }
}

export async function makeProofKey(): Promise<{ verifier: string; challenge: string }> {
  const verifier = toBase64Url(randomBytes(48));
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return { verifier, challenge: toBase64Url(new Uint8Array(digest)) };
}

interface Deps {
  api: ApiClient;
  secrets: Secrets;
  prefs: PrefStore;
  openUrl(url: string): Promise<void>;
  saveToken(token: string): Promise<void>;
}

interface Pending {
  resolve(user: Me): void;
  reject(error: unknown): void;
}

export class NativeSignIn {
  private pending: Pending | null = null;
  private readonly signedIn = new Set<(user: Me) => void>();
  private readonly failed = new Set<(text: string) => void>();

  constructor(private readonly deps: Deps) {}

  onSignedIn(listener: (user: Me) => void): () => void {
    this.signedIn.add(listener);
    return () => this.signedIn.delete(listener);
  }

  /** Failures of a callback with nobody waiting (the app restarted in between). */
  onFailed(listener: (text: string) => void): () => void {
    this.failed.add(listener);
    return () => this.failed.delete(listener);
  }

  async start(idp: IdentityProvider): Promise<Me> {
    const { verifier, challenge } = await makeProofKey();
    await this.deps.secrets.set(VERIFIER_SECRET, verifier);
    const { url, state } = await this.deps.api.authStart({ idp, code_challenge: challenge });
    this.deps.prefs.set(STATE_PREF, state);
    this.pending?.reject(new SignInReplaced());
    const result = new Promise<Me>((resolve, reject) => {
      this.pending = { resolve, reject };
    });
    await this.deps.openUrl(url);
    return result;
  }

  /**
   * Handles a link; returns false when it is not a sign-in callback. A callback whose `state` is
   * missing or not the one stored is ignored, so a stale browser tab cannot sign anyone in.
   */
  async handleCallback(link: string): Promise<boolean> {
    const parsed = parseTovelLink(link);
    if (!parsed || parsed.path !== "auth/callback") return false;
    const state = parsed.query.get("state");
    const stored = this.deps.prefs.get(STATE_PREF);
    if (!stored || !state || stored !== state) return true;
    this.deps.prefs.set(STATE_PREF, null);
    let verifier: string | null = null;
    try {
      verifier = await this.deps.secrets.get(VERIFIER_SECRET);
    } catch {
      verifier = null;
    }
    await this.deps.secrets.delete(VERIFIER_SECRET).catch(() => undefined);
    const pending = this.pending;
    this.pending = null;
    const fail = (error: unknown) => {
      if (pending) pending.reject(error);
      else for (const l of [...this.failed]) l(error instanceof ApiError ? error.detail : SIGN_IN_FAILED);
    };
    const code = parsed.query.get("code");
    if (parsed.query.has("error") || !code || !verifier) {
      fail(new ApiError(400, SIGN_IN_FAILED));
      return true;
    }
    try {
      const answer = await this.deps.api.nativeExchange({ code, state, code_verifier: verifier });
      await this.deps.saveToken(answer.token);
      pending?.resolve(answer.user);
      for (const l of [...this.signedIn]) l(answer.user);
    } catch (error) {
      fail(error);
    }
    return true;
  }
}
