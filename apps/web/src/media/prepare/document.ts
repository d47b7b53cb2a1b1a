// Document facts: whether a file is a PDF, a Word document or a presentation, and its page count
// and title where the file says them. PDFs are read for their page tree's count and the document
// information's title (inside compressed object streams too); Office files are ZIP archives whose
// `docProps/app.xml` and `docProps/core.xml` hold the counts and the title. Only the parts needed
// are read, so a large archive is never held whole.
import type { DocFacts } from "../engine/descriptor";

export type ReadRange = (start: number, end: number) => Promise<Uint8Array>;

const DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const PPTX = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
export const DOC_MIME: Record<DocFacts["kind"], string> = { pdf: "application/pdf", docx: DOCX, pptx: PPTX };
const TITLE_MAX = 300;
const PAGES_MAX = 100000;
/** PDFs larger than this are not searched for their facts; they still go as a PDF. */
const PDF_READ_MAX = 67108864;
const ZIP_TAIL = 65557;
const XML_MAX = 4194304;

/** The document kind from the media type, or from the extension when the type says nothing. */
export function documentKind(file: { name?: string; type: string }): DocFacts["kind"] | null {
  const type = file.type.toLowerCase().split(";")[0]!.trim();
  if (type === "application/pdf") return "pdf";
  if (type === DOCX) return "docx";
  if (type === PPTX) return "pptx";
  if (type && type !== "application/octet-stream") return null;
  const ext = (file.name ?? "").toLowerCase().split(".").pop();
  return ext === "pdf" || ext === "docx" || ext === "pptx" ? ext : null;
}

const latin1 = (b: Uint8Array) => {
  let s = "";
  for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));
  return s;
};

async function inflate(bytes: Uint8Array, format: "deflate" | "deflate-raw", limit: number): Promise<Uint8Array | null> {
  try {
    const stream = new Blob([bytes as Uint8Array<ArrayBuffer>]).stream().pipeThrough(new DecompressionStream(format));
    const reader = stream.getReader();
    const parts: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        await reader.cancel();
        return null;
      }
      parts.push(value);
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  } catch {
    return null;
  }
}

/** A PDF literal string's text, its escapes undone; UTF-16 when it starts with the byte order mark. */
function pdfString(raw: string): string {
  let out = "";
  for (let i = 0; i < raw.length; i++) {
    const c = raw[i]!;
    if (c !== "\\") {
      out += c;
      continue;
    }
    const n = raw[++i] ?? "";
    const simple: Record<string, string> = { n: "\n", r: "\r", t: "\t", b: "\b", f: "\f", "(": "(", ")": ")", "\\": "\\" };
    if (n in simple) out += simple[n];
    else if (/[0-7]/.test(n)) {
      let oct = n;
      while (oct.length < 3 && /[0-7]/.test(raw[i + 1] ?? "")) oct += raw[++i];
      out += String.fromCharCode(parseInt(oct, 8) & 0xff);
    } else if (n === "\r" || n === "\n") {
      if (n === "\r" && raw[i + 1] === "\n") i++;
    } else out += n;
  }
  return decodeText(out);
}

function decodeText(bytes: string): string {
  if (bytes.charCodeAt(0) === 0xfe && bytes.charCodeAt(1) === 0xff) {
    let s = "";
    for (let i = 2; i + 1 < bytes.length; i += 2) s += String.fromCharCode((bytes.charCodeAt(i) << 8) | bytes.charCodeAt(i + 1));
    return s;
  }
  return bytes;
}

