// Loader for tovel_crypto.wasm. The module is a standalone WebAssembly build with no emscripten
// JavaScript glue: its only real import is the random source, which is Web Crypto's
// getRandomValues, and nothing here evaluates code, so it runs under a content security policy
// that forbids eval (with 'wasm-unsafe-eval'), in browsers, workers, the desktop web view and Node.

const WASI_ENOSYS = 52;

function isNode() {
  return typeof process !== "undefined" && process.versions != null && process.versions.node != null;
}

async function readWasm(url) {
  if (url.protocol === "file:" && isNode()) {
    // Node's fetch cannot read file: URLs. The specifier is kept in a variable so that bundlers
    // leave this Node-only branch alone.
    const fsModule = "node:fs/promises";
    const fs = await import(/* @vite-ignore */ fsModule);
    return fs.readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`could not load ${url.pathname}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

/**
 * Instantiates the module and returns its exports.
 * @param {{ wasmBinary?: BufferSource, wasmUrl?: URL | string }} [options]
 */
export default async function loadTovelCrypto(options = {}) {
  const random = globalThis.crypto;
  if (random == null || typeof random.getRandomValues !== "function") {
    throw new Error("no secure random number generator is available");
  }
  const bytes =
    options.wasmBinary ?? (await readWasm(new URL(options.wasmUrl ?? new URL("./tovel_crypto.wasm", import.meta.url))));
  let memory = null;
  const imports = {
    env: {
      tovel_random_fill(ptr, len) {
        // getRandomValues fills at most 65536 bytes per call.
        for (let off = 0; off < len; off += 65536) {
          random.getRandomValues(new Uint8Array(memory.buffer, ptr + off, Math.min(65536, len - off)));
        }
      },
      emscripten_notify_memory_growth() {},
    },
    // The C library links these in for its error paths; the module writes no files.
    wasi_snapshot_preview1: {
      proc_exit(code) {
        throw new Error(`tovel_crypto stopped with code ${code}`);
      },
      fd_close: () => WASI_ENOSYS,
      fd_write: () => WASI_ENOSYS,
      fd_seek: () => WASI_ENOSYS,
    },
  };
  const { instance } = await WebAssembly.instantiate(bytes, imports);
  memory = instance.exports.memory;
  instance.exports._initialize();
  if (instance.exports.tc_init() !== 0) throw new Error("tovel_crypto could not initialise its primitives");
  return instance.exports;
}
