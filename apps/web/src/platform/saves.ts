// The desktop's streamed save sink and its upload spool: bulk bytes go to the host as raw
// bodies with their offsets in headers, in blocks large enough to keep the command count low.
import type { FetchBridge } from "./hostFetch";
import type { MediaStreamHost, SaveSink, SpooledFile, UploadSpool } from "./types";

export const SAVE_BLOCK = 4 * 1024 * 1024;
export const SPOOL_PIECE = 8 * 1024 * 1024;

type Bridge = Pick<FetchBridge, "invoke" | "invokeRaw">;

function join(parts: Uint8Array[], total: number): Uint8Array {
  if (parts.length === 1) return parts[0]!;
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

/** Starts a save; null when the user cancelled the save dialog. */
export async function openHostSaveSink(bridge: Bridge, name: string): Promise<SaveSink | null> {
  const id = await bridge.invoke<string | null>("save_begin", { name });
  if (!id) return null;
  let buffered: Uint8Array[] = [];
  let bufferedBytes = 0;
  let offset = 0;
  const flush = async () => {
    if (bufferedBytes === 0) return;
    const block = join(buffered, bufferedBytes);
    buffered = [];
    bufferedBytes = 0;
    await bridge.invokeRaw("save_write", block, { "x-tovel-save": id, "x-tovel-offset": String(offset) });
    offset += block.byteLength;
  };
  return {
    async write(bytes) {
      if (bytes.byteLength === 0) return;
      // The caller may reuse its buffer after write returns, so the block keeps a copy.
      buffered.push(bytes.slice());
      bufferedBytes += bytes.byteLength;
      if (bufferedBytes >= SAVE_BLOCK) await flush();
    },
    async close() {
      await flush();
      await bridge.invoke("save_finish", { id, size: offset });
      return true;
    },
    async abort() {
      buffered = [];
      bufferedBytes = 0;
      await bridge.invoke("save_abort", { id });
    },
  };
}

/** The spool prefix of a user: letters and digits of the id, at most 16, then a dash. */
export function spoolPrefix(userId: string): string {
  return userId.replace(/[^A-Za-z0-9]/g, "").slice(0, 16) + "-";
}

async function blobBytes(file: Blob, start: number, end: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw new TypeError("The host sent a damaged spool read.");
}

export function hostUploadSpool(bridge: Bridge, userId: string): UploadSpool {
  const prefix = spoolPrefix(userId);
  return {
    async put(id, file) {
      const name = prefix + id;
      try {
        // An empty file still writes one empty piece, so the host creates the file.
        for (let offset = 0; offset === 0 || offset < file.size; offset += SPOOL_PIECE) {
          const piece = await blobBytes(file, offset, Math.min(file.size, offset + SPOOL_PIECE));
          await bridge.invokeRaw("spool_write", piece, { "x-tovel-id": name, "x-tovel-offset": String(offset) });
        }
        return true;
      } catch {
        await bridge.invoke("spool_delete", { id: name }).catch(() => undefined);
        return false;
      }
    },
    async open(id): Promise<SpooledFile | null> {
      const name = prefix + id;
      let size: number | null;
      try {
        size = await bridge.invoke<number | null>("spool_size", { id: name });
      } catch {
        return null;
      }
      if (typeof size !== "number") return null;
      return {
        size,
        async read(start, end) {
          const parts: Uint8Array[] = [];
          let total = 0;
          for (let at = start; at < end; at += SPOOL_PIECE) {
            const part = toBytes(await bridge.invoke("spool_read", { id: name, start: at, end: Math.min(end, at + SPOOL_PIECE) }));
            parts.push(part);
            total += part.byteLength;
          }
          return parts.length ? join(parts, total) : new Uint8Array(0);
        },
      };
    },
    async delete(id) {
      await bridge.invoke("spool_delete", { id: prefix + id });
    },
    async ids() {
      const all = await bridge.invoke<string[]>("spool_ids");
      return (Array.isArray(all) ? all : []).filter((x) => x.startsWith(prefix)).map((x) => x.slice(prefix.length));
    },
  };
}

/** The host's media stream server; the player reads each stream from the server's base address. */
export function hostMediaStreams(bridge: Bridge): MediaStreamHost {
  let base: Promise<string> | null = null;
  return {
    open: (args) => bridge.invoke<string>("media_stream_open", { args }),
    update: (id, url) => bridge.invoke<boolean>("media_stream_update", { id, url }).then((v) => v === true),
    close: (id) => bridge.invoke("media_stream_close", { id }).then(() => undefined),
    async address(id) {
      base ??= bridge.invoke<string>("shell_media_stream_base").catch((error) => {
        base = null;
        throw error;
      });
      return (await base) + id;
    },
  };
}
