// The WebAssembly module and its loader in a real browser: headless Chromium loads a page served
// from 127.0.0.1 under the web client's content security policy (no eval; 'wasm-unsafe-eval'),
// and the page runs a Megolm round trip through the module, on the build with WebAssembly SIMD,
// which Chromium runs.
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const generated = fileURLToPath(new URL("./generated/", import.meta.url));
const CSP = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'";

const page = `<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/check.mjs"></script></head><body><pre id="out">pending</pre></body></html>`;

// Plain JavaScript served to the browser: it drives the module's C interface directly.
const check = `import load from "/tovel_crypto.mjs";
const out = document.getElementById("out");
try {
  const m = await load();
  const enc = new TextEncoder(), dec = new TextDecoder("utf-8", { fatal: true });
  const read = () => dec.decode(new Uint8Array(m.memory.buffer, m.tc_out_ptr(), m.tc_out_len()));
  const put = (s) => { const b = enc.encode(s); const p = m.tc_alloc(b.length);
    new Uint8Array(m.memory.buffer, p, b.length).set(b); return [p, b.length]; };
  const g = m.tc_group_create(); m.tc_group_key(g); const key = read();
  if (m.tc_group_encrypt(g, ...put("browser ✓")) !== 0) throw new Error(read());
  const message = read();
  const inbound = m.tc_igs_new(...put(key));
  if (!inbound) throw new Error(read());
  const result = m.tc_igs_decrypt(inbound, ...put(message));
  if (!result) throw new Error(read());
  m.tc_gdr_plaintext(result);
  out.textContent = "result: " + read() + " at " + m.tc_gdr_index(result) + " simd " + m.tc_simd();
} catch (e) { out.textContent = "result: error " + e; }`;

let server: Server;
let origin = "";
let scratch = "";

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "tovel-crypto-browser-"));
  const files: Record<string, [string, string | Buffer]> = {
    "/": ["text/html", page],
    "/check.mjs": ["text/javascript", check],
    "/tovel_crypto.mjs": ["text/javascript", readFileSync(join(generated, "tovel_crypto.mjs"))],
    "/tovel_crypto.wasm": ["application/wasm", readFileSync(join(generated, "tovel_crypto.wasm"))],
    "/tovel_crypto_simd.wasm": ["application/wasm", readFileSync(join(generated, "tovel_crypto_simd.wasm"))],
  };
  server = createServer((req, res) => {
    const file = files[req.url ?? ""];
    if (file === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": file[0], "content-security-policy": CSP });
    res.end(file[1]);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no server address");
  origin = `http://127.0.0.1:${address.port}`;
});

afterAll(() => {
  server?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe("in Chromium", () => {
  it("loads under the content security policy and round-trips a Megolm message", async () => {
    const dom = await new Promise<string>((resolve, reject) => {
      execFile(
        "chromium",
        [
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          `--user-data-dir=${join(scratch, "profile")}`,
          "--virtual-time-budget=15000",
          "--dump-dom",
          `${origin}/`,
        ],
        // Chromium leaves folders in TMPDIR when it is stopped; keep them in the scratch folder.
        { timeout: 60_000, env: { ...process.env, TMPDIR: scratch } },
        (error, stdout) => (error ? reject(error) : resolve(stdout)),
      );
    });
    expect(dom).toContain("result: browser ✓ at 0 simd 1");
  }, 90_000);
});
