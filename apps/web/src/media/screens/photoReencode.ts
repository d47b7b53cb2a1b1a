// Re-draws a chosen picture into a new JPEG, the one way a photo leaves this device as a profile
// photo: decoding honours the picture's orientation, and a freshly encoded JPEG carries nothing of
// the original's metadata (location, camera, dates, thumbnails). A file that does not decode is
// refused; its own bytes are never sent instead.
import { fitWithin, toBase64 } from "../photoSize";

export const PHOTO_UNREADABLE = "The photo could not be read.";
export const PROFILE_PHOTO_SIDE = 1024;
const QUALITY = 0.9;

async function decode(file: Blob): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    // Browsers turn a picture upright by its orientation tag when they draw an image element.
    img.style.imageOrientation = "from-image";
    img.src = url;
    await img.decode();
    if (!img.naturalWidth || !img.naturalHeight) throw new Error(PHOTO_UNREADABLE);
    return img;
  } finally {
    // The decoded picture stays usable after its address is given up.
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
}

/** The picture as a new JPEG (quality 0.9, longer side at most `side`), as bytes. */
export async function reencodeJpeg(file: Blob, side = PROFILE_PHOTO_SIDE): Promise<Uint8Array> {
  let img: HTMLImageElement;
  try {
    img = await decode(file);
  } catch {
    throw new Error(PHOTO_UNREADABLE);
  }
  const { width, height } = fitWithin(img.naturalWidth, img.naturalHeight, side);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d");
  if (!g) throw new Error(PHOTO_UNREADABLE);
  // JPEG has no transparency: a transparent picture goes onto white rather than black.
  g.fillStyle = "#ffffff";
  g.fillRect(0, 0, width, height);
  g.drawImage(img, 0, 0, width, height);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", QUALITY));
  if (!blob) throw new Error(PHOTO_UNREADABLE);
  return new Uint8Array(await blob.arrayBuffer());
}

/** The profile photo as the service takes it: Base64 of the re-drawn JPEG. */
export async function profilePhotoBase64(file: Blob): Promise<string> {
  return toBase64(await reencodeJpeg(file));
}
