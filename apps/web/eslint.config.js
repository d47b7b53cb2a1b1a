// The web client's import rules, checked by `./tovel test`. They keep the layers apart:
// - engines (plain TypeScript outside the screens, app, platform, store and theme folders) import
//   no React, no router, no IndexedDB, Web Storage or Cache Storage module, and no host bridge, and
//   read no DOM globals, so they run and are tested under Node;
// - screens (components, *.tsx) import nothing from store/ or platform/ but types: they reach
//   storage and the host through the session, the engines and the app's own modules;
// - only platform/ touches the host bridge.
import tseslint from "typescript-eslint";

const bridge = {
  group: ["**/platform/host", "**/platform/desktop", "**/platform/frames", "**/platform/hostFetch", "**/platform/saves"],
  message: "Only platform/ touches the host bridge; use the Platform record.",
};
const ui = [
  { name: "react", message: "Engines do not use React; screens subscribe to their snapshots." },
  { name: "react-dom", message: "Engines do not use React." },
  { name: "react-dom/client", message: "Engines do not use React." },
  { name: "react-router", message: "Engines do not navigate; they publish state and screens route." },
  { name: "idb", message: "Engines take a KvStore; only store/ opens IndexedDB." },
  { name: "fake-indexeddb", message: "Engines take a KvStore; only store/ opens IndexedDB." },
];
const storage = {
  group: ["**/store/kv", "**/store/prefs", "**/store/webStorage", "**/store/caches", "**/store/meCache", "**/store/uploads"],
  allowTypeImports: true,
  message: "Engines take their store as an injected interface; only store/ touches IndexedDB, Web Storage and Cache Storage.",
};
const screensOut = {
  group: ["**/store/*", "**/platform/*"],
  allowTypeImports: true,
  message: "Screens reach storage and the host through the session, the engines or app/ modules, not store/ or platform/.",
};
const tests = ["src/**/*.test.ts", "src/**/*.test.tsx", "src/**/testing/**", "src/**/*Testing.tsx", "src/**/fixtures.ts"];

export default [
  { ignores: ["dist/**", "node_modules/**", "src/crypto/generated/**"] },
  { files: ["src/**/*.ts", "src/**/*.tsx"], languageOptions: { parser: tseslint.parser } },
  {
    files: ["src/**/*.ts", "src/**/*.tsx"],
    ignores: ["src/platform/**", ...tests],
    rules: { "no-restricted-imports": ["error", { patterns: [bridge] }] },
  },
  {
    files: ["src/**/*.ts"],
    ignores: ["src/platform/**", "src/store/**", "src/app/**", "src/theme/**", "src/**/screens/**", ...tests],
    rules: {
      "no-restricted-imports": ["error", { paths: ui, patterns: [bridge, storage] }],
      "no-restricted-globals": ["error", "document", "window", "localStorage", "sessionStorage", "indexedDB", "navigator"],
    },
  },
  {
    files: ["src/**/*.tsx"],
    ignores: ["src/main.tsx", ...tests],
    rules: { "no-restricted-imports": ["error", { patterns: [bridge, screensOut] }] },
  },
];
