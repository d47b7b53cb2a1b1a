// The browser's upload spool: files waiting for a resumable upload, one database per user. The
// desktop keeps them in the host's spool instead.
import { openDB, type IDBPDatabase } from "idb";
import type { SpooledFile, UploadSpool } from "../platform/types";

const STORE = "files";

interface StoredFile {
  type: string;
  bytes: ArrayBuffer;
}

export function browserUploadSpool(userId: string): UploadSpool {
  let db: Promise<IDBPDatabase> | null = null;
  const open = () => {
    db ??= openDB("tovel-uploads-" + userId, 1, {
      upgrade(database) {
        if (!database.objectStoreNames.contains(STORE)) database.createObjectStore(STORE);
      },
    });
    db.catch(() => (db = null));
    return db;
  };
  return {
    async put(id, file) {
      try {
        const record: StoredFile = { type: file.type, bytes: await file.arrayBuffer() };
        const tx = (await open()).transaction(STORE, "readwrite");
        await tx.store.put(record, id);
        await tx.done.catch(() => {
          throw new Error("The file could not be saved.");
        });
        return true;
      } catch {
        return false;
      }
    },
    async open(id): Promise<SpooledFile | null> {
      try {
        const record = (await (await open()).get(STORE, id)) as StoredFile | undefined;
        if (!record) return null;
        const bytes = new Uint8Array(record.bytes);
        return {
          size: bytes.byteLength,
          read: async (start, end) => bytes.slice(start, end),
        };
      } catch {
        return null;
      }
    },
    async delete(id) {
      await (await open()).delete(STORE, id);
    },
    async ids() {
      try {
        return (await (await open()).getAllKeys(STORE)).map(String);
      } catch {
        return [];
      }
    },
  };
}
