// Message content: the plaintext object inside every envelope. The same rules check content that
// arrived by decryption and shape what the composer sends. A field that fails its rule is dropped;
// content whose required fields fail is invalid as a whole (null).
import { validateDescriptor } from "../media/engine/descriptor";

export type Content = Record<string, unknown> & { type: string };

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isStr = (v: unknown): v is string => typeof v === "string";
const isInt = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter(isStr) : []);

/** Copies the optional fields that pass their check. */
function keep(from: Record<string, unknown>, to: Record<string, unknown>, checks: Record<string, (v: unknown) => unknown>): void {
  for (const [key, check] of Object.entries(checks)) {
    if (!(key in from)) continue;
    const value = check(from[key]);
    if (value !== undefined) to[key] = value;
  }
}

const str = (v: unknown) => (isStr(v) ? v : undefined);
const bool = (v: unknown) => (typeof v === "boolean" ? v : undefined);
const md = (v: unknown) => (v === "md" ? v : undefined);
const mentions = (v: unknown) => (Array.isArray(v) ? strings(v) : undefined);

const MAX_URL = 4096;
const IMAGE_LIMIT = 524288;
const IMAGE_RE = /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/]*={0,2}$/;

/** Collapses whitespace, trims, and cuts a longer value to one under the limit plus an ellipsis. */
function cardText(v: unknown, limit: number): string | undefined {
  if (!isStr(v)) return undefined;
  const text = v.replace(/\s+/g, " ").trim();
  if (!text) return undefined;
  return text.length > limit ? text.slice(0, limit - 1) + "…" : text;
}

