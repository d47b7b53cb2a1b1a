import { createRequire } from "node:module";
import { Worker } from "node:worker_threads";

// SQLite copies the write-ahead log into the database file at checkpoints, which end in an fsync
// that can take tens of milliseconds. Done on the request thread, every few hundred writes would
// stall all requests; so the main connection never checkpoints and this worker, with a connection
// of its own, does it in the background.
const WORKER = `
const { parentPort, workerData } = require("node:worker_threads");
const Database = require(workerData.module);
const db = new Database(workerData.file);
db.pragma("busy_timeout = 2000");
const timer = setInterval(() => {
  try { db.pragma("wal_checkpoint(PASSIVE)"); } catch {}
}, workerData.everyMs);
parentPort.on("message", (message) => {
  if (message !== "stop") return;
  clearInterval(timer);
  try { db.pragma("wal_checkpoint(PASSIVE)"); } catch {}
  db.close();
  parentPort.postMessage("stopped");
});
parentPort.postMessage("ready");
`;

export class Checkpointer {
  private readonly worker: Worker;
  readonly ready: Promise<void>;

  constructor(file: string, everyMs = 500) {
    const module = createRequire(import.meta.url).resolve("better-sqlite3");
    this.worker = new Worker(WORKER, { eval: true, workerData: { file, module, everyMs } });
    this.worker.unref();
    this.ready = new Promise((resolve, reject) => {
      this.worker.once("message", () => resolve());
      this.worker.once("error", reject);
    });
  }

  async stop(): Promise<void> {
    await new Promise<void>((resolve) => {
      this.worker.once("message", () => resolve());
      this.worker.once("exit", () => resolve());
      this.worker.postMessage("stop");
    });
    await this.worker.terminate();
  }
}
