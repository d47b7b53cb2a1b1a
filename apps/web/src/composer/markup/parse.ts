// Parsing a message body, with a cache of recent results for the timeline's repeated renders.
import { parseBlocks } from "./blocks";
import { MentionIndex, parseInline } from "./inline";
import type { Block, MentionName, ParseOptions } from "./types";

/** Parses a body. A body that makes the parser fail comes back as one paragraph of plain text. */
export function parse(body: string, options: ParseOptions = {}): Block[] {
  if (!body) return [];
  try {
    const mentions = new MentionIndex(options.mentions ?? []);
    if (options.format === "md") return parseBlocks(body, mentions);
    return [{ type: "paragraph", children: parseInline(body.replace(/\r\n?/g, "\n"), false, mentions) }];
  } catch {
    return [{ type: "paragraph", children: [{ type: "text", text: body }] }];
  }
}

export const CACHE_ENTRIES = 2000;
/**
 * The cache also stops at this many characters of bodies in all, so two thousand bodies near the
 * size limit cannot hold hundreds of megabytes.
 */
export const CACHE_CHARS = 4_000_000;

const keyOf = (body: string, options: ParseOptions) =>
  (options.format === "md" ? "md" : "") + "\u0000" + (options.mentions ?? []).map((m: MentionName) => m.id + "\u0001" + m.name).join("\u0002") + "\u0000" + body;

/** A least-recently-used cache of parse results, bounded by entries and by total characters. */
export class ParseCache {
  private readonly entries = new Map<string, Block[]>();
  private chars = 0;

  constructor(
    private readonly maxEntries = CACHE_ENTRIES,
    private readonly maxChars = CACHE_CHARS,
  ) {}

  get size(): number {
    return this.entries.size;
  }

  clear(): void {
    this.entries.clear();
    this.chars = 0;
  }

  parse(body: string, options: ParseOptions = {}): Block[] {
    const key = keyOf(body, options);
    const hit = this.entries.get(key);
    if (hit) {
      this.entries.delete(key);
      this.entries.set(key, hit);
      return hit;
    }
    const blocks = parse(body, options);
    if (key.length > this.maxChars) return blocks;
    this.entries.set(key, blocks);
    this.chars += key.length;
    for (const [old] of this.entries) {
      if (this.entries.size <= this.maxEntries && this.chars <= this.maxChars) break;
      this.entries.delete(old);
      this.chars -= old.length;
    }
    return blocks;
  }
}

const shared = new ParseCache();

/** Empties the shared cache (benchmarks measure parsing from cold). */
export function clearParseCache(): void {
  shared.clear();
}

/** The cached parse every screen uses. */
export function parseCached(body: string, options: ParseOptions = {}): Block[] {
  return shared.parse(body, options);
}
