// Reading a link card from a page: the Open Graph properties, else the page's title and
// description, and an image fetched through the same guards and kept only when it really is a PNG,
// JPEG, WebP or GIF small enough to travel inside the card.
import { parse } from "parse5";
import { guardedFetch, PREVIEW_LIMITS, type FetchPolicy } from "./fetch.ts";

export interface LinkCard {
  url: string;
  title?: string;
  description?: string;
  site_name?: string;
  image?: string;
  image_width?: number;
  image_height?: number;
  kind?: "video";
}

interface HtmlNode {
  nodeName: string;
  tagName?: string;
  attrs?: { name: string; value: string }[];
  childNodes?: HtmlNode[];
  content?: HtmlNode;
  value?: string;
}

const LIMITS = { title: 300, description: 500, site_name: 120 };

function clean(text: string | undefined, limit: number): string | undefined {
  if (!text) return undefined;
  const t = text.replace(/\s+/g, " ").trim();
  if (!t) return undefined;
  return t.length > limit ? t.slice(0, limit - 1) + "…" : t;
}

/** The meta properties and title of a page. */
export function readPage(html: string): { meta: Map<string, string>; title: string | undefined } {
  const meta = new Map<string, string>();
  let title: string | undefined;
  const walk = (node: HtmlNode) => {
    if (node.tagName === "meta") {
      const attrs = new Map((node.attrs ?? []).map((a) => [a.name.toLowerCase(), a.value]));
      const key = (attrs.get("property") ?? attrs.get("name") ?? "").toLowerCase();
      const content = attrs.get("content");
      if (key && content !== undefined && !meta.has(key)) meta.set(key, content);
    } else if (node.tagName === "title" && title === undefined) {
      title = (node.childNodes ?? []).map((c) => c.value ?? "").join("");
    }
    // Nothing in the body changes the card; only the head is read.
    if (node.tagName === "body") return;
    for (const child of node.childNodes ?? []) walk(child);
  };
  walk(parse(html) as unknown as HtmlNode);
  return { meta, title };
}

const IMAGE_TYPES: Record<string, (b: Buffer) => { width: number; height: number } | null> = {
  "image/png": (b) => (b.length >= 24 && b.readUInt32BE(0) === 0x89504e47 ? { width: b.readUInt32BE(16), height: b.readUInt32BE(20) } : null),
  "image/gif": (b) => (b.length >= 10 && b.toString("latin1", 0, 4) === "GIF8" ? { width: b.readUInt16LE(6), height: b.readUInt16LE(8) } : null),
  "image/jpeg": jpegSize,
  "image/webp": (b) => (b.length >= 16 && b.toString("latin1", 0, 4) === "RIFF" && b.toString("latin1", 8, 12) === "WEBP" ? { width: 0, height: 0 } : null),
};

function jpegSize(b: Buffer): { width: number; height: number } | null {
  if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < b.length) {
    if (b[i] !== 0xff) return { width: 0, height: 0 };
    const marker = b[i + 1]!;
    const length = b.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) return { width: b.readUInt16BE(i + 7), height: b.readUInt16BE(i + 5) };
    i += 2 + length;
  }
  return { width: 0, height: 0 };
}

async function fetchImage(address: string, base: URL, policy: FetchPolicy): Promise<Pick<LinkCard, "image" | "image_width" | "image_height">> {
  let url: URL;
  try {
    url = new URL(address, base);
  } catch {
    return {};
  }
  try {
    const got = await guardedFetch(url.href, policy, PREVIEW_LIMITS.maxImageBytes + 1, "image/png,image/jpeg,image/webp,image/gif");
    if (got.status !== 200 || got.cut || got.body.length > PREVIEW_LIMITS.maxImageBytes) return {};
    const type = got.contentType.split(";")[0]!.trim();
    const size = IMAGE_TYPES[type]?.(got.body);
    if (!size) return {};
    const out: Pick<LinkCard, "image" | "image_width" | "image_height"> = { image: `data:${type};base64,${got.body.toString("base64")}` };
    if (size.width >= 1 && size.height >= 1) {
      out.image_width = size.width;
      out.image_height = size.height;
    }
    return out;
  } catch {
    // A card without its picture is still a card.
    return {};
  }
}

/** The card for a page, or null when the page has nothing to show. */
export async function linkCard(address: string, policy: FetchPolicy): Promise<LinkCard | null> {
  const page = await guardedFetch(address, policy, PREVIEW_LIMITS.maxPageBytes, "text/html,application/xhtml+xml");
  if (page.status !== 200) return null;
  if (!/^(text\/html|application\/xhtml\+xml)\b/.test(page.contentType)) return null;
  const { meta, title } = readPage(page.body.toString("utf8"));
  const card: LinkCard = { url: address };
  const t = clean(meta.get("og:title") ?? meta.get("twitter:title") ?? title, LIMITS.title);
  const d = clean(meta.get("og:description") ?? meta.get("twitter:description") ?? meta.get("description"), LIMITS.description);
  const s = clean(meta.get("og:site_name"), LIMITS.site_name);
  if (t) card.title = t;
  if (d) card.description = d;
  if (s) card.site_name = s;
  if (/^video(\.|$)/.test(meta.get("og:type") ?? "")) card.kind = "video";
  const image = meta.get("og:image:secure_url") ?? meta.get("og:image") ?? meta.get("twitter:image");
  if (image) Object.assign(card, await fetchImage(image, page.url, policy));
  if (!card.title && !card.description && !card.image) return null;
  return card;
}
