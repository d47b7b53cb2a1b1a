// The browser's save-file picker: the user chooses where the file goes and the bytes are written
// straight there. The browser writes to a hidden swap file and gives it the chosen name only when
// the file is closed, so an unfinished save never shows under that name.
import type { SaveSink } from "./types";

interface WritableFile {
  write(data: Uint8Array): Promise<void>;
  close(): Promise<void>;
  abort(reason?: unknown): Promise<void>;
}

type SaveFilePicker = (options: { suggestedName: string }) => Promise<{ createWritable(): Promise<WritableFile> }>;

/** The picker, or undefined where the browser has none. */
export function browserSavePicker(): ((file: { name: string }) => Promise<SaveSink | null>) | undefined {
  const show = (globalThis as { showSaveFilePicker?: SaveFilePicker }).showSaveFilePicker;
  if (typeof show !== "function") return undefined;
  return async ({ name }) => {
    let handle;
    try {
      handle = await show.call(globalThis, { suggestedName: name });
    } catch (error) {
      // Closing the picker is the user's choice, not a failure.
      if (error instanceof DOMException && error.name === "AbortError") return null;
      throw error;
    }
    const out = await handle.createWritable();
    return {
      write: (bytes) => out.write(bytes),
      async close() {
        await out.close();
        return true;
      },
      async abort() {
        await out.abort().catch(() => undefined);
      },
    };
  };
}
