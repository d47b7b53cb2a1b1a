// The service worker of browser installs: share intake here, and the parts built from the client's
// sources (attachments played in place, push notifications and their clicks). Files shared to the installed app
// arrive as a POST to /share; they are kept in Cache Storage until the user picks a chat, and
// nothing leaves the device until the user sends.
const SHARE_CACHE = "tovel-share-v1";

// Attachments that play and download through this worker (/__media/...) and push notifications;
// built from the client's own sources. Without it the page plays decrypted copies from memory.
try {
  importScripts("/worker-sw.js");
} catch {
  // An older build without the built part.
}

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

async function intakeShare(request) {
  const form = await request.formData();
  const target = new URL("/share", self.location.origin);
  for (const name of ["title", "text", "url"]) {
    const value = form.get(name);
    if (typeof value === "string" && value) target.searchParams.set(name, value);
  }
  const files = form.getAll("files").filter((f) => typeof f !== "string");
  if (files.length) {
    const inbox = self.crypto.randomUUID();
    const cache = await caches.open(SHARE_CACHE);
    await Promise.all(
      files.map((file, index) =>
        cache.put(
          `/share-inbox/${inbox}/${index}`,
          new Response(file, {
            headers: {
              "Content-Type": file.type || "application/octet-stream",
              "X-File-Name": encodeURIComponent(file.name || `file-${index + 1}`),
            },
          }),
        ),
      ),
    );
    target.searchParams.set("inbox", inbox);
  }
  return Response.redirect(target.href, 303);
}

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (event.request.method === "POST" && url.origin === self.location.origin && url.pathname === "/share") {
    event.respondWith(intakeShare(event.request));
  }
});