/** A link card survives only when its address occurs in the body and it has something to show. */
export function validateLinkCard(card: unknown, body: string): Record<string, unknown> | null {
  if (!isObj(card) || !isStr(card.url)) return null;
  const url = card.url;
  if (url.length > MAX_URL || !/^https?:\/\//i.test(url)) return null;
  const needle = url.toLowerCase().startsWith("https://www.") ? url.slice("https://".length) : url;
  if (!body.includes(needle)) return null;
  const out: Record<string, unknown> = { url };
  const title = cardText(card.title, 300);
  const description = cardText(card.description, 500);
  const site = cardText(card.site_name, 120);
  if (title) out.title = title;
  if (description) out.description = description;
  if (site) out.site_name = site;
  if (isStr(card.image) && card.image.length <= IMAGE_LIMIT && IMAGE_RE.test(card.image)) {
    out.image = card.image;
    if (isInt(card.image_width) && card.image_width >= 1) out.image_width = card.image_width;
    if (isInt(card.image_height) && card.image_height >= 1) out.image_height = card.image_height;
  }
  if (card.kind === "video") out.kind = "video";
  if (!out.title && !out.description && !out.image) return null;
  return out;
}

function validateAlbum(v: unknown): unknown {
  if (!isObj(v) || !isStr(v.id) || !isInt(v.index) || !isInt(v.count)) return undefined;
  if (v.count < 2 || v.index < 0 || v.index >= v.count) return undefined;
  return { id: v.id, index: v.index, count: v.count };
}

function mediaKind(kind: unknown, descriptor: Record<string, unknown>): string {
  if (kind === "photo" || kind === "video" || kind === "file" || kind === "voice") return kind;
  const mime = isStr(descriptor.mime) ? descriptor.mime : "";
  return mime.startsWith("image/") ? "photo" : mime.startsWith("video/") ? "video" : "file";
}

type Rule = (c: Record<string, unknown>) => Content | null;

const RULES: Record<string, Rule> = {
  text(c) {
    if (!isStr(c.body)) return null;
    const out: Content = { type: "text", body: c.body };
    keep(c, out, {
      format: md,
      reply_to: str,
      mentions,
      forwarded: bool,
      preview: (v) => validateLinkCard(v, c.body as string) ?? undefined,
      workflow: (v) => (isObj(v) && isStr(v.id) && (v.kind === "welcome" || v.kind === "recurring") && isStr(v.name) ? { id: v.id, kind: v.kind, name: v.name } : undefined),
      oriska: (v) => {
        if (!isObj(v) || !isStr(v.chat_id)) return undefined;
        const o: Record<string, unknown> = { chat_id: v.chat_id };
        if (isStr(v.label)) o.label = v.label;
        if (isObj(v.source) && isStr(v.source.chat) && isStr(v.source.name)) o.source = { chat: v.source.chat, name: v.source.name };
        return o;
      },
    });
    return out;
  },
  media(c) {
    const media = validateDescriptor(c.media);
    if (!media) return null;
    const kind = mediaKind(c.kind, media as unknown as Record<string, unknown>);
    const out: Content = { type: "media", media, kind };
    keep(c, out, { caption: str, reply_to: str, forwarded: bool, mentions });
    if (kind === "photo" || kind === "video") keep(c, out, { album: validateAlbum });
    if (kind === "voice" && isStr(c.transcript)) {
      const t = c.transcript.trim().slice(0, 40000);
      if (t) out.transcript = t;
    }
    return out;
  },
  location(c) {
    const { lat, lng } = c;
    if (typeof lat !== "number" || typeof lng !== "number" || !Number.isFinite(lat) || !Number.isFinite(lng)) return null;
    if (Math.abs(lat) > 90 || Math.abs(lng) > 180) return null;
    const out: Content = { type: "location", lat, lng };
    keep(c, out, { title: str, live_until: (v) => (isStr(v) && Number.isFinite(Date.parse(v)) ? v : undefined) });
    return out;
  },
  contact(c) {
    if (!isStr(c.user_id) || !isStr(c.name)) return null;
    return { type: "contact", user_id: c.user_id, name: c.name };
  },
  poll(c) {
    if (!isStr(c.question) || !Array.isArray(c.options) || c.options.length === 0 || !c.options.every(isStr)) return null;
    const out: Content = { type: "poll", question: c.question, options: [...c.options] };
    keep(c, out, { multiple: bool });
    return out;
  },
  vote(c) {
    if (!isStr(c.poll_id) || !Array.isArray(c.options)) return null;
    return { type: "vote", poll_id: c.poll_id, options: c.options.filter((o) => isInt(o) && o >= 0) };
  },
  reaction(c) {
    if (!isStr(c.key) || c.key.length < 1 || c.key.length > 64) return null;
    const out: Content = { type: "reaction", key: c.key };
    keep(c, out, { remove: bool });
    return out;
  },
  edit(c) {
    if (!isStr(c.body)) return null;
    const out: Content = { type: "edit", body: c.body };
    keep(c, out, { format: md, mentions });
    return out;
  },
  call(c) {
    if (!isStr(c.call_id) || (c.media !== "voice" && c.media !== "video")) return null;
    if (c.event !== "started" && c.event !== "ended" && c.event !== "missed") return null;
    const out: Content = { type: "call", call_id: c.call_id, media: c.media, event: c.event };
    keep(c, out, { duration: (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : undefined), key: str });
    return out;
  },
  notice(c) {
    return c.event === "oriska_asked" ? { type: "notice", event: "oriska_asked" } : null;
  },
  oriska(c) {
    if (!isStr(c.body) || !isStr(c.chat_id)) return null;
    const out: Content = { type: "oriska", body: c.body, chat_id: c.chat_id };
    keep(c, out, {
      references: (v) => (Array.isArray(v) ? v : undefined),
      artifacts: (v) =>
        Array.isArray(v)
          ? v.filter((a) => isObj(a) && isStr(a.name) && isStr(a.url) && a.url.startsWith("https://")).map((a) => {
              const r: Record<string, unknown> = { name: a.name, url: a.url };
              if (typeof a.size === "number") r.size = a.size;
              if (isStr(a.contentType)) r.contentType = a.contentType;
              return r;
            })
          : undefined,
      tools: (v) => (Array.isArray(v) ? strings(v) : undefined),
    });
    return out;
  },
  oriska_title(c) {
    return isStr(c.conversation) && isStr(c.title) ? { type: "oriska_title", conversation: c.conversation, title: c.title } : null;
  },
  imported(c) {
    if (c.source !== "whatsapp" || !isStr(c.import_id) || !Array.isArray(c.messages)) return null;
    if (!c.messages.every((m) => isObj(m) && m.id !== undefined && m.original_time !== undefined)) return null;
    return { type: "imported", source: "whatsapp", import_id: c.import_id, messages: c.messages };
  },
};

/** Validates content; answers the cleaned copy or null when it is invalid. */
export function validateContent(content: unknown): Content | null {
  if (!isObj(content) || !isStr(content.type)) return null;
  const rule = Object.prototype.hasOwnProperty.call(RULES, content.type) ? RULES[content.type] : undefined;
  return rule ? rule(content) : null;
}

export const ENVELOPE_LIMIT = 131072;

/** The estimated envelope size of a text body with `mentionCount` mentions and `extra` bytes. */
export function estimateEnvelope(body: string, mentionCount: number, extra = 0): number {
  let n = 2;
  for (let i = 0; i < body.length; i++) {
    const c = body.charCodeAt(i);
    if (c === 0x22 || c === 0x5c) n += 2;
    else if (c < 32) n += 6;
    else if (c < 128) n += 1;
    else if (c < 2048) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < body.length) {
      const d = body.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  const sum = n + 400 + 48 * mentionCount + extra;
  const padded = Math.ceil((sum + 16) / 16) * 16 + 128;
  return Math.ceil((padded * 4) / 3 / 4) * 4;
}

/** The composer's size line, or null when the text is comfortably small. */
export function sizeWarning(body: string, mentionCount: number): { text: string; tooLong: boolean } | null {
  const ratio = estimateEnvelope(body, mentionCount) / ENVELOPE_LIMIT;
  if (ratio > 1) return { text: `Too long to send. Remove about ${Math.ceil((ratio - 1) * ENVELOPE_LIMIT * 0.75)} characters.`, tooLong: true };
  if (ratio >= 0.8) return { text: `Long message: ${Math.round(ratio * 100)}% of the most that can be sent.`, tooLong: false };
  return null;
}
