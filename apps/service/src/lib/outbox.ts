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

  /** `print`, given only by a development service, also gets each message as one line for the terminal. */
  constructor(
    dir: string,
    private readonly print: ((line: string) => void) | null = null,
  ) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    this.file = join(dir, "outbox.jsonl");
  }

  send(entry: OutboxEntry): void {
    appendFileSync(this.file, JSON.stringify({ at: new Date().toISOString(), ...entry }) + "\n", { mode: 0o600 });
    this.print?.(outboxLine(entry));
  }
}

/** One message as a terminal line: who it went to and its text, on a single line. */
export function outboxLine(entry: OutboxEntry): string {
  const kind = entry.channel === "sms" ? "Text message" : "Mail";
  return `${kind} to ${entry.to}: ${entry.text.replace(/\s+/g, " ").trim()}`;
}
