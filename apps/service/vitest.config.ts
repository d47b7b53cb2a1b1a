import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["tests/**/*.test.ts"],
    // Every test file starts its own service on a random loopback port, so files can run side by side.
    pool: "forks",
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
