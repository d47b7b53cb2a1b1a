// The one client every REST call goes through: it builds the URL and headers, hands the request
// to the setting's fetch function (the page's own, or the desktop host's), decodes JSON and turns
// every refusal into an ApiError whose text can be shown unchanged.
import { ApiError, UnreadableResponse } from "./errors";
import type {
  Features, Me, PhoneSettings, PhoneStart, PhoneVerifyAnswer, PresenceEntry, PrivacySettings,
  PushSubscriptionBody, QuietHours, RegisterAnswer, Report, SentInvite, SessionEntry, SignInAnswer, User,
} from "./types";

export type FetchFunction = (input: string, init: RequestInit) => Promise<Response>;
export type QueryValue = string | number | boolean | null | undefined;
export type Query = Record<string, QueryValue>;

export interface RawOptions {
  query?: Query;
  headers?: Record<string, string>;
  body?: BodyInit | null;
  signal?: AbortSignal;
  keepalive?: boolean;
}

export interface ApiClientOptions {
  /** The server origin; empty in the browser, where requests go to the page's own origin. */
  baseUrl: string;
  token: () => string | null;
  doFetch?: FetchFunction;
}

export type AuthClientKind = "native" | "web";

/** People per presence request: 100 ids make a query of about 3.7 KB, far inside every server's limit. */
export const PRESENCE_SLICE = 100;

const NO_FEATURES: Features = { phone: false, sms_invites: false, dictation: false, native_call_media: false };

/**
 * Identifier path segments come from the service; encoding them keeps a hostile or damaged id
 * (one holding "/" or "..") from addressing another endpoint. Ordinary ids are unchanged by it.
 */
const seg = (value: string) => encodeURIComponent(value);

/** A phone number in a path keeps its digits only. */
const digits = (phone: string) => phone.replace(/\D/g, "");

function pageOrigin(): string {
  const loc = (globalThis as { location?: { origin?: string } }).location;
  return loc?.origin && loc.origin !== "null" ? loc.origin : "http://localhost";
}

export class ApiClient {
  readonly baseUrl: string;
  private readonly token: () => string | null;
  private readonly doFetch: FetchFunction;
  private featuresPending: Promise<Features> | null = null;

  constructor(options: ApiClientOptions) {
    this.baseUrl = options.baseUrl.replace(/\/+$/, "");
    this.token = options.token;
    this.doFetch = options.doFetch ?? ((input, init) => globalThis.fetch(input, init));
  }

  bearerToken(): string | null {
    return this.token();
  }

  /** Sends one request and returns the response unread. */
  raw(method: string, path: string, options: RawOptions = {}): Promise<Response> {
    const url = new URL(this.baseUrl + path, this.baseUrl || pageOrigin());
    for (const [name, value] of Object.entries(options.query ?? {})) {
      if (value !== undefined) url.searchParams.set(name, String(value));
    }
    const headers: Record<string, string> = { Accept: "application/json", ...options.headers };
    const token = this.token();
    if (token) headers.Authorization = "Bearer " + token;
    const init: RequestInit = { method, headers };
    if (options.body !== undefined && options.body !== null) init.body = options.body;
    if (options.signal) init.signal = options.signal;
    if (options.keepalive) init.keepalive = true;
    if (this.baseUrl) {
      // The bearer token is the only credential: a cookie of the same origin must not ride along.
      init.credentials = "omit";
      return this.doFetch(url.href, init);
    }
    init.credentials = "same-origin";
    return this.doFetch(url.pathname + url.search, init);
  }

  /** The JSON call behind every named method: the decoded answer, or undefined for 204. */
  async request<T = unknown>(
    method: string,
    path: string,
    body?: unknown,
    query?: Query,
    options: Omit<RawOptions, "query" | "body"> = {},
  ): Promise<T> {
    const headers = { ...options.headers };
    let payload: string | undefined;
    if (body !== undefined) {
      payload = JSON.stringify(body);
      headers["Content-Type"] = "application/json";
    }
    const response = await this.raw(method, path, { ...options, headers, body: payload, query });
    if (response.status === 204) {
      // Nothing is read: the body of a 204 is empty by definition.
      return undefined as T;
    }
    if (response.ok) {
      const text = await response.text().catch(() => {
        throw new UnreadableResponse();
      });
      try {
        return JSON.parse(text) as T;
      } catch {
        throw new UnreadableResponse();
      }
    }
    let decoded: unknown = {};
    try {
      decoded = JSON.parse(await response.text());
    } catch {
      decoded = {};
    }
    throw ApiError.fromBody(response.status, decoded);
  }

  /** The service's feature flags, asked once per client; never fails (all false on any error). */
  features(): Promise<Features> {
    this.featuresPending ??= this.request<Record<string, unknown>>("GET", "/api/features").then(
      (answer) => {
        const o = answer && typeof answer === "object" ? answer : {};
        return {
          phone: o.phone === true,
          sms_invites: o.sms_invites === true,
          dictation: o.dictation === true,
          native_call_media: o.native_call_media === true,
        };
      },
      () => ({ ...NO_FEATURES }),
    );
    return this.featuresPending;
  }

