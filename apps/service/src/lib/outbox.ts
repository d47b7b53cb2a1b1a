import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";

// What a real service would send by mail or text message is written here instead, one JSON object
// a line, so that people running the service locally and the tests can follow links and codes.
export interface OutboxEntry {
  channel: "email" | "sms";
  to: string;
  purpose: string;
  text: string;
  link?: string;
  code?: string;
}

export class Outbox {
  readonly file: string;

  constructor(dir: string) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    this.file = join(dir, "outbox.jsonl");
  }

  send(entry: OutboxEntry): void {
    appendFileSync(this.file, JSON.stringify({ at: new Date().toISOString(), ...entry }) + "\n", { mode: 0o600 });
  }
}
