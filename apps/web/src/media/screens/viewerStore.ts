// The one photo or video shown large at a time: any tile opens it, the screen under it shows it.
import type { MediaDescriptor } from "../engine/descriptor";

/** A photo already decrypted, or a video the viewer plays from its descriptor. */
export type Viewing = { blob: Blob; d: MediaDescriptor; video?: undefined } | { blob?: undefined; d: MediaDescriptor; video: true };

let current: Viewing | null = null;
const listeners = new Set<() => void>();

export const viewer = {
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  get: (): Viewing | null => current,
  open(v: Viewing | null): void {
    current = v;
    for (const l of [...listeners]) l();
  },
};
