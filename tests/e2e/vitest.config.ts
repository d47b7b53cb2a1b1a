import { defineConfig } from "vitest/config";

// End-to-end tests start real processes (the desktop host, browsers, the service) and share one X
// display, so files run one after another.
export default defineConfig({
  test: {
    include: ["**/*.test.ts"],
    exclude: ["node_modules/**"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
