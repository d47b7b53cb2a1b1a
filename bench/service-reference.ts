// The reference for the service benchmark: a bare relay that takes the same POST, numbers it and
// emits it to every socket in one room, with no sign-in, no checks and no storage. The service's
// figures are printed as a ratio against this one, measured in the same run on the same machine.
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { AddressInfo } from "node:net";

const require = createRequire(join(process.cwd(), "apps", "service", "package.json"));
const { Server } = require("socket.io") as typeof import("socket.io");

let seq = 0;
const server = createServer((req, res) => {
  const chunks: Buffer[] = [];
  req.on("data", (c: Buffer) => chunks.push(c));
  req.on("end", () => {
    const body = JSON.parse(Buffer.concat(chunks).toString("utf8")) as Record<string, unknown>;
    const record = { ...body, id: crypto.randomUUID(), seq: ++seq, created_at: new Date().toISOString() };
    io.to("room").emit("message.new", record);
    const out = JSON.stringify(record);
    res.writeHead(201, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(out) });
    res.end(out);
  });
});
const io = new Server(server, { path: "/socket.io", serveClient: false });
io.on("connection", (socket) => socket.join("room"));
server.listen(0, "127.0.0.1", () => {
  console.log(`Reference relay listening on http://127.0.0.1:${(server.address() as AddressInfo).port}`);
});
process.on("SIGTERM", () => process.exit(0));
