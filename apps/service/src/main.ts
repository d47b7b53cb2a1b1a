import { readFileSync } from "node:fs";
import { startService } from "./service.ts";
import type { SeedUser, ServiceOptions } from "./config.ts";

const USAGE = `usage: tovel service [--port PORT] [--host ADDRESS] [--data FILE] [--outbox DIR] [--web-root DIR]
                     [--public-origin URL] [--cors-origin ORIGIN]... [--seed FILE] [--push-subject URL] [--dev-codes] [--log-requests]
                     [--preview-allow HOST:PORT]...
  --seed FILE   a JSON list of {"email", "password", "display_name"} accounts to create, verified, at start
  --push-subject URL   the mailto: or https: contact that push services see
  --preview-allow HOST:PORT   a local site link previews may fetch (tests and demos only)
  Push keys: TOVEL_VAPID_PUBLIC_KEY and TOVEL_VAPID_PRIVATE_KEY, else a pair made at first start and kept in the data file`;

function fail(message: string): never {
  console.error(`tovel service: ${message}`);
  console.error(USAGE);
  process.exit(2);
}

export function parseArgs(argv: string[]): ServiceOptions {
  const options: ServiceOptions = { corsOrigins: [] };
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
      case "--push-subject":
        options.pushSubject = value();
        break;
      case "--dev-codes":
        options.devCodes = true;
        break;
      case "--log-requests":
        options.logRequests = true;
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
  console.log(`Mail and text messages are written to ${service.outboxFile}`);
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
