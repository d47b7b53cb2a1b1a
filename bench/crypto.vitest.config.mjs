// Runs bench/crypto.bench.ts with the web client's Vitest: the crypto module and libolm's
// WebAssembly build both come from apps/web. Usage, from apps/web:
//   npx vitest run --config ../../bench/crypto.vitest.config.mjs
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));

export default {
  root,
  resolve: {
    alias: { "@matrix-org/olm": `${root}apps/web/node_modules/@matrix-org/olm/olm.js` },
  },
  test: {
    root,
    include: ["bench/crypto.bench.ts"],
    globals: true,
    environment: "node",
    testTimeout: 600_000,
    reporters: ["default"],
  },
};
