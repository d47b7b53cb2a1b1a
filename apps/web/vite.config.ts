import { defineConfig } from "vitest/config";

// The build is embedded into the desktop host, which serves it under a content security policy
// that forbids inline scripts; Vite's output is plain files, so nothing here may inline a script.
// The operator recovery key the build trusts for support recovery (see src/backup/operatorKey.ts).
const operatorFingerprint = (process.env.TOVEL_OPERATOR_FINGERPRINT ?? "").trim().toLowerCase();

export default defineConfig({
  base: "/",
  define: { __TOVEL_OPERATOR_FINGERPRINT__: JSON.stringify(operatorFingerprint) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  oxc: { jsx: { runtime: "automatic" } },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Screen tests wait for what a render shows; on a loaded two-core machine a render can take
    // seconds, and a passing test never waits out these limits.
    testTimeout: 20_000,
  },
});
