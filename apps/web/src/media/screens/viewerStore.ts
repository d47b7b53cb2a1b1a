// The one photo shown large at a time: any tile opens it, the chat screen shows it.
import type { MediaDescriptor } from "../engine/descriptor";

export interface Viewing {
  blob: Blob;
  d: MediaDescriptor;
}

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