  /** A socket address on the service: the path resolved there, with ws or wss as its scheme. */
  socketUrl(path: string): string {
    const url = new URL(this.baseUrl + path, this.baseUrl || pageOrigin());
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    return url.href;
  }

  // ---- Authentication ----

  authStart(query: { idp: string; code_challenge: string }): Promise<{ url: string; state: string }> {
    return this.request("GET", "/auth/start", undefined, {
      client: "native",
      format: "json",
      idp: query.idp,
      code_challenge: query.code_challenge,
      code_challenge_method: "S256",
    });
  }
  nativeExchange(body: { code: string; state: string; code_verifier: string }): Promise<{ token: string; user: Me }> {
    return this.request("POST", "/auth/native/exchange", body);
  }
  phoneStart(phone: string, client: AuthClientKind): Promise<PhoneStart> {
    return this.request("POST", "/auth/phone/start", { phone, client });
  }
  phoneVerify(start_token: string, code: string, client: AuthClientKind): Promise<SignInAnswer> {
    return this.request("POST", "/auth/phone/verify", { start_token, code, client });
  }
  phonePin(pin_token: string, pin: string, client: AuthClientKind): Promise<SignInAnswer> {
    return this.request("POST", "/auth/phone/pin", { pin_token, pin, client });
  }
  phonePinRecover(pin_token: string): Promise<void> {
    return this.request("POST", "/auth/phone/pin/recover", { pin_token });
  }
  phonePinReset(token: string, pin: string): Promise<void> {
    return this.request("POST", "/auth/phone/pin/reset", { token, pin });
  }
  passwordLogin(email: string, password: string, client: AuthClientKind): Promise<SignInAnswer> {
    return this.request("POST", "/auth/password/login", { email, password, client });
  }
  mfa(mfa_token: string, code: string, client: AuthClientKind): Promise<SignInAnswer> {
    return this.request("POST", "/auth/mfa", { mfa_token, code, client });
  }
  register(body: { email: string; password: string; first_name: string; last_name: string }): Promise<RegisterAnswer> {
    return this.request("POST", "/auth/password/register", body);
  }
  verifyEmail(token: string): Promise<void> {
    return this.request("POST", "/auth/verify-email", { token });
  }
  forgotPassword(email: string): Promise<void> {
    return this.request("POST", "/auth/password/forgot", { email });
  }
  resetPassword(token: string, password: string): Promise<void> {
    return this.request("POST", "/auth/password/reset", { token, password });
  }
  logout(): Promise<{ logout_url?: string } | undefined> {
    return this.request("POST", "/auth/logout");
  }

  // ---- Me and account ----

  me(): Promise<Me> {
    return this.request("GET", "/api/me");
  }
  updateMe(changes: { display_name?: string; about?: string; handle?: string }): Promise<Me> {
    return this.request("PATCH", "/api/me", changes);
  }
  /**
   * Enters the password again. Turning off authenticator codes, changing or removing the PIN or the
   * phone number and deleting the account need a sign-in of the last ten minutes; the service
   * refuses them otherwise with 403 and the code `reauth_required`, and this renews the session's.
   */
  reauthenticate(password: string): Promise<void> {
    return this.request("POST", "/api/me/reauth", { password });
  }
  deleteAccount(): Promise<void> {
    // The host carries no body on DELETE, so the confirmation also travels in the query.
    return this.request("DELETE", "/api/me", { confirm: "DELETE" }, { confirm: "DELETE" });
  }
  setAvatar(photo: string): Promise<Me> {
    return this.request("PUT", "/api/me/avatar", { photo });
  }
  removeAvatar(): Promise<Me> {
    return this.request("DELETE", "/api/me/avatar");
  }
  setStatus(status: { emoji: string; text: string; until: string | null }): Promise<Me> {
    return this.request("PUT", "/api/me/status", status);
  }
  clearStatus(): Promise<Me> {
    return this.request("DELETE", "/api/me/status");
  }
  setQuietHours(hours: QuietHours): Promise<Me> {
    return this.request("PUT", "/api/me/quiet-hours", hours);
  }
  clearQuietHours(): Promise<Me> {
    return this.request("DELETE", "/api/me/quiet-hours");
  }
  privacy(): Promise<PrivacySettings> {
    return this.request("GET", "/api/me/privacy");
  }
  updatePrivacy(changes: PrivacySettings): Promise<PrivacySettings> {
    return this.request("PATCH", "/api/me/privacy", changes);
  }
  chatSettings(): Promise<{ keep_archived: boolean }> {
    return this.request("GET", "/api/me/chat-settings");
  }
  updateChatSettings(changes: { keep_archived?: boolean }): Promise<{ keep_archived: boolean }> {
    return this.request("PATCH", "/api/me/chat-settings", changes);
  }
  sessions(): Promise<SessionEntry[]> {
    return this.request("GET", "/api/me/sessions");
  }
  endSession(id: string): Promise<void> {
    return this.request("DELETE", `/api/me/sessions/${seg(id)}`);
  }
  phoneSettings(): Promise<PhoneSettings> {
    return this.request("GET", "/api/account/phone");
  }
  accountPhoneStart(phone: string): Promise<PhoneStart> {
    return this.request("POST", "/api/account/phone/start", { phone });
  }
  accountPhoneVerify(start_token: string, code: string): Promise<PhoneVerifyAnswer> {
    return this.request("POST", "/api/account/phone/verify", { start_token, code });
  }
  accountPhoneVerifyPin(pin_token: string, pin: string): Promise<PhoneVerifyAnswer> {
    return this.request("POST", "/api/account/phone/verify/pin", { pin_token, pin });
  }
  removePhone(): Promise<Me> {
    return this.request("DELETE", "/api/account/phone");
  }
  setPhonePin(pin: string, recoveryEmail: string): Promise<PhoneSettings> {
    return this.request("PUT", "/api/account/phone/pin", { pin, recovery_email: recoveryEmail.trim() || null });
  }
  removePhonePin(): Promise<PhoneSettings> {
    return this.request("DELETE", "/api/account/phone/pin");
  }

