import { defineConfig } from "vite";

// The media service worker: one classic script (the page's service worker loads it with
// importScripts), built beside the client's files without clearing them.
export default defineConfig({
  build: {
    outDir: "dist",
    emptyOutDir: false,
    target: "es2022",
    copyPublicDir: false,
    lib: { entry: "src/media/worker/mediaWorker.ts", formats: ["iife"], name: "tovelMediaWorker", fileName: () => "media-sw.js" },
  },
});
