// Loader for the tovel_crypto WebAssembly module. The module is a standalone build with no
// emscripten JavaScript glue: its only real import is the random source, which is Web Crypto's
// getRandomValues, and nothing here evaluates code, so it runs under a content security policy
// that forbids eval (with 'wasm-unsafe-eval'), in browsers, workers, the desktop web view and Node.
//
// It comes in two builds: tovel_crypto_simd.wasm uses WebAssembly SIMD (faster AES and Ed25519),
// and tovel_crypto.wasm does without, for engines that do not run SIMD (WebKitGTK without its JIT
// or on a processor without AVX, for example). The loader picks the first that the engine runs.

const WASI_ENOSYS = 52;

// The smallest module that uses SIMD: one function that makes a v128 constant and drops it. An
// engine without SIMD refuses to validate it.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version
  0x01, 0x04, 0x01, 0x60, 0x00, 0x00, // types: () -> ()
  0x03, 0x02, 0x01, 0x00, // one function of type 0
  0x0a, 0x17, 0x01, 0x15, 0x00, // code: one body of 21 bytes, no locals
  0xfd, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // v128.const 0
  0x1a, 0x0b, // drop, end
]);

/** Whether this engine runs WebAssembly SIMD. */
export function simdSupported() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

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
 * @param {{ wasmBinary?: BufferSource, wasmUrl?: URL | string, simd?: boolean }} [options]
 */
export default async function loadTovelCrypto(options = {}) {
  const random = globalThis.crypto;
  if (random == null || typeof random.getRandomValues !== "function") {
    throw new Error("no secure random number generator is available");
  }
  const simd = options.simd ?? simdSupported();
  // Both addresses are written out in full, so that bundlers see and ship both files.
  const url = simd ? new URL("./tovel_crypto_simd.wasm", import.meta.url) : new URL("./tovel_crypto.wasm", import.meta.url);
  const bytes = options.wasmBinary ?? (await readWasm(new URL(options.wasmUrl ?? url)));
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
