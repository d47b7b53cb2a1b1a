import { defineConfig } from "vitest/config";

// The build is embedded into the desktop host, which serves it under a content security policy
// that forbids inline scripts; Vite's output is plain files, so nothing here may inline a script.
export default defineConfig({
  base: "/",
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
  },
});