  // ---- People ----

  user(id: string): Promise<User> {
    return this.request("GET", `/api/users/${seg(id)}`);
  }
  searchUsers(email: string): Promise<User[]> {
    return this.request("GET", "/api/users/search", undefined, { q: email.trim() });
  }
  userByPhone(phone: string): Promise<User> {
    return this.request("GET", `/api/users/by-phone/${digits(phone)}`);
  }
  matchContacts(numbers: string[]): Promise<User[]> {
    return this.request("POST", "/api/contacts/match", { numbers: numbers.slice(0, 1000) });
  }
  /** Matches a whole address book in slices of 1,000, one after another, merged by user id. */
  async matchAllContacts(numbers: string[]): Promise<User[]> {
    const byId = new Map<string, User>();
    for (let i = 0; i < numbers.length; i += 1000) {
      for (const user of await this.matchContacts(numbers.slice(i, i + 1000))) byId.set(user.id, user);
    }
    return [...byId.values()];
  }
  contacts(): Promise<User[]> {
    return this.request("GET", "/api/contacts");
  }
  addContact(userId: string): Promise<void> {
    return this.request("PUT", `/api/contacts/${seg(userId)}`);
  }
  removeContact(userId: string): Promise<void> {
    return this.request("DELETE", `/api/contacts/${seg(userId)}`);
  }
  block(userId: string): Promise<void> {
    return this.request("PUT", `/api/blocks/${seg(userId)}`);
  }
  unblock(userId: string): Promise<void> {
    return this.request("DELETE", `/api/blocks/${seg(userId)}`);
  }
  report(report: Report): Promise<void> {
    return this.request("POST", "/api/reports", report);
  }
  /**
   * Presence of people, asked in slices: hundreds of ids in one query make a request line longer
   * than servers take (the answer would be a bare 431). Every id asked for has an entry in the
   * answer: one the service does not answer for (an account deleted or merged meanwhile) reads as
   * nothing known, so no old presence stays on screen. Any slice failing fails the whole call,
   * which leaves what was known.
   */
  async presence(ids: string[]): Promise<Record<string, PresenceEntry>> {
    const unique = [...new Set(ids)];
    const answer: Record<string, PresenceEntry> = {};
    for (let i = 0; i < unique.length; i += PRESENCE_SLICE) {
      const slice = unique.slice(i, i + PRESENCE_SLICE);
      const part = await this.request<Record<string, PresenceEntry>>("GET", "/api/presence", undefined, { ids: slice.join(",") });
      for (const id of slice) {
        const entry = part && typeof part === "object" ? part[id] : undefined;
        answer[id] = entry && typeof entry === "object" ? entry : { online: false, last_seen: null };
      }
    }
    return answer;
  }
  smsInvite(phone: string): Promise<void> {
    return this.request("POST", "/api/invites/sms", { phone });
  }
  lastSmsInvite(phone: string): Promise<{ last: { created_at: string; delivery: string } | null }> {
    return this.request("POST", "/api/invites/sms/last", { phone });
  }
  sentSmsInvites(): Promise<SentInvite[]> {
    return this.request("GET", "/api/invites/sms/sent");
  }

  // ---- Push ----

  pushConfig(): Promise<{ vapid_public_key: string }> {
    return this.request("GET", "/api/push/config");
  }
  addPushSubscription(body: PushSubscriptionBody): Promise<void> {
    return this.request("POST", "/api/push/subscriptions", body);
  }
  removePushSubscriptions(): Promise<void> {
    return this.request("DELETE", "/api/push/subscriptions");
  }

  // ---- Used by the session's realtime catch-up ----

  chats<T = unknown>(): Promise<T[]> {
    return this.request("GET", "/api/chats");
  }
}

/** Percent-encodes a code (invitation, share, backup version) for a path, as the service expects. */
export const encodeCode = (code: string) => encodeURIComponent(code);
