// Loads the encryption module once per page. The module is its own chunk, so the first screen
// does not wait for it; start-up begins loading it early when a signed-in user is cached.

interface CryptoModule {
  initCrypto?: () => Promise<unknown>;
}

// A glob import resolves to nothing when the build has no encryption module, instead of
// failing the whole build; the client then starts without one.
const modules = import.meta.glob<CryptoModule>("../crypto/module.ts");

let loading: Promise<unknown> | null = null;

export function loadCrypto(): Promise<unknown> {
  if (!loading) {
    const load = modules["../crypto/module.ts"];
    loading = (async () => {
      if (!load) return null;
      const mod = await load();
      if (typeof mod.initCrypto === "function") await mod.initCrypto();
      return mod;
    })();
    // A failed load (a network hiccup fetching the chunk) is tried again by the next start.
    loading.catch(() => (loading = null));
  }
  return loading;
}
