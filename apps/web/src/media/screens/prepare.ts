// Preparing picked files before they are queued: the kind of each file, and for photos the
// cleaned bytes (no location, no camera identity), the picture size, a thumbnail and a tiny
// placeholder; for videos the size, duration and a poster frame; for documents their kind, page
// count and title. Decoding and drawing use the page's image and canvas facilities, so this lives
// with the screens.
import type { MediaDescriptor } from "../engine/descriptor";
import type { MediaKind } from "../engine/upload";
import { cleanPicture, pictureTraits, sniff, type PictureFormat } from "../prepare/clean";
import { reassembleJpeg } from "../prepare/jpeg";
import { cleanIsoVideo } from "../prepare/isoVideo";
import { DOC_MIME, documentFacts, documentKind } from "../prepare/document";

export const NO_CLEAN_PHOTO = "This photo could not be sent without where it was taken. Try another copy of it.";
export const NO_CLEAN_VIDEO = "This video could not be sent without where it was taken. Try another copy of it.";
const PHOTO_LIMIT_MS = 15000;
const VIDEO_LIMIT_MS = 8000;
const DOCUMENT_LIMIT_MS = 10000;
const THUMB_SIDES = [480, 320, 240];
const THUMB_QUALITIES = [0.72, 0.62, 0.52, 0.42];
const THUMB_BYTES = 40960;
const BACKGROUND = "#F8F7F3";
const SMALL_SIDE = 1600;
const SMALL_BYTES = 500000;
const JPEG_QUALITIES = [0.86, 0.8, 0.74, 0.66, 0.58];
const WEBP_QUALITIES = [0.84, 0.78, 0.7, 0.62, 0.54];
const PHOTO_EXT = ["jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "avif"];
const VIDEO_EXT = ["mp4", "mov", "m4v", "webm"];
const EXT_OF: Partial<Record<PictureFormat, string>> = { jpeg: "jpg", png: "png", webp: "webp", gif: "gif", heic: "heic", avif: "avif" };
const MIME_OF: Partial<Record<PictureFormat, string>> = { jpeg: "image/jpeg", png: "image/png", webp: "image/webp", gif: "image/gif", heic: "image/heic", avif: "image/avif" };

export interface Prepared {
  file: Blob;
  kind: MediaKind;
  meta: Partial<MediaDescriptor>;
}

/** The kind of a picked file; files from the document chooser are files whatever they hold. */
export function kindOf(file: { name?: string; type: string }, fromDocuments = false): MediaKind {
  if (fromDocuments) return "file";
  const type = file.type.toLowerCase();
  const ext = (file.name ?? "").toLowerCase().split(".").pop() ?? "";
  if (type === "image/svg+xml" || ext === "svg") return "file";
  if (type.startsWith("image/") || (!type && PHOTO_EXT.includes(ext))) return "photo";
  if (type.startsWith("video/") || (!type && VIDEO_EXT.includes(ext))) return "video";
  return "file";
}

function withExtension(name: string, ext: string): string {
  const dot = name.lastIndexOf(".");
  return (dot > 0 ? name.slice(0, dot) : name || "Photo") + "." + ext;
}

function limit<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("Preparing the file took too long.")), ms);
    work.then(resolve, reject).finally(() => clearTimeout(timer));
  });
}

function canvas(w: number, h: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(w));
  c.height = Math.max(1, Math.round(h));
  return c;
}

/** Draws at a longest side of `side`, halving first while the half is still larger. */
function scaled(source: CanvasImageSource & { width: number; height: number }, side: number, background: string | null): HTMLCanvasElement {
  let current: CanvasImageSource = source;
  let [w, h] = [source.width, source.height];
  const ratio = Math.min(1, side / Math.max(w, h));
  const [tw, th] = [w * ratio, h * ratio];
  while (w / 2 > tw && h / 2 > th) {
    const half = canvas(w / 2, h / 2);
    const g = half.getContext("2d")!;
    g.imageSmoothingQuality = "high";
    g.drawImage(current, 0, 0, half.width, half.height);
    [current, w, h] = [half, half.width, half.height];
  }
  const out = canvas(tw, th);
  const g = out.getContext("2d")!;
  if (background) {
    g.fillStyle = background;
    g.fillRect(0, 0, out.width, out.height);
  }
  g.imageSmoothingQuality = "high";
  g.drawImage(current, 0, 0, out.width, out.height);
  return out;
}

const toBlob = (c: HTMLCanvasElement, type: string, quality?: number) => new Promise<Blob | null>((resolve) => c.toBlob(resolve, type, quality));

function dataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

let webpWorks: boolean | null = null;
async function webpAvailable(): Promise<boolean> {
  webpWorks ??= (await toBlob(canvas(1, 1), "image/webp"))?.type === "image/webp";
  return webpWorks;
}

/** A thumbnail within 40 KB and a 24-pixel placeholder of a decoded picture. */
export async function pictures(source: CanvasImageSource & { width: number; height: number }): Promise<Pick<MediaDescriptor, "thumbnail" | "placeholder">> {
  const out: Pick<MediaDescriptor, "thumbnail" | "placeholder"> = {};
  const webp = await webpAvailable();
  search: for (const side of THUMB_SIDES) {
    const c = scaled(source, side, webp ? null : BACKGROUND);
    for (const q of THUMB_QUALITIES) {
      const blob = await toBlob(c, webp ? "image/webp" : "image/jpeg", q);
      if (blob && blob.size <= THUMB_BYTES) {
        out.thumbnail = await dataUrl(blob);
        break search;
      }
    }
  }
  const tiny = await toBlob(scaled(source, 24, BACKGROUND), "image/jpeg", 0.5);
  if (tiny) out.placeholder = await dataUrl(tiny);
  return out;
}

/** Draws the picture at a longest side of 1600 and encodes it within 500000 bytes where it can. */
async function shrunk(bitmap: ImageBitmap, alpha: boolean): Promise<Blob | null> {
  const c = scaled(bitmap, SMALL_SIDE, alpha ? null : BACKGROUND);
  if (alpha) {
    const png = await toBlob(c, "image/png");
    if (png && png.size <= SMALL_BYTES) return png;
    if (!(await webpAvailable())) return png;
    let last: Blob | null = png;
    for (const q of WEBP_QUALITIES) {
      last = (await toBlob(c, "image/webp", q)) ?? last;
      if (last && last.size <= SMALL_BYTES) break;
    }
    return last;
  }
  let last: Blob | null = null;
  for (const q of JPEG_QUALITIES) {
    last = (await toBlob(c, "image/jpeg", q)) ?? last;
    if (last && last.size <= SMALL_BYTES) break;
  }
  return last;
}

async function preparePhoto(file: File, smaller: boolean): Promise<Prepared> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const format = sniff(bytes.subarray(0, 64));
  const cleaned = cleanPicture(bytes, format);
  // The browser applies a JPEG's orientation itself; the picture is drawn as it is shown.
  const bitmap = await createImageBitmap(file, { imageOrientation: "from-image" }).catch(() => null);
  const meta: Partial<MediaDescriptor> = { name: file.name };
  if (bitmap) {
    meta.width = bitmap.width;
    meta.height = bitmap.height;
    Object.assign(meta, await pictures(bitmap).catch(() => ({})));
  }
  const { alpha, animated } = pictureTraits(bytes, format);
  const small = bitmap !== null && Math.max(bitmap.width, bitmap.height) <= SMALL_SIDE && file.size <= SMALL_BYTES && format !== "heic";
  // A smaller copy is drawn anew, which carries no metadata; a picture already small, or a moving
  // one, keeps its own (cleaned) bytes.
  if (smaller && bitmap && !small && !animated) {
    const encoded = await shrunk(bitmap, alpha);
    if (encoded) {
      const ratio = Math.min(1, SMALL_SIDE / Math.max(bitmap.width, bitmap.height));
      bitmap.close();
      const ext = encoded.type === "image/png" ? "png" : encoded.type === "image/webp" ? "webp" : "jpg";
      return {
        file: encoded,
        kind: "photo",
        meta: { ...meta, width: Math.round(meta.width! * ratio), height: Math.round(meta.height! * ratio), mime: encoded.type, name: withExtension(file.name, ext) },
      };
    }
  }
  // A JPEG already small enough loses its metadata segments rather than being encoded again.
  const rebuilt = smaller && format === "jpeg" ? reassembleJpeg(bytes) : null;
  if (rebuilt) {
    bitmap?.close();
    return { file: new Blob([rebuilt as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }), kind: "photo", meta: { ...meta, mime: "image/jpeg", name: withExtension(file.name, "jpg") } };
  }
  if (cleaned) {
    const mime = MIME_OF[format] ?? (file.type || "application/octet-stream");
    const ext = EXT_OF[format];
    bitmap?.close();
    return { file: new Blob([cleaned as Uint8Array<ArrayBuffer>], { type: mime }), kind: "photo", meta: { ...meta, mime, name: ext ? withExtension(file.name, ext) : file.name, ...(format === "heic" ? { version: 3 } : {}) } };
  }
  // A picture that cannot be cleaned in its own format is drawn anew, which keeps no metadata.
  if (!bitmap) throw new Error(NO_CLEAN_PHOTO);
  const c = canvas(bitmap.width, bitmap.height);
  c.getContext("2d")!.drawImage(bitmap, 0, 0);
  bitmap.close();
  const reencodeAlpha = format === "png" || format === "webp" || format === "gif";
  const encoded = await toBlob(c, reencodeAlpha ? "image/png" : "image/jpeg", reencodeAlpha ? undefined : 0.92);
  if (!encoded) throw new Error(NO_CLEAN_PHOTO);
  return { file: encoded, kind: "photo", meta: { ...meta, mime: encoded.type, name: withExtension(file.name, reencodeAlpha ? "png" : "jpg") } };
}

