import { readFileSync } from "node:fs";
import { startService } from "./service.ts";
import type { SeedUser, ServiceOptions } from "./config.ts";

const USAGE = `usage: tovel service [--port PORT] [--host ADDRESS] [--data FILE] [--outbox DIR] [--web-root DIR]
                     [--public-origin URL] [--cors-origin ORIGIN]... [--seed FILE] [--push-subject URL] [--dev-codes] [--print-outbox] [--log-requests]
                     [--media DIR] [--media-url-seconds N] [--preview-allow HOST:PORT]...
                     [--media-url ws://127.0.0.1:PORT]
                     [--operator-key FILE] [--support-token-file FILE]
                     [--test-clock]
  --seed FILE   a JSON list of {"email", "password", "display_name", "phone"?} accounts to create, verified, at start
  --print-outbox  development only: also print every mail and text message (sign-in codes, links) here
  --push-subject URL   the mailto: or https: contact that push services see
  --media DIR   where stored attachments (ciphertext) live; default "media" beside the data file
  --media-url-seconds N   how long a storage address stays valid (default 3600)
  --operator-key FILE        the operator's recovery key (PEM) that support recoveries open operator wraps with
  --support-token-file FILE  a file holding the token support uses at /support/recoveries
  --preview-allow HOST:PORT   a local site link previews may fetch (tests and demos only)
  --media-url URL   the LiveKit media server of calls; its key pair comes from TOVEL_LIVEKIT_API_KEY and
                    TOVEL_LIVEKIT_API_SECRET. Without it calls are refused with a sentence.
  --test-clock  for tests only: POST /test/clock {"advance_ms"} moves the clock of scheduled messages, reminders and pins
  Push keys: TOVEL_VAPID_PUBLIC_KEY and TOVEL_VAPID_PRIVATE_KEY, else a pair made at first start and kept in the data file`;

function fail(message: string): never {
  console.error(`tovel service: ${message}`);
  console.error(USAGE);
  process.exit(2);
}

export function parseArgs(argv: string[]): ServiceOptions {
  const options: ServiceOptions = { corsOrigins: [] };
  let mediaUrl: string | null = null;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const [name, inline] = arg.startsWith("--") && arg.includes("=") ? [arg.slice(0, arg.indexOf("=")), arg.slice(arg.indexOf("=") + 1)] : [arg, undefined];
    const value = () => {
      const v = inline ?? argv[++i];
      if (v === undefined || v === "") fail(`${name} needs a value.`);
      return v;
    };
    switch (name) {
      case "--port": {
        const port = Number(value());
        if (!Number.isInteger(port) || port < 0 || port > 65535) fail("--port must be a number from 0 to 65535.");
        options.port = port;
        break;
      }
      case "--host":
        options.host = value();
        break;
      case "--data":
        options.dataFile = value();
        break;
      case "--outbox":
        options.outboxDir = value();
        break;
      case "--web-root":
        options.webRoot = value();
        break;
      case "--public-origin":
        options.publicOrigin = value();
        break;
      case "--preview-allow":
        (options.previewAllow ??= []).push(value());
        break;
      case "--cors-origin":
        options.corsOrigins!.push(value());
        break;
      case "--seed": {
        const file = value();
        try {
          options.seedUsers = JSON.parse(readFileSync(file, "utf8")) as SeedUser[];
        } catch (error) {
          fail(`could not read the seed file ${file}: ${(error as Error).message}`);
        }
        if (!Array.isArray(options.seedUsers)) fail("the seed file must hold a JSON list of accounts.");
        break;
      }
      case "--media":
        options.mediaDir = value();
        break;
      case "--media-url-seconds": {
        const seconds = Number(value());
        if (!Number.isInteger(seconds) || seconds < 1) fail("--media-url-seconds must be a whole number of seconds, at least 1.");
        options.mediaUrlSeconds = seconds;
        break;
      }
      case "--media-url": {
        const url = value();
        if (!/^wss?:\/\/[^/\s]+\/?$/i.test(url)) fail("--media-url must be a ws:// or wss:// address such as ws://127.0.0.1:7880.");
        mediaUrl = url;
        break;
      }
      case "--operator-key": {
        const file = value();
        try {
          options.operatorKeyPem = readFileSync(file, "utf8");
        } catch (error) {
          fail(`could not read the operator key ${file}: ${(error as Error).message}`);
        }
        break;
      }
      case "--support-token-file": {
        const file = value();
        try {
          options.supportToken = readFileSync(file, "utf8").trim() || null;
        } catch (error) {
          fail(`could not read the support token ${file}: ${(error as Error).message}`);
        }
        break;
      }
      case "--push-subject":
        options.pushSubject = value();
        break;
      case "--dev-codes":
        options.devCodes = true;
        break;
      case "--print-outbox":
        options.printOutbox = true;
        break;
      case "--log-requests":
        options.logRequests = true;
        break;
      case "--test-clock":
        options.testClock = true;
        break;
      case "-h":
      case "--help":
        console.log(USAGE);
        process.exit(0);
        break;
      default:
        fail(`unknown option '${arg}'.`);
    }
  }
  if (mediaUrl) {
    // The key pair signs every call grant, so it comes from the environment, never from the command line.
    const apiKey = process.env.TOVEL_LIVEKIT_API_KEY ?? "";
    const apiSecret = process.env.TOVEL_LIVEKIT_API_SECRET ?? "";
    if (!apiKey || apiSecret.length < 32) fail("--media-url needs TOVEL_LIVEKIT_API_KEY and TOVEL_LIVEKIT_API_SECRET (at least 32 characters).");
    options.mediaServer = { url: mediaUrl, apiKey, apiSecret };
  }
  return options;
}

const options = parseArgs(process.argv.slice(2));
// A deployment's own push keys come from the environment, never from a file in the repository.
if (process.env.TOVEL_VAPID_PUBLIC_KEY || process.env.TOVEL_VAPID_PRIVATE_KEY) {
  if (!process.env.TOVEL_VAPID_PUBLIC_KEY || !process.env.TOVEL_VAPID_PRIVATE_KEY) fail("set both TOVEL_VAPID_PUBLIC_KEY and TOVEL_VAPID_PRIVATE_KEY, or neither.");
  options.vapidKeys = { publicKey: process.env.TOVEL_VAPID_PUBLIC_KEY, privateKey: process.env.TOVEL_VAPID_PRIVATE_KEY };
}
if (process.env.TOVEL_CORS_ORIGINS) options.corsOrigins!.push(...process.env.TOVEL_CORS_ORIGINS.split(",").filter(Boolean));
try {
  const service = await startService(options);
  console.log(`Tovel service listening on ${service.url}`);
  if (options.devCodes) console.log("Phone and authenticator codes are fixed to 123456 (--dev-codes).");
  if (options.testClock) console.log("The clock of scheduled messages, reminders and pins can be moved (--test-clock).");
  console.log(`Mail and text messages are written to ${service.outboxFile}${options.printOutbox ? " and printed here (--print-outbox)" : ""}`);
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    service.close().then(() => process.exit(0), () => process.exit(1));
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
} catch (error) {
  const code = (error as NodeJS.ErrnoException).code;
  if (code === "EADDRINUSE") fail(`the port is already in use. Choose another with --port.`);
  console.error(`tovel service: ${(error as Error).message}`);
  process.exit(1);
}