/** The text of a `/Title` entry in `text`: a literal string with balanced brackets, or hex. */
function pdfTitle(text: string): string | null {
  const at = text.search(/\/Title\s*[(<]/);
  if (at < 0) return null;
  let i = text.indexOf("/Title", at) + 6;
  while (/\s/.test(text[i] ?? "")) i++;
  if (text[i] === "<") {
    const end = text.indexOf(">", i);
    const hex = text.slice(i + 1, end < 0 ? i + 1 : end).replace(/\s/g, "");
    let bytes = "";
    for (let j = 0; j + 1 < hex.length; j += 2) bytes += String.fromCharCode(parseInt(hex.slice(j, j + 2), 16));
    return decodeText(bytes);
  }
  let depth = 0;
  const start = i + 1;
  for (; i < text.length; i++) {
    if (text[i] === "\\") i++;
    else if (text[i] === "(") depth++;
    else if (text[i] === ")" && --depth === 0) return pdfString(text.slice(start, i));
  }
  return null;
}

/** The largest `/Count` of a `/Type /Pages` dictionary: the root of the page tree counts every page. */
function pdfPages(text: string): number | null {
  let best: number | null = null;
  const pages = /\/Type\s*\/Pages\b/g;
  for (let m = pages.exec(text); m; m = pages.exec(text)) {
    // The dictionary around this entry: from the nearest "<<" before it to the matching ">>".
    const open = text.lastIndexOf("<<", m.index);
    const close = text.indexOf(">>", m.index);
    const count = /\/Count\s+(\d+)/.exec(text.slice(Math.max(0, open), close < 0 ? undefined : close));
    if (count) best = Math.max(best ?? 0, Number(count[1]));
  }
  return best;
}

/** The text of object `num` inside an object stream's contents, whose header lists numbers and offsets. */
function objectInStream(inner: string, dict: string, num: string): string | null {
  const first = Number(/\/First\s+(\d+)/.exec(dict)?.[1] ?? NaN);
  if (!Number.isSafeInteger(first)) return null;
  const header = inner.slice(0, first).trim().split(/\s+/).map(Number);
  for (let i = 0; i + 1 < header.length; i += 2) {
    if (String(header[i]) !== num) continue;
    const next = header[i + 3];
    return inner.slice(first + header[i + 1]!, next === undefined ? undefined : first + next);
  }
  return null;
}

async function pdfFacts(size: number, read: ReadRange): Promise<Partial<DocFacts>> {
  if (size > PDF_READ_MAX) return {};
  const text = latin1(await read(0, size));
  if (!text.startsWith("%PDF-")) return {};
  let pages = pdfPages(text);
  // The title is the document information dictionary's, not a bookmark's.
  const info = /\/Info\s+(\d+)\s+\d+\s+R/.exec(text)?.[1] ?? null;
  let title: string | null = null;
  let found = false;
  if (info) {
    const obj = new RegExp(`(?:^|[^0-9])${info}\\s+\\d+\\s+obj\\b`).exec(text);
    if (obj) {
      const end = text.indexOf("endobj", obj.index);
      title = pdfTitle(text.slice(obj.index, end < 0 ? undefined : end));
      found = true;
    }
  }
  if (pages === null || (info && !found)) {
    // Newer files keep most dictionaries in compressed object streams.
    const streams = /\/Type\s*\/ObjStm[^]*?stream\r?\n/g;
    for (let m = streams.exec(text); m && (pages === null || (info && !found)); m = streams.exec(text)) {
      const start = m.index + m[0].length;
      const dict = text.slice(Math.max(0, text.lastIndexOf("<<", m.index)), start);
      const length = /\/Length\s+(\d+)\b(?!\s+\d+\s+R)/.exec(dict);
      let end = length ? start + Number(length[1]) : text.indexOf("endstream", start);
      if (end < start || end > text.length) break;
      // Without a direct length the stream ends at its keyword, less the line break before it.
      if (!length) while (end > start && (text[end - 1] === "\n" || text[end - 1] === "\r")) end--;
      const bytes = Uint8Array.from(text.slice(start, end), (c) => c.charCodeAt(0));
      const inner = await inflate(bytes, "deflate", XML_MAX);
      if (!inner) continue;
      const innerText = latin1(inner);
      pages ??= pdfPages(innerText);
      if (info && !found) {
        const obj = objectInStream(innerText, dict, info);
        if (obj !== null) {
          title = pdfTitle(obj);
          found = true;
        }
      }
    }
  }
  const out: Partial<DocFacts> = {};
  if (pages !== null && pages <= PAGES_MAX) out.pages = pages;
  if (title?.trim()) out.title = title.trim().slice(0, TITLE_MAX);
  return out;
}

const u16 = (b: Uint8Array, at: number) => b[at]! | (b[at + 1]! << 8);
const u32 = (b: Uint8Array, at: number) => (b[at]! | (b[at + 1]! << 8) | (b[at + 2]! << 16) | (b[at + 3]! << 24)) >>> 0;

/** The named entries of a ZIP archive, read through its central directory. */
async function zipEntries(size: number, read: ReadRange, wanted: readonly string[]): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  const tailStart = Math.max(0, size - ZIP_TAIL);
  const tail = await read(tailStart, size);
  let end = -1;
  for (let i = tail.length - 22; i >= 0; i--) {
    if (u32(tail, i) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) return out;
  const dirSize = u32(tail, end + 12);
  const dirAt = u32(tail, end + 16);
  if (dirAt + dirSize > size || dirSize > XML_MAX) return out;
  const dir = await read(dirAt, dirAt + dirSize);
  const decoder = new TextDecoder();
  for (let at = 0; at + 46 <= dir.length && u32(dir, at) === 0x02014b50; ) {
    const method = u16(dir, at + 10);
    const packed = u32(dir, at + 20);
    const nameLength = u16(dir, at + 28);
    const extra = u16(dir, at + 30);
    const comment = u16(dir, at + 32);
    const local = u32(dir, at + 42);
    const name = decoder.decode(dir.subarray(at + 46, at + 46 + nameLength));
    at += 46 + nameLength + extra + comment;
    if (!wanted.includes(name) || packed > XML_MAX) continue;
    const head = await read(local, local + 30);
    if (u32(head, 0) !== 0x04034b50) continue;
    const dataAt = local + 30 + u16(head, 26) + u16(head, 28);
    const data = await read(dataAt, dataAt + packed);
    const plain = method === 0 ? data : method === 8 ? await inflate(data, "deflate-raw", XML_MAX) : null;
    if (plain) out.set(name, decoder.decode(plain));
  }
  return out;
}

const xmlText = (s: string) =>
  s
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (_, n: string) => String.fromCodePoint(Number(n)))
    .replace(/&#x([0-9a-f]+);/gi, (_, n: string) => String.fromCodePoint(parseInt(n, 16)))
    .replace(/&amp;/g, "&");

async function officeFacts(kind: "docx" | "pptx", size: number, read: ReadRange): Promise<Partial<DocFacts>> {
  const files = await zipEntries(size, read, ["docProps/app.xml", "docProps/core.xml"]);
  const out: Partial<DocFacts> = {};
  const count = new RegExp(`<(?:\\w+:)?${kind === "pptx" ? "Slides" : "Pages"}>\\s*(\\d+)\\s*<`).exec(files.get("docProps/app.xml") ?? "");
  if (count && Number(count[1]) <= PAGES_MAX) out.pages = Number(count[1]);
  const title = /<dc:title>([^<]*)<\/dc:title>/.exec(files.get("docProps/core.xml") ?? "");
  if (title && xmlText(title[1]!).trim()) out.title = xmlText(title[1]!).trim().slice(0, TITLE_MAX);
  return out;
}

/** The facts of a document of a known kind; whatever cannot be read is left out. */
export async function documentFacts(kind: DocFacts["kind"], size: number, read: ReadRange): Promise<DocFacts> {
  try {
    const found = kind === "pdf" ? await pdfFacts(size, read) : await officeFacts(kind, size, read);
    return { kind, ...found };
  } catch {
    return { kind };
  }
}