/**
 * The video without its location: MP4 and MOV files have their `moov` cleaned in place; other
 * containers carry no location the way phones write it. A file that claims to be MP4 or MOV but
 * cannot be read is refused, as a photo is, rather than sent with whatever it holds.
 */
async function videoWithoutLocation(file: File): Promise<Blob> {
  const read = async (start: number, end: number) => new Uint8Array(await file.slice(start, end).arrayBuffer());
  const result = await cleanIsoVideo(file.size, read);
  if (result.kind === "unreadable") throw new Error(NO_CLEAN_VIDEO);
  if (result.kind !== "cleaned") return file;
  const moov = result.moov as Uint8Array<ArrayBuffer>;
  return new Blob([file.slice(0, result.moovAt), moov, file.slice(result.moovAt + moov.length)], { type: file.type });
}

async function prepareVideo(file: File): Promise<Prepared> {
  const meta: Partial<MediaDescriptor> = { name: file.name, mime: file.type || "video/mp4" };
  const cleaned = await videoWithoutLocation(file);
  const url = URL.createObjectURL(file);
  const video = document.createElement("video");
  try {
    await limit(
      (async () => {
        video.muted = true;
        video.playsInline = true;
        video.preload = "auto";
        video.src = url;
        await new Promise<void>((resolve, reject) => {
          video.onloadeddata = () => resolve();
          video.onerror = () => reject(new Error("The video could not be read."));
        });
        meta.duration = Math.round(video.duration * 10) / 10;
        if (!video.videoWidth) return;
        meta.width = video.videoWidth;
        meta.height = video.videoHeight;
        video.currentTime = Math.min(0.1, video.duration / 2);
        await new Promise<void>((resolve) => (video.onseeked = () => resolve()));
        const frame = canvas(video.videoWidth, video.videoHeight);
        frame.getContext("2d")!.drawImage(video, 0, 0);
        Object.assign(meta, await pictures(frame));
      })(),
      VIDEO_LIMIT_MS,
    );
  } catch {
    // A video is sent with whatever facts were found.
  } finally {
    video.removeAttribute("src");
    URL.revokeObjectURL(url);
  }
  return { file: cleaned, kind: "video", meta };
}

/**
 * Prepares one picked file; only a photo that cannot be cleaned is refused. `smaller` asks for a
 * smaller copy of a large photo.
 */
export async function prepare(file: File, fromDocuments = false, smaller = false): Promise<Prepared> {
  const kind = kindOf(file, fromDocuments);
  if (kind === "photo") {
    try {
      return await limit(preparePhoto(file, smaller), PHOTO_LIMIT_MS);
    } catch (error) {
      if (error instanceof Error && error.message === NO_CLEAN_PHOTO) throw error;
      // Whatever else went wrong, the photo still goes only without its metadata.
      const bytes = new Uint8Array(await file.arrayBuffer());
      const cleaned = cleanPicture(bytes);
      if (!cleaned) throw new Error(NO_CLEAN_PHOTO);
      return { file: new Blob([cleaned as Uint8Array<ArrayBuffer>], { type: file.type }), kind: "photo", meta: { name: file.name, mime: file.type } };
    }
  }
  if (kind === "video") return prepareVideo(file);
  const doc = documentKind(file);
  if (doc) {
    const read = async (start: number, end: number) => new Uint8Array(await file.slice(start, end).arrayBuffer());
    const facts = await limit(documentFacts(doc, file.size, read), DOCUMENT_LIMIT_MS).catch(() => ({ kind: doc }));
    return { file, kind: "file", meta: { name: file.name, mime: DOC_MIME[doc], doc: facts } };
  }
  return { file, kind: "file", meta: { name: file.name, mime: file.type || "application/octet-stream" } };
}
