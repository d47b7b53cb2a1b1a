// Fetching a page for a link preview without letting an address reach the service's own network.
// Every hop (the first address and each of at most three redirects) must be http or https; its
// name is resolved once, every address it resolves to must be public, and the connection goes to
// the checked address itself, so a second lookup cannot point it elsewhere. Time and size are
// capped for the whole fetch.
import { lookup } from "node:dns/promises";
import http from "node:http";
import https from "node:https";
import { isIP } from "node:net";
import { isPublicAddress } from "./addresses.ts";

export const PREVIEW_LIMITS = {
  timeoutMs: 5000,
  maxRedirects: 3,
  maxPageBytes: 1024 * 1024,
  /** Base64 of this many bytes plus its data-URL prefix stays within the card's 524,288 characters. */
  maxImageBytes: 393_192,
};

export type Refusal = "scheme" | "address" | "redirects" | "invalid";

export class PreviewRefused extends Error {
  constructor(readonly reason: Refusal) {
    super(`refused: ${reason}`);
  }
}

export class PreviewTimeout extends Error {}
export class PreviewUnreachable extends Error {}

export interface FetchPolicy {
  /** Host and port pairs ("127.0.0.1:8080") reachable whatever their address: local fixture sites for tests. */
  allow: readonly string[];
  deadline: number;
}

export interface Fetched {
  url: URL;
  status: number;
  contentType: string;
  body: Buffer;
  /** The body went on past the cap and was cut there. */
  cut: boolean;
}

function portOf(url: URL): string {
  return url.port || (url.protocol === "https:" ? "443" : "80");
}

/** The address to connect to for this hop, or a refusal. */
async function checkedAddress(url: URL, policy: FetchPolicy): Promise<{ address: string; family: number }> {
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new PreviewRefused("scheme");
  if (url.username || url.password) throw new PreviewRefused("invalid");
  const host = url.hostname.replace(/^\[|\]$/g, "");
  const allowed = policy.allow.includes(`${url.hostname}:${portOf(url)}`);
  if (isIP(host)) {
    if (!allowed && !isPublicAddress(host)) throw new PreviewRefused("address");
    return { address: host, family: isIP(host) };
  }
  let found: { address: string; family: number }[];
  try {
    found = await withDeadline(lookup(host, { all: true, verbatim: true }), policy.deadline);
  } catch (e) {
    if (e instanceof PreviewTimeout) throw e;
    throw new PreviewUnreachable(`no address for ${host}`);
  }
  if (!found.length) throw new PreviewUnreachable(`no address for ${host}`);
  if (!allowed && !found.every((a) => isPublicAddress(a.address))) throw new PreviewRefused("address");
  return found[0]!;
}

function withDeadline<T>(p: Promise<T>, deadline: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new PreviewTimeout("the page took too long")), Math.max(0, deadline - Date.now()));
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

/** One request to one checked address, reading at most `maxBytes` of the body. */
function requestOnce(url: URL, target: { address: string; family: number }, maxBytes: number, accept: string, deadline: number): Promise<Fetched & { location: string | null }> {
  return new Promise((resolve, reject) => {
    const client = url.protocol === "https:" ? https : http;
    const remaining = deadline - Date.now();
    if (remaining <= 0) return reject(new PreviewTimeout("the page took too long"));
    const req = client.request(
      {
        host: target.address,
        family: target.family,
        port: portOf(url),
        path: url.pathname + url.search,
        method: "GET",
        servername: isIP(url.hostname.replace(/^\[|\]$/g, "")) ? undefined : url.hostname,
        headers: { Host: url.host, Accept: accept, "User-Agent": "TovelLinkPreview/1.0", "Accept-Encoding": "identity" },
        agent: false,
      },
      (res) => {
        const status = res.statusCode ?? 0;
        const location = status >= 300 && status < 400 ? (res.headers.location ?? null) : null;
        const contentType = String(res.headers["content-type"] ?? "").toLowerCase();
        if (location !== null || status < 200 || status >= 300) {
          res.destroy();
          clearTimeout(timer);
          return resolve({ url, status, contentType, body: Buffer.alloc(0), cut: false, location });
        }
        const chunks: Buffer[] = [];
        let size = 0;
        let cut = false;
        res.on("data", (chunk: Buffer) => {
          if (cut) return;
          const room = maxBytes - size;
          if (chunk.length >= room) {
            chunks.push(chunk.subarray(0, room));
            size = maxBytes;
            cut = true;
            // Enough has been read: the rest of a huge page is never downloaded.
            res.destroy();
            clearTimeout(timer);
            resolve({ url, status, contentType, body: Buffer.concat(chunks), cut, location: null });
            return;
          }
          chunks.push(chunk);
          size += chunk.length;
        });
        res.on("end", () => {
          clearTimeout(timer);
          resolve({ url, status, contentType, body: Buffer.concat(chunks), cut, location: null });
        });
        res.on("error", (e) => {
          clearTimeout(timer);
          if (!cut) reject(new PreviewUnreachable(e.message));
        });
      },
    );
    const timer = setTimeout(() => {
      req.destroy(new PreviewTimeout("the page took too long"));
    }, remaining);
    req.on("error", (e) => {
      clearTimeout(timer);
      reject(e instanceof PreviewTimeout ? e : new PreviewUnreachable(e.message));
    });
    req.end();
  });
}

/** Fetches a page or an image, following at most three redirects, each checked like the first. */
export async function guardedFetch(start: string, policy: FetchPolicy, maxBytes: number, accept: string): Promise<Fetched> {
  let url: URL;
  try {
    url = new URL(start);
  } catch {
    throw new PreviewRefused("invalid");
  }
  for (let hop = 0; ; hop++) {
    const target = await checkedAddress(url, policy);
    const answer = await requestOnce(url, target, maxBytes, accept, policy.deadline);
    if (answer.location === null) return answer;
    if (hop >= PREVIEW_LIMITS.maxRedirects) throw new PreviewRefused("redirects");
    try {
      url = new URL(answer.location, url);
    } catch {
      throw new PreviewRefused("invalid");
    }
  }
}
