import { defineConfig } from "vite";

// The built part of the service worker (attachments in place, push notifications): one classic
// script that public/sw.js loads with importScripts, built beside the client's files without
// clearing them.
export default defineConfig({
  build: {
    outDir: "dist",
    emptyOutDir: false,
    target: "es2022",
    copyPublicDir: false,
    lib: { entry: "src/app/worker/serviceWorker.ts", formats: ["iife"], name: "tovelServiceWorker", fileName: () => "worker-sw.js" },
  },
});
