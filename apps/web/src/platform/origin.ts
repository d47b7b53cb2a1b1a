// Rules for the service origin a native client may use: what counts as a valid origin, and
// whether the host's content security policy lets the page reach it at all.

/** The loopback and emulator hosts where plain http is acceptable, because nothing leaves the machine. */
const PLAIN_HTTP_HOSTS = new Set(["localhost", "127.0.0.1", "10.0.2.2"]);

/**
 * Validates a server address typed by the user or read back from a preference. Returns the
 * origin (scheme, host and port only) or null when the text is not an acceptable server address.
 */
export function validateOrigin(text: string | null | undefined): string | null {
  const trimmed = (text ?? "").trim();
  if (!trimmed) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol === "https:") return url.origin;
  if (url.protocol === "http:" && PLAIN_HTTP_HOSTS.has(url.hostname)) return url.origin;
  return null;
}

interface SourcePattern {
  scheme: string;
  wildcard: boolean;
  host: string;
  /** null: the pattern names no port; "*": any port; otherwise the decimal port. */
  port: string | null;
}

const PATTERN = /^([a-z][a-z0-9+.-]*):\/\/(\*\.)?([a-z0-9.-]+|\[[0-9a-f:.]+\])(?::(\d+|\*))?\/?$/i;

/** Parses one connect-src source such as `https://*.example.com` or `ws://127.0.0.1:*`. */
export function parseSourcePattern(source: string): SourcePattern | null {
  const m = PATTERN.exec(source.trim());
  if (!m) return null;
  return {
    scheme: m[1]!.toLowerCase(),
    wildcard: Boolean(m[2]),
    host: m[3]!.toLowerCase(),
    port: m[4] ?? null,
  };
}

/** Whether an absolute URL matches one connect-src source pattern. */
export function urlMatchesPattern(url: URL, source: string): boolean {
  const pattern = parseSourcePattern(source);
  if (!pattern) return false;
  if (url.protocol.slice(0, -1).toLowerCase() !== pattern.scheme) return false;
  const host = url.hostname.toLowerCase();
  if (pattern.wildcard) {
    // A wildcard covers subdomains only: the bare domain needs its own entry.
    if (!host.endsWith("." + pattern.host)) return false;
  } else if (host !== pattern.host) {
    return false;
  }
  if (pattern.port === "*") return true;
  // URL drops a scheme's default port, so an origin with no explicit port matches only a
  // pattern that names none.
  if (pattern.port === null) return url.port === "";
  return url.port === pattern.port;
}

/** The socket form of an origin: wss for https, ws for http. */
export function socketOrigin(origin: string): string {
  const url = new URL(origin);
  return `${url.protocol === "https:" ? "wss:" : "ws:"}//${url.host}`;
}

/**
 * Whether the policy's sources allow both the origin and its socket form: the REST calls and the
 * realtime connection must both get through, or the server is useless to this build.
 */
export function sourcesAllowServer(origin: string, sources: readonly string[]): boolean {
  let http: URL;
  let ws: URL;
  try {
    http = new URL(origin);
    ws = new URL(socketOrigin(origin));
  } catch {
    return false;
  }
  return sources.some((s) => urlMatchesPattern(http, s)) && sources.some((s) => urlMatchesPattern(ws, s));
}
