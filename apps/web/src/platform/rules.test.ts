import { describe, expect, test } from "vitest";
import { browserName, desktopDeviceName } from "./browserName";
import { parseTovelLink } from "./links";
import { sourcesAllowServer, urlMatchesPattern, validateOrigin } from "./origin";

describe("origin validation", () => {
  test.each([
    ["  https://chat.example.org/some/path?q=1  ", "https://chat.example.org"],
    ["https://chat.example.org:8443", "https://chat.example.org:8443"],
    ["http://localhost:8787", "http://localhost:8787"],
    ["http://127.0.0.1:9000/", "http://127.0.0.1:9000"],
    ["http://10.0.2.2:8787", "http://10.0.2.2:8787"],
    ["http://chat.example.org", null],
    ["http://192.168.1.5:8787", null],
    ["ftp://chat.example.org", null],
    ["javascript:alert(1)", null],
    ["chat.example.org", null],
    ["", null],
    ["   ", null],
  ])("%j gives %j", (text, origin) => {
    expect(validateOrigin(text)).toBe(origin);
  });
});

describe("connect-src patterns", () => {
  test.each([
    ["https://a.tovel.example", "https://*.tovel.example", true],
    ["https://a.b.tovel.example", "https://*.tovel.example", true],
    ["https://tovel.example", "https://*.tovel.example", false],
    ["https://eviltovel.example", "https://*.tovel.example", false],
    ["http://a.tovel.example", "https://*.tovel.example", false],
    ["http://127.0.0.1:8787", "http://127.0.0.1:*", true],
    ["http://127.0.0.1", "http://127.0.0.1:*", true],
    ["http://127.0.0.1:8787", "http://127.0.0.1:8787/", true],
    ["http://127.0.0.1:8788", "http://127.0.0.1:8787", false],
    ["https://files.example:8443", "https://files.example", false],
    ["https://FILES.example", "HTTPS://files.EXAMPLE", true],
    ["https://files.example", "'self'", false],
    ["https://files.example", "ipc:", false],
  ])("%s against %s: %s", (url, pattern, matches) => {
    expect(urlMatchesPattern(new URL(url), pattern)).toBe(matches);
  });

  const sources = ["'self'", "ipc:", "https://*.tovel.example", "wss://*.tovel.example", "https://only-rest.example", "http://127.0.0.1:*", "ws://127.0.0.1:*"];
  test.each([
    ["https://eu.tovel.example", true],
    ["https://tovel.example", false],
    ["https://only-rest.example", false],
    ["http://127.0.0.1:8787", true],
    ["http://localhost:8787", false],
  ])("a server at %s is allowed: %s (both its origin and its socket form must match)", (origin, allowed) => {
    expect(sourcesAllowServer(origin, sources)).toBe(allowed);
  });
});

describe("device names", () => {
  const ua = {
    edgeWin: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0",
    chromeLinux: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    safariIphone: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
    firefoxMac: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14.0; rv:120.0) Gecko/20100101 Firefox/120.0",
    operaAndroid: "Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36 OPR/79.0",
    chromeOs: "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    webkitGtk: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
    odd: "SomethingElse/1.0",
  };
  test.each([
    [ua.edgeWin, "Edge on Windows", "Tovel for Windows"],
    [ua.chromeLinux, "Chrome on Linux", "Tovel for Linux"],
    [ua.safariIphone, "Safari on iOS", "Tovel for iOS"],
    [ua.firefoxMac, "Firefox on macOS", "Tovel for macOS"],
    [ua.operaAndroid, "Opera on Android", "Tovel for Android"],
    [ua.chromeOs, "Chrome on ChromeOS", "Tovel for ChromeOS"],
    [ua.webkitGtk, "Safari on Linux", "Tovel for Linux"],
    [ua.odd, "Browser", "Tovel for desktop"],
  ])("%s", (agent, browser, desktop) => {
    expect(browserName(agent)).toBe(browser);
    expect(desktopDeviceName(agent)).toBe(desktop);
  });
});

describe("tovel: links", () => {
  test.each([
    ["tovel://auth/callback?code=1", "auth/callback"],
    ["tovel:auth/callback/", "auth/callback"],
    ["tovel:///chat/123/", "chat/123"],
    ["https://auth/callback", null],
  ])("%s has the path %j", (link, path) => {
    expect(parseTovelLink(link)?.path ?? null).toBe(path);
  });
});
